#include "sql/planner/aggregate_collection.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>

#include "core/try.h"
#include "core/variant_util.h"
#include "sql/planner/aggregate_build.h"
#include "sql/planner/containment.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::planner {

namespace {

namespace te = typed_expr;
using Result = PlannerResult<void>;

// The refusals of an aggregate call's parts, in their order: every
// argument is tested for window calls before any for aggregates. One walk
// of each part answers every question; whether the call holds a GROUPING
// call is had along.
Result check_aggregate_call(const te::FunctionCall& call, bool& holds_grouping) {
  absl::InlinedVector<ContainedCalls, 4> in_args;
  in_args.reserve(call.args.size());
  for (const auto& arg : call.args) in_args.push_back(typed_expr_contained_calls(arg));
  for (const auto& found : in_args) {
    if (found.window) return invalid("aggregate functions cannot contain window functions");
  }
  for (const auto& found : in_args) {
    if (found.aggregate) return invalid("nested aggregate functions are not supported");
  }
  holds_grouping = std::ranges::any_of(in_args, [](const ContainedCalls& found) { return found.grouping; });
  if (call.filter) {
    const ContainedCalls found = typed_expr_contained_calls(**call.filter);
    if (found.aggregate) return invalid("aggregate functions are not allowed in FILTER");
    if (found.window) return invalid("window functions are not allowed in FILTER");
    holds_grouping = holds_grouping || found.grouping;
  }
  for (const auto& item : call.order_by) {
    const ContainedCalls found = typed_expr_contained_calls(item.expr);
    if (found.aggregate) return invalid("aggregate functions are not allowed in aggregate ORDER BY");
    if (found.window) return invalid("window functions are not allowed in aggregate ORDER BY");
    holds_grouping = holds_grouping || found.grouping;
  }
  return {};
}

struct Collector {
  AggregateCollection& into;
  // The expression the walk starts at, and the position of its aggregate
  // when it is an aggregate call itself.
  const TypedExpr* item = nullptr;
  std::optional<std::size_t> item_position = std::nullopt;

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
    bool holds_grouping = false;
    QUIVEL_TRY(check_aggregate_call(c, holds_grouping));
    QUIVEL_TRY_ASSIGN(const AggregateParts parts, aggregate_call_parts(expr));
    const auto [entry, added] = into.signatures.try_emplace(signature_of(parts.view()), into.aggregates.size());
    if (added) into.aggregates.push_back(parts.build());
    // GROUPING inside the call fails its rewrite, which no position may
    // spare.
    if (&expr == item && !holds_grouping) item_position = entry->second;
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

PlannerResult<void> collect_aggregates_from_typed_expr(const TypedExpr& expr, AggregateCollection& collection) {
  return Collector{collection}.walk(expr);
}

PlannerResult<std::optional<std::size_t>> collect_aggregates_from_item(const TypedExpr& expr,
                                                                       AggregateCollection& collection) {
  Collector collector{collection, &expr, std::nullopt};
  QUIVEL_TRY(collector.walk(expr));
  return collector.item_position;
}

}  // namespace quivel_sql::planner
