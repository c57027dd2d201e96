// One SELECT block: the order in which its clauses are planned and its
// nodes stacked, the clause combinations refused, and the one
// "__literal__" scope through which an enclosing query sees its output.
// Filter, Sort and Limit sit above the node that carries the projection
// and are typed against the columns that node reads; the query pipeline
// applies the topmost projection last.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/hash_table.h"
#include "core/try.h"
#include "sql/planner/containment.h"
#include "sql/planner/expr_key.h"
#include "sql/planner/named_window.h"
#include "sql/planner/nesting.h"
#include "sql/planner/planner.h"
#include "sql/planner/query_body.h"
#include "sql/types/internal_names.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;

std::unexpected<PlannerError> future(std::string_view feature, ast::Span at) {
  return std::unexpected(
      PlannerError::unsupported_feature(feature, "a future version", at.start.line, at.start.column));
}

// What the calls of each clause are, every expression walked once. The
// SELECT list's wildcards hold no calls.
struct ClauseCalls {
  planner::ContainedCalls items;
  planner::ContainedCalls order_keys;
  planner::ContainedCalls group_exprs;
  planner::ContainedCalls selection;
  planner::ContainedCalls having;
  planner::ContainedCalls qualify;

  static ClauseCalls of(const ast::Select& s) {
    ClauseCalls c;
    for (const auto& item : s.projection) {
      if (const auto* e = std::get_if<ast::select_item::Expr>(&item)) c.items |= planner::expr_contained_calls(e->expr);
    }
    for (const auto& o : s.order_by) c.order_keys |= planner::expr_contained_calls(o.expr);
    if (s.group_by) {
      for (const auto& item : *s.group_by) {
        for (const ast::Expr& e : ast::GroupByExprRange<const ast::Expr>(item)) {
          c.group_exprs |= planner::expr_contained_calls(e);
        }
      }
    }
    if (s.selection) c.selection = planner::expr_contained_calls(*s.selection);
    if (s.having) c.having = planner::expr_contained_calls(*s.having);
    if (s.qualify) c.qualify = planner::expr_contained_calls(*s.qualify);
    return c;
  }

  bool any_window() const {
    return items.window || order_keys.window || group_exprs.window || selection.window || having.window ||
           qualify.window;
  }
};

bool contains_aggregate(const ast::Expr& e) { return planner::expr_contains_aggregate(e); }
bool contains_window(const ast::Expr& e) { return planner::expr_contains_window(e); }

struct Classification {
  bool grouped = false;
  bool windowed = false;
  bool plain_distinct = false;
};

Classification classify(const ast::Select& s, const ClauseCalls& calls) {
  Classification c;
  c.grouped = calls.items.aggregate || calls.having.aggregate || calls.qualify.aggregate ||
              calls.order_keys.aggregate || (s.group_by && !s.group_by->empty());
  c.windowed = calls.items.window || calls.qualify.window || calls.order_keys.window;
  c.plain_distinct = s.distinct && !c.grouped && !s.having;
  return c;
}

// The clause combinations the planner refuses, in the order they are
// checked; none of them needs a type.
PlannerResult<void> check_clauses(const ast::Select& s, const Classification& c, const ClauseCalls& calls) {
  if (s.qualify && !c.windowed) return invalid("QUALIFY requires at least one window function in the query block");
  if (s.distinct && !s.distinct_on.empty()) return invalid("DISTINCT and DISTINCT ON cannot be combined");
  if (!s.distinct_on.empty()) {
    for (const auto& e : s.distinct_on) {
      if (contains_aggregate(e) || contains_window(e)) {
        return invalid("DISTINCT ON expressions cannot contain aggregate or window functions");
      }
      if (planner::expr_contains_subquery(e)) return invalid("DISTINCT ON expressions cannot contain subqueries");
    }
    if (s.having || c.grouped) return future("DISTINCT ON with GROUP BY, aggregate functions, or HAVING", s.span);
    if (s.qualify || c.windowed) return future("DISTINCT ON with window functions or QUALIFY", s.span);
  } else if (calls.having.window) {
    return invalid("HAVING cannot contain window functions");
  }
  if (calls.group_exprs.window) return invalid("GROUP BY cannot contain window functions");
  if (calls.group_exprs.grouping) return invalid("GROUPING is not allowed in GROUP BY");
  if (calls.selection.grouping) return invalid("GROUPING is not allowed in WHERE");
  if (!c.grouped && !s.having && (calls.items.grouping || calls.order_keys.grouping || calls.qualify.grouping)) {
    return invalid("GROUPING is only allowed in grouped queries");
  }
  return {};
}

