#include "sql/planner/aggregate_collection.h"

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/planner/aggregate_build.h"
#include "sql/planner/containment.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::planner {

namespace {

namespace te = typed_expr;
using Result = std::expected<void, PlannerError>;

std::unexpected<PlannerError> invalid(std::string_view message) {
  return std::unexpected(PlannerError::invalid_expression(message));
}

// The refusals of an aggregate call's parts, in their order: every
// argument is tested for window calls before any for aggregates.
Result check_aggregate_call(const te::FunctionCall& call) {
  for (const auto& arg : call.args) {
    if (typed_expr_contains_window(arg)) return invalid("aggregate functions cannot contain window functions");
  }
  for (const auto& arg : call.args) {
    if (typed_expr_contains_aggregate(arg)) return invalid("nested aggregate functions are not supported");
  }
  if (call.filter) {
    if (typed_expr_contains_aggregate(**call.filter)) return invalid("aggregate functions are not allowed in FILTER");
    if (typed_expr_contains_window(**call.filter)) return invalid("window functions are not allowed in FILTER");
  }
  for (const auto& item : call.order_by) {
    if (typed_expr_contains_aggregate(item.expr)) {
      return invalid("aggregate functions are not allowed in aggregate ORDER BY");
    }
    if (typed_expr_contains_window(item.expr)) return invalid("window functions are not allowed in aggregate ORDER BY");
  }
  return {};
}

struct Collector {
  AggregateCollection& into;

  Result all(const std::vector<TypedExpr>& list) {
    for (const auto& e : list) QUIVEL_TRY(walk(e));
    return {};
  }

  Result call(const TypedExpr& expr, const te::FunctionCall& c) {
    if (c.over) {
      // An aggregate inside a window call belongs to the grouped block;
      // the window call itself is collected with the windows.
      QUIVEL_TRY(all(c.args));
      QUIVEL_TRY(all(c.over->partition_by));
      for (const auto& item : c.over->order_by) QUIVEL_TRY(walk(item.expr));
      return {};
    }
    if (!is_aggregate_function(c.name)) return all(c.args);
    QUIVEL_TRY(check_aggregate_call(c));
    QUIVEL_TRY_ASSIGN(const AggregateParts parts, aggregate_call_parts(expr));
    if (into.signatures.try_emplace(signature_of(parts.view()), into.aggregates.size()).second) {
      into.aggregates.push_back(parts.build());
    }
    return {};
  }

  Result walk(const TypedExpr& expr) {
    return std::visit(
        quivel_core::Overloaded{
            [&](const te::FunctionCall& c) { return call(expr, c); },
            [&](const te::BinaryOp& e) -> Result {
              QUIVEL_TRY(walk(*e.left));
              return walk(*e.right);
            },
            [&](const te::UnaryOp& e) { return walk(*e.operand); },
            [&](const te::IsNull& e) { return walk(*e.expr); },
            [&](const te::Case& e) -> Result {
              if (e.operand) QUIVEL_TRY(walk(**e.operand));
              for (const auto& b : e.branches) {
                QUIVEL_TRY(walk(b.when));
                QUIVEL_TRY(walk(b.then));
              }
              if (e.else_expr) QUIVEL_TRY(walk(**e.else_expr));
              return {};
            },
            [&](const te::Cast& e) { return walk(*e.expr); },
            [&](const te::TryCast& e) { return walk(*e.expr); },
            [&](const te::Between& e) -> Result {
              QUIVEL_TRY(walk(*e.expr));
              QUIVEL_TRY(walk(*e.low));
              return walk(*e.high);
            },
            [&](const te::Like& e) -> Result {
              QUIVEL_TRY(walk(*e.expr));
              QUIVEL_TRY(walk(*e.pattern));
              if (e.escape) QUIVEL_TRY(walk(**e.escape));
              return {};
            },
            [&](const te::InList& e) -> Result {
              QUIVEL_TRY(walk(*e.expr));
              return all(e.list);
            },
            // The tested side belongs to this block; the subquery is planned
            // on its own and is never entered.
            [&](const te::InSubquery& e) { return walk(*e.expr); },
            [&](const te::Quantified& e) { return walk(*e.expr); },
            [](const auto&) -> Result { return {}; },
        },
        expr.kind);
  }
};

}  // namespace

std::expected<void, PlannerError> collect_aggregates_from_typed_expr(const TypedExpr& expr,
                                                                   AggregateCollection& collection) {
  return Collector{collection}.walk(expr);
}

}  // namespace quivel_sql::planner
