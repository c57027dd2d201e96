#pragma once

// WITH RECURSIVE: the anchor once, then the recursive term again and again,
// each time over the rows the previous step brought (its working table),
// until a step brings none. Under UNION a row already produced by the
// anchor or any step is dropped, rows being the same when their group-key
// bytes are equal (so NULL meets NULL). The step count and the row count
// are bounded by the node's limits.

#include "sql/types/executor_error.h"
#include "sql/executor/query/pipeline.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::query {

// The whole expression under its declared columns: the anchor's rows, then
// each step's new rows in order. `query_ctx` is only read; each step
// binds the working table in a child of it. Fails with "recursive CTE '{}'
// reached iteration limit {}" when the working table is still not empty
// after max_iterations steps, and with "recursive CTE '{}' reached row limit
// {}" as soon as the result would pass max_rows.
ExecutorResult<QueryResult> execute_recursive_cte_result(const ExecutionContext& ctx,
                                                         QueryExecutionContext& query_ctx, OuterValues outer,
                                                         const logical_plan::RecursiveCte& cte);

}  // namespace quivel_sql::query
