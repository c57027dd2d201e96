// LIMIT, OFFSET and FETCH: the counts become constants while planning, so
// the executor never evaluates them. A count sees no columns and may hold
// no subquery, aggregate or window call; it is evaluated once, over an
// empty row, at the statement's instant, so a count written with a time
// function agrees with the rest of the statement.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/try.h"
#include "sql/planner/containment.h"
#include "sql/planner/planner.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;

PlannerError subquery_in(std::string_view clause, ast::Span at) {
  return PlannerError::unsupported_feature(fmt::format("subquery in {}", clause), "a future version", at.start.line,
                                           at.start.column);
}

}  // namespace

PlannerResult<LogicalPlan> Planner::apply_pagination_with_tie_keys(
    LogicalPlan plan, const std::optional<ast::Expr>& limit, const std::optional<ast::Expr>& offset, bool with_ties,
    std::optional<std::vector<SortExpr>> tie_keys) const {
  if (!limit && !offset && !with_ties) return plan;
  // Checked before any count: without keys there is no telling which rows
  // tie with the last one, whatever the count.
  std::optional<std::vector<SortExpr>> ties;
  if (with_ties) {
    if (tie_keys) {
      ties = std::move(tie_keys);
    } else if (const auto* sort = plan.get_if<lp::Sort>()) {
      ties = sort->order_by;
    }
    if (!ties || ties->empty()) {
      return std::unexpected(PlannerError::invalid_expression("FETCH ... WITH TIES requires ORDER BY"));
    }
  }
  QUIVEL_TRY_ASSIGN(std::optional<std::uint64_t> rows, resolve_pagination_count(limit, "LIMIT"));
  QUIVEL_TRY_ASSIGN(std::optional<std::uint64_t> skipped, resolve_pagination_count(offset, "OFFSET"));
  return lp::Limit{PlanBox(std::move(plan)), rows, skipped, std::move(ties)};
}

PlannerResult<std::optional<std::uint64_t>> Planner::resolve_pagination_count(const std::optional<ast::Expr>& count,
                                                                              std::string_view clause) const {
  if (!count) return std::nullopt;
  const ast::Expr& expr = *count;
  const auto [line, column] = expr.span.start;
  if (planner::expr_contains_subquery(expr)) return std::unexpected(subquery_in(clause, expr.span));

  const SubqueryPlanner no_subqueries = [clause](const ast::Statement& subquery,
                                                 std::span<const ScopedTable>) -> PlannerResult<PlannedSubquery> {
    return std::unexpected(subquery_in(clause, subquery.span));
  };
  QUIVEL_TRY_ASSIGN(TypedExpr typed, checker_.infer_type_with_scope(expr, ScopeContext{{}, no_subqueries}));
  if (planner::typed_expr_contains_aggregate(typed)) {
    return std::unexpected(
        PlannerError::invalid_expression(fmt::format("aggregate functions are not allowed in {}", clause)));
  }
  if (planner::typed_expr_contains_window(typed)) {
    return std::unexpected(
        PlannerError::invalid_expression(fmt::format("window functions are not allowed in {}", clause)));
  }
  const ResolvedType& type = typed.resolved_type;
  if (!type.is_any_of<ResolvedType::Integer, ResolvedType::BigInt, ResolvedType::Null>()) {
    return std::unexpected(PlannerError::type_mismatch("BIGINT", type.type_name(), line, column));
  }

  auto value = evaluation_.evaluate_constant(typed);
  if (!value) {
    return std::unexpected(
        PlannerError::invalid_expression(fmt::format("{} expression is invalid: {}", clause, value.error())));
  }
  std::int64_t n = 0;
  if (std::holds_alternative<PlanTimeEvaluation::Null>(*value)) return std::nullopt;
  if (const auto* i = std::get_if<PlanTimeEvaluation::Integer>(&*value)) {
    n = i->value;
  } else {
    // An Integer or BigInt count evaluates to one of those or NULL; any
    // other value would be the evaluator's fault, and is refused rather
    // than read as a count.
    const auto& other = std::get<PlanTimeEvaluation::Other>(*value);
    return std::unexpected(PlannerError::type_mismatch("BIGINT", other.debug_text, line, column));
  }
  if (n < 0) return std::unexpected(PlannerError::invalid_expression(fmt::format("{} must not be negative", clause)));
  return static_cast<std::uint64_t>(n);
}

}  // namespace quivel_sql
