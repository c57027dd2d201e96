#pragma once

// Turns one typed aggregate call into the AggregateExpr that the Aggregate
// node carries and its accumulator is made from: the function kind with
// its separator, fraction or sample flag, the expression it consumes, the
// further arguments, whether DISTINCT and the sort list survive, and the
// result type. The call has passed the type checker; the counts are
// checked again here because any typed call may be handed in, and the
// separators must be string literals, which the checker does not demand.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "sql/planner/aggregate_expr.h"
#include "sql/planner/aggregate_signature.h"
#include "sql/types/planner_error.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::planner {

struct BuiltAggregate {
  AggregateExpr aggregate;
  AggregateSignature signature;
};

// `call` gives the position of errors and, for the portable aggregates,
// the result type; the other arguments are the call's parts. `sort_list`
// is the WITHIN GROUP list, else the argument list's ORDER BY.
PlannerResult<BuiltAggregate> build_aggregate_expr_from_typed(const TypedExpr& call, std::string_view name,
                                                              std::span<const TypedExpr> args, bool distinct, bool star,
                                                              const TypedExpr* filter,
                                                              std::span<const SortExpr> sort_list);

// The same, from a typed call without OVER.
PlannerResult<BuiltAggregate> build_aggregate_call(const TypedExpr& call);

// What build_aggregate_call builds, read in place from the call, with the
// same errors: a call's signature is had without copying its parts, and a
// call met again is never built. Valid while the call lives.
struct AggregateParts {
  AggregateFunction function = aggregate_function::Count{};
  const TypedExpr* arg = nullptr;
  std::span<const TypedExpr> extra_args;
  bool distinct = false;
  ResolvedType result_type = ResolvedType::Null{};
  const TypedExpr* filter = nullptr;
  std::span<const SortExpr> order_by;

  AggregateView view() const { return AggregateView{function, distinct, arg, extra_args, filter, order_by}; }
  AggregateExpr build() const;
};

PlannerResult<AggregateParts> aggregate_call_parts(const TypedExpr& call);

// The only argument, else a mismatch at the given position.
PlannerResult<const TypedExpr*> require_single_aggregate_arg(std::span<const TypedExpr> args, std::uint64_t line,
                                                             std::uint64_t column);

}  // namespace quivel_sql::planner
