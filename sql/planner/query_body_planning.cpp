// Query bodies beyond one block: the chain of UNION, INTERSECT and EXCEPT
// operands and the ORDER BY, LIMIT and OFFSET that follow it. The syntax
// tree keeps the chain flat, INTERSECT already nested by the front end
// where it binds tighter, so the links fold strictly left to right. The
// result's columns are the first operand's; later operands must match
// them exactly, with no widening, and the result is addressed through one
// "__literal__" scope, so ORDER BY sees the output names and nothing of
// the first operand's input.

#include <fmt/format.h>

#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/planner/containment.h"
#include "sql/planner/planner.h"
#include "sql/planner/query_body.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;

lp::SetOperator plan_operator(ast::SetOperator op) {
  switch (op) {
    case ast::SetOperator::Union: return lp::SetOperator::Union;
    case ast::SetOperator::Intersect: return lp::SetOperator::Intersect;
    case ast::SetOperator::Except: return lp::SetOperator::Except;
  }
  return lp::SetOperator::Union;
}

std::unexpected<PlannerError> tail_refusal(std::string_view kind) {
  return std::unexpected(PlannerError::invalid_expression(
      fmt::format("{} functions are not allowed in ORDER BY over UNION, INTERSECT, EXCEPT or VALUES", kind)));
}

}  // namespace

namespace planner {

ast::Select first_operand(const ast::Select& select) {
  // Field by field, so that the later operands held by the links are not
  // copied only to be dropped; the count keeps this list in step with the
  // record.
  static_assert(std::tuple_size_v<decltype(ast::RecordInfo<ast::Select>::fields)> == 16);
  ast::Select operand;
  operand.distinct = select.distinct;
  operand.distinct_on = select.distinct_on;
  operand.projection = select.projection;
  operand.from = select.from;
  operand.selection = select.selection;
  operand.group_by = select.group_by;
  operand.having = select.having;
  operand.windows = select.windows;
  operand.qualify = select.qualify;
  operand.span = select.span;
  return operand;
}

std::vector<ScopedTable> literal_scope(const std::vector<catalog::ColumnMetadata>& columns) {
  std::vector<ScopedTable> scopes;
  scopes.push_back(ScopedTable::create(catalog::TableMetadata::create("__literal__", columns), 0));
  return scopes;
}

std::expected<void, PlannerError> check_operand_columns(std::span<const catalog::ColumnMetadata> left,
                                                        std::span<const catalog::ColumnMetadata> right, ast::Span at) {
  const SourcePosition pos{at.start.line, at.start.column};
  if (left.size() != right.size()) {
    return std::unexpected(PlannerError::SetOperationColumnCountMismatch{left.size(), right.size(), pos});
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (!(left[i].data_type == right[i].data_type)) {
      return std::unexpected(PlannerError::type_mismatch(left[i].data_type.type_name(),
                                                         right[i].data_type.type_name(), pos.line, pos.column));
    }
  }
  return {};
}

}  // namespace planner

Planner::Relation Planner::apply_set_operations_and_tail(PlannedRelation relation,
                                                         std::span<const ast::SetOperation> links,
                                                         std::span<const ast::OrderByExpr> order_by,
                                                         const std::optional<ast::Expr>& limit,
                                                         const std::optional<ast::Expr>& offset, bool limit_with_ties,
                                                         std::span<const ScopedTable> outer_scopes,
                                                         const CteMap& ctes) const {
  for (const ast::SetOperation& link : links) {
    // A later operand sees the enclosing blocks and the expressions in
    // force as the first one does.
    QUIVEL_TRY_ASSIGN(PlannedRelation operand, plan_query_body(*link.right, outer_scopes, ctes));
    QUIVEL_TRY(planner::check_operand_columns(relation.output_columns, operand.output_columns, link.span));
    relation.plan = lp::SetOperation{PlanBox(std::move(relation.plan)), PlanBox(std::move(operand.plan)),
                                     plan_operator(link.op), link.all};
  }
  relation.scopes = planner::literal_scope(relation.output_columns);

  // ORDER BY sees the result's names alone, SELECT-list aliases of the
  // first operand among them; there is no alias map over a whole chain.
  if (!order_by.empty()) {
    // No node of the tail computes an aggregate or a window value: sorting
    // by one would read a column no row has.
    for (const ast::OrderByExpr& item : order_by) {
      if (planner::expr_contains_aggregate(item.expr)) return tail_refusal("aggregate");
      if (planner::expr_contains_window(item.expr)) return tail_refusal("window");
    }
    QUIVEL_TRY_ASSIGN(std::vector<SortExpr> keys,
                      build_sort_exprs_with_scope(order_by, relation.scopes, planner::ProjectionAliases{}, ctes));
    relation.plan = lp::Sort{PlanBox(std::move(relation.plan)), std::move(keys)};
  }
  QUIVEL_TRY_ASSIGN(relation.plan, apply_pagination_with_tie_keys(std::move(relation.plan), limit, offset,
                                                                  limit_with_ties, std::nullopt));
  return relation;
}

Planner::Relation Planner::plan_query_body(const ast::QueryBody& body, std::span<const ScopedTable> outer_scopes,
                                           const CteMap& ctes) const {
  return std::visit(quivel_core::Overloaded{
                        [&](const ast::Select& s) { return plan_select_relation(s, outer_scopes, ctes); },
                        [&](const ast::Values& v) { return plan_values_relation(v, outer_scopes, ctes); },
                    },
                    body);
}

Planner::Relation Planner::plan_query_body_relation(const ast::QueryBody& body, const CteMap& ctes) const {
  return plan_query_body(body, {}, ctes);
}

}  // namespace quivel_sql
