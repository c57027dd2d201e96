// FROM lists and joins. A FROM clause's row is its items' columns in
// order, and every scoped table it hands back carries its absolute offset
// in that row. What runs with an enclosing row as well (an ON condition, a
// LATERAL item) reads its own row followed by the outer one, so the scopes
// handed to it are moved to count from its own first column: offsets and
// merged positions together, or a merged reference would coalesce the
// wrong columns.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/planner/from_planning.h"
#include "sql/planner/join_using.h"
#include "sql/planner/nesting.h"
#include "sql/planner/planner.h"
#include "sql/types/internal_names.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;
namespace fi = ast::from_item;

lp::JoinType plan_join_type(ast::JoinType type) {
  switch (type) {
    case ast::JoinType::Inner: return lp::JoinType::Inner;
    case ast::JoinType::Left: return lp::JoinType::Left;
    case ast::JoinType::Right: return lp::JoinType::Right;
    case ast::JoinType::Full: return lp::JoinType::Full;
    case ast::JoinType::Cross: return lp::JoinType::Cross;
  }
  return lp::JoinType::Inner;
}

// Table functions read the items to their left whether or not LATERAL was
// written; a subquery only when it was.
bool is_lateral(const ast::FromItem& item) {
  if (std::holds_alternative<fi::Function>(item)) return true;
  const auto* derived = std::get_if<fi::Derived>(&item);
  return derived != nullptr && derived->lateral;
}

std::int64_t lowered(std::size_t columns) { return -static_cast<std::int64_t>(columns); }

// An ON condition reads the join's own row, then the outer row: the left
// input from position 0, the right after it, the enclosing blocks after
// both. Tables of FROM items left of the JOIN are not in it.
std::vector<ScopedTable> join_condition_scopes(const PlannedRelation& left, const PlannedRelation& right,
                                               std::size_t base, std::span<const ScopedTable> outer_scopes) {
  std::vector<ScopedTable> scopes;
  scopes.reserve(left.scopes.size() + right.scopes.size() + outer_scopes.size());
  for (const auto& s : left.scopes) scopes.push_back(s.shifted(lowered(base), 0));
  for (const auto& s : right.scopes) scopes.push_back(s.shifted(lowered(base), 0));
  for (auto& s : planner::offset_scope(outer_scopes, left.output_columns.size() + right.output_columns.size())) {
    scopes.push_back(std::move(s));
  }
  return scopes;
}

// USING and NATURAL compare the two sides in the same row as ON does; the
// equalities see neither the outer scopes nor each other's side.
PlannerResult<std::optional<TypedExpr>> using_condition(const std::optional<std::vector<std::string>>& merged_names,
                                                        const PlannedRelation& left, const PlannedRelation& right,
                                                        std::size_t base, ast::Span span) {
  if (!merged_names || merged_names->empty()) return std::nullopt;
  const std::vector<ScopedTable> scopes = join_condition_scopes(left, right, base, {});
  const std::span<const ScopedTable> both(scopes);
  return planner::build_using_condition(merged_names, both.first(left.scopes.size()), both.subspan(left.scopes.size()),
                                        span);
}

Planner::Relation plan_join(const Planner& planner, const fi::Join& join, std::size_t column_offset,
                            std::span<const ScopedTable> outer_scopes, std::span<const ScopedTable> lateral_scopes,
                            const CteMap& ctes) {
  // Checked before either side is planned: the refusal does not depend on
  // what the sides hold.
  const bool lateral_right = is_lateral(*join.right);
  if (lateral_right && (join.join_type == ast::JoinType::Right || join.join_type == ast::JoinType::Full)) {
    return std::unexpected(
        PlannerError::LateralJoinType{join.join_type == ast::JoinType::Right ? "RIGHT" : "FULL",
                                      SourcePosition{join.span.start.line, join.span.start.column}});
  }

  QUIVEL_TRY_ASSIGN(PlannedRelation left,
                    planner.plan_from_item(*join.left, column_offset, outer_scopes, lateral_scopes, ctes));
  const std::size_t left_width = left.output_columns.size();

  std::vector<ScopedTable> right_lateral;
  if (lateral_right) right_lateral = planner::lateral_outer_scope(left.scopes, column_offset, left_width, outer_scopes);
  QUIVEL_TRY_ASSIGN(PlannedRelation right,
                    planner.plan_from_item(*join.right, column_offset + left_width, outer_scopes,
                                           lateral_right ? std::span<const ScopedTable>(right_lateral) : lateral_scopes,
                                           ctes));

  std::optional<std::vector<std::string>> merged_names;
  if (join.natural) {
    merged_names = planner::natural_join_columns(left.output_columns, right.output_columns);
  } else if (join.using_columns) {
    merged_names = join.using_columns;
  }

  std::optional<TypedExpr> condition;
  if (!join.condition) {
    QUIVEL_TRY_ASSIGN(condition, using_condition(merged_names, left, right, column_offset, join.span));
  } else {
    const ast::Expr& on = *join.condition;
    const std::vector<ScopedTable> scopes = join_condition_scopes(left, right, column_offset, outer_scopes);
    QUIVEL_TRY_ASSIGN(TypedExpr typed, planner.infer_expr_with_scope(on, scopes, ctes));
    if (!(typed.resolved_type == ResolvedType(ResolvedType::Boolean{}))) {
      return std::unexpected(PlannerError::type_mismatch("Boolean", typed.resolved_type.to_string(),
                                                         on.span.start.line, on.span.start.column));
    }
    condition = std::move(typed);
  }

  const lp::JoinType join_type = plan_join_type(join.join_type);
  if (lateral_right) {
    return planner::combine_lateral_join_relation(std::move(left), std::move(right), join_type, std::move(condition),
                                                  merged_names);
  }
  return planner::combine_join_relation(std::move(left), std::move(right), join_type, std::move(condition),
                                        merged_names);
}

}  // namespace

