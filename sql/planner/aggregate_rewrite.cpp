#include "sql/planner/aggregate_rewrite.h"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "core/try.h"
#include "sql/planner/aggregate_build.h"
#include "sql/planner/aggregate_descriptor.h"
#include "sql/planner/containment.h"
#include "sql/planner/expr_key.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/operand_walk.h"
#include "sql/planner/planner.h"

namespace quivel_sql {

namespace planner {

namespace {

namespace af = aggregate_function;
namespace te = typed_expr;

std::unexpected<PlannerError> invalid(std::string_view message) {
  return std::unexpected(PlannerError::invalid_expression(message));
}

template <class K, class... Named>
constexpr bool is_one_of = (std::is_same_v<K, Named> || ...);

// The kinds whose columns carry their own name; every other aggregate's
// column is "aggregate_{}".
bool names_its_column(const AggregateFunction& function) {
  return std::visit(
      [](const auto& kind) {
        using K = std::remove_cvref_t<decltype(kind)>;
        return is_one_of<K, af::Count, af::Sum, af::Total, af::Avg, af::Min, af::Max, af::GroupConcat,
                         af::StringAgg, af::JsonGroupArray, af::JsonGroupObject, af::JsonbAgg, af::JsonbObjectAgg,
                         af::PercentileDisc>;
      },
      function);
}

std::string aggregate_column_name(const AggregateFunction& function, std::size_t index) {
  if (names_its_column(function)) return fmt::format("{}_{}", canonical_name_of(function), index);
  return fmt::format("aggregate_{}", index);
}

// The walk of rewrite_expr_with_maps over an owned tree, replacing nodes
// in place; a failed rewrite drops the tree whole.
struct OutputRewrite {
  const GroupKeyMap& group_keys;
  const AggregateMap& aggregates;
  std::span<const std::string> names;
  // The aggregate columns follow the group-key columns.
  std::size_t key_count;

