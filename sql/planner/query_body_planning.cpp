// Query bodies beyond one block: the chain of UNION, INTERSECT and EXCEPT
// operands and the ORDER BY, LIMIT and OFFSET that follow it. The syntax
// tree keeps the chain flat, INTERSECT already nested by the front end
// where it binds tighter, so the links fold left to right, a long run of
// one associative operator balanced (which gives the same rows). The
// result's columns are the first operand's; later operands must match
// them exactly, with no widening, and the result is addressed through one
// "__literal__" scope, so ORDER BY sees the output names and nothing of
// the first operand's input.

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/planner/containment.h"
#include "sql/planner/nesting.h"
#include "sql/planner/planner.h"
#include "sql/planner/query_body.h"
#include "sql/types/internal_names.h"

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

// A run of operands of one operator folds to the left, or, when the
// operator is associative, balanced: halved until one operand is left, so
// that a long chain nests only as deep as its logarithm. Either keeps the
// order of the operands, and with it the order of the rows. Its depth is
// worked out before the tree is built, which is then never made past the
// bound: releasing it would meet its whole depth at once.

std::size_t left_fold_depth(std::span<const std::size_t> depths) {
  std::size_t depth = depths.front();
  for (const std::size_t next : depths.subspan(1)) depth = 1 + std::max(depth, next);
  return depth;
}

std::size_t balanced_fold_depth(std::span<const std::size_t> depths) {
  if (depths.size() == 1) return depths.front();
  const std::size_t middle = depths.size() / 2;
  return 1 + std::max(balanced_fold_depth(depths.first(middle)), balanced_fold_depth(depths.subspan(middle)));
}

LogicalPlan fold_left(std::span<LogicalPlan> operands, lp::SetOperator op, bool all) {
  LogicalPlan folded = std::move(operands.front());
  for (LogicalPlan& next : operands.subspan(1)) {
    folded = lp::SetOperation{PlanBox(std::move(folded)), PlanBox(std::move(next)), op, all};
  }
  return folded;
}

LogicalPlan fold_balanced(std::span<LogicalPlan> operands, lp::SetOperator op, bool all) {
  if (operands.size() == 1) return std::move(operands.front());
  const std::size_t middle = operands.size() / 2;
  LogicalPlan left = fold_balanced(operands.first(middle), op, all);
  return lp::SetOperation{PlanBox(std::move(left)), PlanBox(fold_balanced(operands.subspan(middle), op, all)), op,
                          all};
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
  scopes.push_back(ScopedTable::create(catalog::TableMetadata::create(std::string(kLiteralRelation), columns), 0));
  return scopes;
}

PlannerResult<void> check_operand_columns(std::span<const catalog::ColumnMetadata> left,
                                          std::span<const catalog::ColumnMetadata> right, ast::Span at) {
  const SourcePosition pos{at.start.line, at.start.column};
  if (left.size() != right.size()) {
    return std::unexpected(PlannerError::SetOperationColumnCountMismatch{left.size(), right.size(), pos});
  }
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (!(left[i].data_type == right[i].data_type)) {
      return std::unexpected(PlannerError::type_mismatch(left[i].data_type.type_name(), right[i].data_type.type_name(),
                                                         pos.line, pos.column));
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
  // One run of links of the same kind at a time. Generated SQL chains
  // thousands of operands, and a plan's depth is bounded: a long run of
  // UNION or INTERSECT links, whose result does not depend on how it is
  // grouped, folds balanced.
  std::size_t depth = links.empty() ? 0 : planner::plan_depth(relation.plan);
  for (std::size_t run = 0; run < links.size();) {
    const ast::SetOperation& kind = links[run];
    std::size_t end = run + 1;
    while (end < links.size() && links[end].op == kind.op && links[end].all == kind.all) ++end;
    std::vector<LogicalPlan> operands;
    std::vector<std::size_t> depths;
    operands.reserve(end - run + 1);
    depths.reserve(end - run + 1);
    operands.push_back(std::move(relation.plan));
    depths.push_back(depth);
    for (const ast::SetOperation& link : links.subspan(run, end - run)) {
      // A later operand sees the enclosing blocks and the expressions in
      // force as the first one does.
      QUIVEL_TRY_ASSIGN(PlannedRelation operand, plan_query_body(*link.right, outer_scopes, ctes));
      QUIVEL_TRY(planner::check_operand_columns(relation.output_columns, operand.output_columns, link.span));
      depths.push_back(planner::plan_depth(operand.plan));
      operands.push_back(std::move(operand.plan));
    }
    const lp::SetOperator op = plan_operator(kind.op);
    const bool balanced = end - run >= planner::kBalancedSetOperationRun && op != lp::SetOperator::Except;
    depth = balanced ? balanced_fold_depth(depths) : left_fold_depth(depths);
    if (depth > planner::kMaxPlanDepth) return std::unexpected(planner::plan_depth_error());
    relation.plan = balanced ? fold_balanced(operands, op, kind.all) : fold_left(operands, op, kind.all);
    run = end;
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
  if (planner::stack_nearly_exhausted()) return std::unexpected(planner::stack_depth_error());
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