// The typed DISTINCT ON expressions, aliases substituted; a repeated key
// is dropped, its first occurrence kept.
PlannerResult<std::vector<TypedExpr>> distinct_on_keys(const Planner& planner, const ast::Select& s,
                                                       std::span<const ScopedTable> scopes,
                                                       const planner::ProjectionAliases& aliases, const CteMap& ctes) {
  std::vector<TypedExpr> keys;
  keys.reserve(s.distinct_on.size());
  quivel_core::FlatHashSet<std::string> seen;
  for (const ast::Expr& e : s.distinct_on) {
    QUIVEL_TRY_ASSIGN(TypedExpr typed,
                      planner.infer_expr_with_scope(planner::substitute_projection_aliases(e, aliases), scopes, ctes));
    if (seen.insert(planner::distinct_on_expr_signature(typed)).second) keys.push_back(std::move(typed));
  }
  return keys;
}

// The SELECT list as the block typed it over its input, moved out of
// `projection`, where a grouped road would type it the same: no wildcard
// (which that road refuses) and no subquery (which it plans over the
// aggregate row instead). Otherwise none, and `projection` is left whole.
std::optional<std::vector<ProjectedColumn>> retyped_free_columns(const ast::Select& s, const ClauseCalls& calls,
                                                                 Projection& projection) {
  auto* columns = std::get_if<projection::Columns>(&projection);
  if (columns == nullptr || calls.items.subquery) return std::nullopt;
  const bool expressions_only = std::ranges::all_of(s.projection, [](const ast::SelectItem& item) {
    return std::holds_alternative<ast::select_item::Expr>(item);
  });
  if (!expressions_only) return std::nullopt;
  return std::move(columns->columns);
}

PlannedRelation output_relation(LogicalPlan plan, const Projection& projection,
                                std::span<const catalog::ColumnMetadata> input_columns) {
  std::vector<catalog::ColumnMetadata> columns = planner::projection_schema(projection, input_columns);
  std::vector<ScopedTable> scopes{ScopedTable::create(catalog::TableMetadata::create(std::string(kLiteralRelation), columns), 0)};
  return PlannedRelation{std::move(plan), std::move(columns), std::move(scopes)};
}

// Whether resolving named windows could change the block or fail: it
// has a WINDOW clause, or a window call that might name one.
bool names_windows(const ast::Select& s, const ClauseCalls& calls) { return !s.windows.empty() || calls.any_window(); }

}  // namespace

void planner::install_base_projection(LogicalPlan& plan, Projection projection) {
  LogicalPlan* node = &plan;
  while (auto* filter = node->get_if<lp::Filter>()) node = &*filter->input;
  if (auto* scan = node->get_if<lp::Scan>()) scan->projection = std::move(projection);
}