Planner::Relation Planner::plan_from_items(std::span<const ast::FromItem> items,
                                           std::span<const ScopedTable> outer_scopes, const CteMap& ctes) const {
  if (items.empty()) {
    // A query without FROM reads one row without columns.
    lp::Scan scan{std::string(kLiteralRelation), projection::All{}, true};
    std::vector<ScopedTable> scopes;
    scopes.push_back(ScopedTable::create(catalog::TableMetadata::create(std::string(kLiteralRelation), {}), 0));
    return PlannedRelation{LogicalPlan(std::move(scan)), {}, std::move(scopes)};
  }

  QUIVEL_TRY_ASSIGN(PlannedRelation accumulated, plan_from_item(items.front(), 0, outer_scopes, outer_scopes, ctes));
  // The list nests its joins to the left without nesting the planner.
  std::size_t depth = items.size() > 1 ? planner::plan_depth(accumulated.plan) : 0;
  for (const ast::FromItem& item : items.subspan(1)) {
    // A comma is a cross join; an item to the right may read the items to
    // its left only when it is lateral, and then sees them before the
    // enclosing blocks.
    const std::size_t width = accumulated.output_columns.size();
    const std::vector<ScopedTable> lateral = planner::lateral_outer_scope(accumulated.scopes, 0, width, outer_scopes);
    QUIVEL_TRY_ASSIGN(PlannedRelation next, plan_from_item(item, width, outer_scopes, lateral, ctes));
    depth = 1 + std::max(depth, planner::plan_depth(next.plan));
    if (depth > planner::kMaxPlanDepth) return std::unexpected(planner::plan_depth_error());
    if (is_lateral(item)) {
      accumulated = planner::combine_lateral_join_relation(std::move(accumulated), std::move(next), lp::JoinType::Cross,
                                                           std::nullopt, std::nullopt);
    } else {
      accumulated = planner::combine_join_relation(std::move(accumulated), std::move(next), lp::JoinType::Cross,
                                                   std::nullopt, std::nullopt);
    }
  }
  return accumulated;
}

Planner::Relation Planner::plan_from_item(const ast::FromItem& item, std::size_t column_offset,
                                          std::span<const ScopedTable> outer_scopes,
                                          std::span<const ScopedTable> lateral_scopes, const CteMap& ctes) const {
  if (planner::stack_nearly_exhausted()) return std::unexpected(planner::stack_depth_error());
  return std::visit(
      quivel_core::Overloaded{
          [&](const fi::Table& t) -> Relation {
            return planner::plan_table_reference(*this, t, column_offset, outer_scopes, lateral_scopes, ctes);
          },
          [&](const fi::Derived& d) -> Relation {
            return planner::plan_derived_table(*this, d, column_offset, outer_scopes, lateral_scopes, ctes);
          },
          [&](const fi::Join& j) -> Relation {
            return plan_join(*this, j, column_offset, outer_scopes, lateral_scopes, ctes);
          },
          [&](const fi::Function& f) -> Relation {
            return plan_table_function(f, column_offset, lateral_scopes, ctes);
          },
      },
      item);
}

// ---- scopes ----

std::vector<ScopedTable> planner::offset_scope(std::span<const ScopedTable> scopes, std::size_t shift) {
  std::vector<ScopedTable> moved;
  moved.reserve(scopes.size());
  for (const auto& s : scopes) moved.push_back(s.shifted(static_cast<std::int64_t>(shift), 1));
  return moved;
}