  OperandResult walk(TypedExpr& expr) {
    if (const auto p = group_keys.find(expr)) {
      expr = make_output_column_ref(*p, names, std::move(expr.resolved_type), expr.span);
      return {};
    }
    if (const auto* ref = std::get_if<te::ColumnRef>(&expr.kind)) {
      if (ref->table == kAggregateQualifier) return {};
      return invalid("column reference must appear in GROUP BY or be aggregated");
    }
    if (const auto* call = std::get_if<te::FunctionCall>(&expr.kind)) {
      if (!call->over && is_aggregate_function(call->name)) {
        // The signature its collection gave it, so the two cannot differ.
        QUIVEL_TRY_ASSIGN(const AggregateParts parts, aggregate_call_parts(expr));
        const auto found = aggregates.find(signature_of(parts.view()));
        if (found == aggregates.end()) return invalid("aggregate in expression is not part of plan");
        expr = make_output_column_ref(key_count + found->second, names, std::move(expr.resolved_type), expr.span);
        return {};
      }
      if (!call->over && (call->distinct || call->star)) {
        return invalid("DISTINCT/STAR modifiers are only supported for aggregates");
      }
      if (call->filter || !call->order_by.empty()) return invalid("aggregate in expression is not part of plan");
    }
    return for_each_operand(expr, [this](TypedExpr& operand) { return walk(operand); });
  }
};

// Projected columns and sort keys alike: each item's expression.
template <class Item>
std::expected<std::vector<Item>, PlannerError> rewrite_each(const AggregateRowRewrite& rewrite,
                                                            std::vector<Item> items) {
  for (auto& item : items) {
    QUIVEL_TRY_ASSIGN(item.expr, rewrite(std::move(item.expr)));
  }
  return items;
}

}  // namespace

std::vector<catalog::ColumnMetadata> build_aggregate_schema(std::span<const TypedExpr> group_keys,
                                                            std::span<const AggregateExpr> aggregates) {
  std::vector<catalog::ColumnMetadata> schema;
  schema.reserve(group_keys.size() + aggregates.size());
  for (std::size_t i = 0; i < group_keys.size(); ++i) {
    const TypedExpr& key = group_keys[i];
    const auto* ref = std::get_if<te::ColumnRef>(&key.kind);
    schema.push_back(
        catalog::ColumnMetadata::create(ref ? ref->column : fmt::format("group_{}", i), key.resolved_type));
  }
  for (std::size_t j = 0; j < aggregates.size(); ++j) {
    schema.push_back(catalog::ColumnMetadata::create(aggregate_column_name(aggregates[j].function, j),
                                                     aggregates[j].result_type));
  }
  return schema;
}

std::vector<std::string> column_names(std::span<const catalog::ColumnMetadata> columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

GroupKeyMap GroupKeyMap::create(std::span<const TypedExpr> group_keys) {
  GroupKeyMap map;
  map.positions.reserve(group_keys.size());
  for (std::size_t p = 0; p < group_keys.size(); ++p) {
    map.kinds |= std::uint32_t{1} << group_keys[p].kind.index();
    if (const auto* ref = std::get_if<te::ColumnRef>(&group_keys[p].kind)) {
      auto& same_index = map.columns[ref->column_index];
      const auto same = std::ranges::find_if(same_index, [&](const ColumnKey& k) {
        return k.table == ref->table && k.column == ref->column;
      });
      if (same != same_index.end()) {
        same->position = p;
      } else {
        same_index.push_back(ColumnKey{ref->table, ref->column, p});
      }
      continue;
    }
    map.positions.insert_or_assign(expr_key(group_keys[p]), p);
  }
  return map;
}

std::optional<std::size_t> GroupKeyMap::find(const TypedExpr& expr) const {
  // A key text begins with its kind's name, so no other kind can match.
  if ((kinds >> expr.kind.index() & 1U) == 0) return std::nullopt;
  if (const auto* ref = std::get_if<te::ColumnRef>(&expr.kind)) {
    const auto same_index = columns.find(ref->column_index);
    if (same_index == columns.end()) return std::nullopt;
    for (const ColumnKey& k : same_index->second) {
      if (k.table == ref->table && k.column == ref->column) return k.position;
    }
    return std::nullopt;
  }
  const auto it = positions.find(expr_key(expr));
  if (it == positions.end()) return std::nullopt;
  return it->second;
}

TypedExpr make_output_column_ref(std::size_t position, std::span<const std::string> names,
                                 ResolvedType resolved_type, ast::Span span) {
  std::string column = position < names.size() ? names[position] : fmt::format("col_{}", position);
  return TypedExpr{te::ColumnRef{std::string(kAggregateQualifier), std::move(column), position},
                   std::move(resolved_type), span};
}

std::expected<TypedExpr, PlannerError> rewrite_expr_with_maps(TypedExpr expr, const GroupKeyMap& group_keys,
                                                              const AggregateMap& aggregates,
                                                              std::span<const std::string> names) {
  const std::size_t key_count = names.size() > aggregates.size() ? names.size() - aggregates.size() : 0;
  OutputRewrite rewrite{group_keys, aggregates, names, key_count};
  QUIVEL_TRY(rewrite.walk(expr));
  return expr;
}

AggregateRowRewrite::AggregateRowRewrite(std::span<const TypedExpr> group_keys, const AggregateMap& aggregates,
                                         std::span<const std::string> names, const GroupingRewrite& grouping)
    : group_keys_(GroupKeyMap::create(group_keys)), aggregates_(aggregates), names_(names), grouping_(grouping) {}

std::expected<TypedExpr, PlannerError> AggregateRowRewrite::operator()(TypedExpr expr) const {
  if (typed_expr_contains_grouping(expr)) {
    QUIVEL_TRY_ASSIGN(expr, rewrite_grouping_calls(expr, grouping_));
  }
  return rewrite_expr_with_maps(std::move(expr), group_keys_, aggregates_, names_);
}

std::expected<std::vector<ProjectedColumn>, PlannerError> AggregateRowRewrite::each(
    std::vector<ProjectedColumn> columns) const {
  return rewrite_each(*this, std::move(columns));
}

std::expected<std::vector<SortExpr>, PlannerError> AggregateRowRewrite::each(std::vector<SortExpr> keys) const {
  return rewrite_each(*this, std::move(keys));
}

std::expected<TypedExpr, PlannerError> rewrite_expr_for_aggregate(TypedExpr expr,
                                                                  std::span<const TypedExpr> group_keys,
                                                                  std::span<const AggregateExpr> aggregates,
                                                                  std::span<const std::string> names,
                                                                  const GroupingRewrite& grouping) {
  const AggregateMap map = build_aggregate_map(aggregates);
  return AggregateRowRewrite(group_keys, map, names, grouping)(std::move(expr));
}

std::expected<Projection, PlannerError> build_aggregate_projection(std::vector<ProjectedColumn> columns,
                                                                   std::span<const TypedExpr> group_keys,
                                                                   std::span<const AggregateExpr> aggregates,
                                                                   std::span<const std::string> names,
                                                                   const GroupingRewrite& grouping) {
  const AggregateMap map = build_aggregate_map(aggregates);
  QUIVEL_TRY_ASSIGN(std::vector<ProjectedColumn> rewritten,
                    AggregateRowRewrite(group_keys, map, names, grouping).each(std::move(columns)));
  return projection::Columns{std::move(rewritten)};
}

std::expected<std::vector<SortExpr>, PlannerError> rewrite_sort_exprs_for_aggregate(
    std::vector<SortExpr> keys, std::span<const TypedExpr> group_keys, std::span<const AggregateExpr> aggregates,
    std::span<const std::string> names, const GroupingRewrite& grouping) {
  const AggregateMap map = build_aggregate_map(aggregates);
  return AggregateRowRewrite(group_keys, map, names, grouping).each(std::move(keys));
}

}  // namespace planner

std::expected<std::vector<ProjectedColumn>, PlannerError> Planner::build_projected_columns_for_aggregate_with_scope(
    std::span<const ast::SelectItem> items, std::span<const ScopedTable> scopes, const CteMap& ctes) const {
  const SubqueryPlanner subqueries = subquery_planner(ctes);
  return build_projected_columns_for_aggregate_with_scope(items, ScopeContext{scopes, subqueries});
}

std::expected<std::vector<ProjectedColumn>, PlannerError> Planner::build_projected_columns_for_aggregate_with_scope(
    std::span<const ast::SelectItem> items, const ScopeContext& ctx) const {
  std::vector<ProjectedColumn> columns;
  columns.reserve(items.size());
  for (const auto& item : items) {
    const auto* e = std::get_if<ast::select_item::Expr>(&item);
    if (e == nullptr) {
      return std::unexpected(
          PlannerError::invalid_expression("wildcard projection not supported with GROUP BY/aggregate"));
    }
    QUIVEL_TRY_ASSIGN(TypedExpr typed, checker_.infer_type_with_scope(e->expr, ctx));
    columns.push_back(ProjectedColumn{std::move(typed), e->alias});
  }
  return columns;
}

}  // namespace quivel_sql