Planner::Relation Planner::plan_select_relation(const ast::Select& written, std::span<const ScopedTable> outer_scopes,
                                                const CteMap& incoming_ctes) const {
  if (planner::stack_nearly_exhausted()) return std::unexpected(planner::stack_depth_error());
  // Every later step reads the block with its OVER clauses complete; a
  // block without window calls is read as written, uncopied.
  std::optional<ast::Select> resolved;
  ClauseCalls calls = ClauseCalls::of(written);
  if (names_windows(written, calls)) {
    QUIVEL_TRY_ASSIGN(resolved, named_window::resolve_named_windows(written));
    // A named window's definition may hold calls of its own.
    calls = ClauseCalls::of(*resolved);
  }
  const ast::Select& select = resolved ? *resolved : written;
  // The block's WITH clause is in force for all of it, the operands of its
  // chain and the ORDER BY over them included.
  std::optional<CteMap> with_ctes;
  if (select.with) {
    QUIVEL_TRY_ASSIGN(with_ctes, plan_with_clause(select.with, incoming_ctes));
  }
  const CteMap& ctes = with_ctes ? *with_ctes : incoming_ctes;
  if (!select.set_operations.empty()) {
    if (!select.distinct_on.empty()) {
      return future("DISTINCT ON combined with UNION, INTERSECT, or EXCEPT", select.span);
    }
    // ORDER BY, LIMIT and OFFSET belong to the whole chain, not to this
    // first operand.
    QUIVEL_TRY_ASSIGN(PlannedRelation first,
                      plan_select_relation(planner::first_operand(select), outer_scopes, ctes));
    return apply_set_operations_and_tail(std::move(first), select.set_operations, select.order_by, select.limit,
                                         select.offset, select.limit_with_ties, outer_scopes, ctes);
  }

  QUIVEL_TRY_ASSIGN(PlannedRelation input, plan_from_items(select.from, outer_scopes, ctes));
  std::vector<ScopedTable> scopes = input.scopes;
  for (auto& outer : planner::offset_scope(outer_scopes, input.output_columns.size())) {
    scopes.push_back(std::move(outer));
  }

  const Classification c = classify(select, calls);
  QUIVEL_TRY(check_clauses(select, c, calls));

  const planner::ProjectionAliases aliases = planner::collect_projection_aliases(select.projection);
  QUIVEL_TRY_ASSIGN(Projection projection,
                    build_projection_with_scope(select.projection, input.output_columns, scopes, ctes));
  LogicalPlan plan = std::move(input.plan);
  // A grouped road that reuses the typed SELECT list installs it itself
  // once it has read it, which spares a copy of it here.
  std::optional<std::vector<ProjectedColumn>> grouped_columns;
  if (c.grouped && !c.windowed) grouped_columns = retyped_free_columns(select, calls, projection);
  if (!c.windowed && !grouped_columns) planner::install_base_projection(plan, projection);
  const bool projection_on_scan = plan.is<lp::Scan>();

  if (select.selection) {
    const ast::Expr& where = *select.selection;
    if (calls.selection.window) return invalid("WHERE cannot contain window functions");
    QUIVEL_TRY_ASSIGN(TypedExpr predicate, infer_expr_with_scope(where, scopes, ctes));
    if (!predicate.resolved_type.is<ResolvedType::Boolean>()) {
      return std::unexpected(PlannerError::type_mismatch("Boolean", predicate.resolved_type.to_string(),
                                                         where.span.start.line, where.span.start.column));
    }
    plan = lp::Filter{PlanBox(std::move(plan)), std::move(predicate)};
  }

  if (c.windowed) {
    if (c.grouped || select.having) {
      return plan_grouped_block(select, ctes, scopes, aliases, std::move(plan), GroupedRoad::Windowed,
                                retyped_free_columns(select, calls, projection));
    }
    return plan_window_select(select, ctes, scopes, aliases, std::move(plan), input.output_columns,
                              std::move(projection));
  }
  if (c.grouped) {
    return plan_grouped_block(select, ctes, scopes, aliases, std::move(plan), GroupedRoad::Grouped,
                              std::move(grouped_columns));
  }
  if (select.having) return invalid("HAVING requires GROUP BY or aggregate functions");
  if (c.plain_distinct) {
    // Grouped on the selected expressions, a wildcard spelled out.
    QUIVEL_TRY_ASSIGN(std::vector<ProjectedColumn> columns,
                      build_projected_columns_for_distinct_with_scope(select.projection, input.output_columns,
                                                                      scopes, ctes));
    return plan_grouped_block(select, ctes, scopes, aliases, std::move(plan), GroupedRoad::Distinct,
                              std::move(columns));
  }

  // The plain and DISTINCT ON roads. DISTINCT ON sorts once, by its keys,
  // the rest of ORDER BY and the tie-breakers; WITH TIES ties on the
  // ORDER BY part of that sort.
  QUIVEL_TRY_ASSIGN(std::vector<TypedExpr> keys, distinct_on_keys(*this, select, scopes, aliases, ctes));
  QUIVEL_TRY_ASSIGN(std::vector<SortExpr> sort_keys,
                    build_sort_exprs_with_scope(select.order_by, scopes, aliases, ctes));
  std::optional<std::vector<SortExpr>> tie_keys;
  if (!select.distinct_on.empty()) {
    const std::size_t order_by_count = sort_keys.size();
    QUIVEL_TRY_ASSIGN(planner::DistinctOnSort sort,
                      planner::build_distinct_on_sort(keys, std::move(sort_keys), input.output_columns,
                                                           select.span));
    const std::size_t ties = std::min(order_by_count, sort.order_by.size());
    tie_keys.emplace(sort.order_by.begin(), sort.order_by.begin() + static_cast<std::ptrdiff_t>(ties));
    plan = lp::DistinctOn{PlanBox(std::move(plan)), sort.key_count, std::move(sort.order_by)};
  } else if (!sort_keys.empty()) {
    plan = lp::Sort{PlanBox(std::move(plan)), std::move(sort_keys)};
  }
  QUIVEL_TRY_ASSIGN(plan, apply_pagination_with_tie_keys(std::move(plan), select.limit, select.offset,
                                                         select.limit_with_ties, std::move(tie_keys)));
  if (!projection_on_scan) plan = lp::Project{PlanBox(std::move(plan)), projection};
  return output_relation(std::move(plan), projection, input.output_columns);
}

}  // namespace quivel_sql
