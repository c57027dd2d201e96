#pragma once

// From an aggregate call of the plan to its accumulator: the kind and its
// options, the types of its exported state, and whether parallel
// aggregation may split the call and merge the chunks' states.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sql/executor/aggregate/accumulator.h"
#include "sql/planner/aggregate_expr.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::aggregate {

// A fresh accumulator of the call's kind, with its separator, fraction,
// sort directions, sample flag and DISTINCT set as the call asks. Reads
// neither the arguments nor FILTER: callers evaluate those. Never fails.
std::unique_ptr<Accumulator> create_accumulator_for_aggregate(const AggregateExpr& call);

// The types of the values the call's state exports, in order.
std::vector<ResolvedType> aggregate_state_types(const AggregateExpr& call);

// Whether merging the states of consecutive chunks, in chunk order, gives
// what one accumulator over all rows gives (up to the rounding of float
// sums): no DISTINCT, no ORDER BY, and none of the percentile, mode and
// value-picking kinds, whose states are refused or partial, nor the JSON
// array kinds, whose JSON-text state reads nested documents back as texts
// and decimals as doubles.
bool is_splittable(const AggregateExpr& call);

// How a grouping operator uses its accumulators: folding rows into
// results, folding rows into partial states, or folding partial states
// into results.
enum class AggregateMode : std::uint8_t { Complete, Partial, Merge };

// The accumulators of one group, in call order. DISTINCT applies only in
// Complete mode: the calls of the other modes were split only without it.
std::vector<std::unique_ptr<Accumulator>> create_group_accumulators(std::span<const AggregateExpr> calls,
                                                                    AggregateMode mode);

// The same, as one column per call that will hold the accumulators of
// every group of a grouping operator.
std::vector<std::unique_ptr<AccumulatorColumn>> create_accumulator_columns(std::span<const AggregateExpr> calls,
                                                                          AggregateMode mode);

}  // namespace quivel_sql::aggregate
