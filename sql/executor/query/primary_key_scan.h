#pragma once

// The pipeline's two ways of reading a table through its primary-key index
// instead of scanning it whole. A filter of exactly key = constant directly
// over a scan reads the rows of that key; LIMIT over ORDER BY key over a
// filter of one lower bound on the key reads the index from the bound for
// no more than limit plus offset entries. The rows read are candidates: the
// filter still runs over each, unless the index read them exactly (a
// whole-number key and constant), when every row read holds it. Anything that does not
// fit answers none, and the builder goes its ordinary way.

#include <optional>

#include "sql/types/executor_error.h"
#include "sql/executor/query/pipeline.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::query {

// Filter(Scan t) with a key equality, built without outer values and
// without a subquery in the predicate: a filter over the rows of that key,
// under the scan's projection and the table's columns.
ExecutorResult<std::optional<QueryPipeline>> build_primary_key_equality_filter(const ExecutionContext& ctx,
                                                                               const logical_plan::Filter& filter,
                                                                               OuterValues outer);

// Limit n [OFFSET m] (no WITH TIES) over Sort by the key alone, ascending
// with NULLs last, over Filter of one lower bound over Scan of a row table
// with a one-column key. The sort is not built: the index gives key order.
ExecutorResult<std::optional<QueryPipeline>> build_primary_key_ordered_limit(const ExecutionContext& ctx,
                                                                             const LogicalPlan& plan);

}  // namespace quivel_sql::query