std::vector<ScopedTable> planner::lateral_outer_scope(std::span<const ScopedTable> scopes, std::size_t lower,
                                                      std::size_t raise, std::span<const ScopedTable> outer_scopes) {
  std::vector<ScopedTable> moved;
  moved.reserve(scopes.size() + outer_scopes.size());
  for (const auto& s : scopes) moved.push_back(s.shifted(lowered(lower), 0));
  for (const auto& s : outer_scopes) moved.push_back(s.shifted(static_cast<std::int64_t>(raise), 0));
  return moved;
}

// ---- joins ----

planner::JoinShape planner::combine_join_shape(const PlannedRelation& left, const PlannedRelation& right,
                                               const std::optional<std::vector<std::string>>& merged_names) {
  JoinShape shape;
  shape.columns.reserve(left.output_columns.size() + right.output_columns.size());
  shape.columns.insert(shape.columns.end(), left.output_columns.begin(), left.output_columns.end());
  shape.columns.insert(shape.columns.end(), right.output_columns.begin(), right.output_columns.end());
  // The right input was planned after the left row, so both keep their
  // offsets.
  shape.scopes.reserve(left.scopes.size() + right.scopes.size());
  shape.scopes.insert(shape.scopes.end(), left.scopes.begin(), left.scopes.end());
  shape.scopes.insert(shape.scopes.end(), right.scopes.begin(), right.scopes.end());
  if (!merged_names) return shape;

  const auto right_begin = shape.scopes.begin() + static_cast<std::ptrdiff_t>(left.scopes.size());
  for (const std::string& name : *merged_names) {
    // Only the first right-hand column of the name is coalesced with the
    // left one; the rest stay reachable by qualified name.
    std::optional<std::size_t> position;
    for (auto it = right_begin; it != shape.scopes.end() && !position; ++it) {
      if (const auto p = it->column_position(name)) position = it->column_offset + *p;
    }
    if (!position) continue;
    for (auto it = shape.scopes.begin(); it != right_begin; ++it) {
      if (!it->column_position(name)) continue;
      auto& positions = it->merged_columns.try_emplace(name).first->second;
      if (std::find(positions.begin(), positions.end(), *position) == positions.end()) positions.push_back(*position);
    }
  }
  // The right side's copies are reached through the left column from now on.
  for (auto it = right_begin; it != shape.scopes.end(); ++it) {
    for (const std::string& name : *merged_names) it->hidden_columns.insert(name);
  }
  return shape;
}

PlannedRelation planner::combine_join_relation(PlannedRelation left, PlannedRelation right,
                                               logical_plan::JoinType join_type, std::optional<TypedExpr> condition,
                                               const std::optional<std::vector<std::string>>& merged_names) {
  JoinShape shape = combine_join_shape(left, right, merged_names);
  lp::Join join{PlanBox(std::move(left.plan)), PlanBox(std::move(right.plan)), join_type, std::move(condition),
                merged_names};
  return PlannedRelation{LogicalPlan(std::move(join)), std::move(shape.columns), std::move(shape.scopes)};
}

PlannedRelation planner::combine_lateral_join_relation(PlannedRelation left, PlannedRelation right,
                                                       logical_plan::JoinType join_type,
                                                       std::optional<TypedExpr> condition,
                                                       const std::optional<std::vector<std::string>>& merged_names) {
  // The merged names mark the scopes only: the executor of a lateral join
  // does not coalesce.
  JoinShape shape = combine_join_shape(left, right, merged_names);
  lp::LateralJoin join{PlanBox(std::move(left.plan)), PlanBox(std::move(right.plan)), join_type,
                       std::move(condition), std::move(right.output_columns)};
  return PlannedRelation{LogicalPlan(std::move(join)), std::move(shape.columns), std::move(shape.scopes)};
}

// ---- alias column lists ----

PlannerResult<void> planner::apply_alias_columns(std::string_view relation_name,
                                                 std::span<const std::string> alias_columns,
                                                 std::vector<catalog::ColumnMetadata>& columns, std::uint64_t line,
                                                 std::uint64_t column) {
  if (alias_columns.empty()) return {};
  if (alias_columns.size() != columns.size()) {
    return std::unexpected(PlannerError::AliasColumnCountMismatch{
        std::string(relation_name), alias_columns.size(), columns.size(), SourcePosition{line, column}});
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(alias_columns.size());
  for (const std::string& name : alias_columns) {
    if (!seen.insert(name).second) {
      return std::unexpected(PlannerError::invalid_expression(
          fmt::format("relation alias '{}' declares column '{}' more than once", relation_name, name)));
    }
  }
  for (std::size_t i = 0; i < columns.size(); ++i) columns[i].name = alias_columns[i];
  return {};
}

}  // namespace quivel_sql
