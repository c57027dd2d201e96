#pragma once

// The columns aggregation produces: the output of an Aggregate node, and
// the partial-state rows that parallel workers produce and the merging
// step reads back by position.

#include <span>
#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/planner/aggregate_expr.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::aggregate {

// One column per group key, named after a plain column reference or
// "group_{i}", then one per aggregate named by its function and position
// ("sum_1", "var_samp_0"), typed by the call's result type. The grouping-id
// column of grouping sets is the pipeline builder's to add.
std::vector<catalog::ColumnMetadata> build_aggregate_schema(std::span<const TypedExpr> group_keys,
                                                            std::span<const AggregateExpr> aggregates);

// The group-key columns as above, then "__agg{j}_state{s}" for every state
// value s of every aggregate j, typed by aggregate_state_types.
std::vector<catalog::ColumnMetadata> build_partial_aggregate_schema(std::span<const TypedExpr> group_keys,
                                                                    std::span<const AggregateExpr> aggregates);

}  // namespace quivel_sql::aggregate
