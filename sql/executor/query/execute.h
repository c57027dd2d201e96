#pragma once

// The query entries: a planned query run through the iterator pipeline to
// its whole result. Both settings of the executor share them: a script's or
// explicit transaction's borrowed transaction with its catalog view, and the
// auto-commit road's own transaction with the shared catalog.

#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/types/executor_error.h"
#include "sql/executor/memory.h"
#include "sql/executor/query/pipeline.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/bridge.h"

namespace quivel_sql::query {

// The query without a memory budget: nothing is counted, nothing spills.
ExecutorResult<QueryResult> execute_query(SqlTxn& txn, const catalog::Catalog& catalog, const LogicalPlan& plan);

// The query with its sorts and DISTINCT ON bounded by `memory`.
ExecutorResult<QueryResult> execute_query_with_policy(SqlTxn& txn, const catalog::Catalog& catalog,
                                                      const LogicalPlan& plan, MemoryPolicy memory);

// A top-level query or one run of a subquery: a fresh query context of its
// own, so a subquery sees no working table of a recursive query around it.
ExecutorResult<QueryResult> execute_query_result_with_outer_and_policy(const ExecutionContext& ctx,
                                                                       const LogicalPlan& plan, OuterValues outer);

// Builds the plan, pulls every row and projects them.
ExecutorResult<QueryResult> execute_query_result_with_context(const ExecutionContext& ctx, const LogicalPlan& plan,
                                                              OuterValues outer, QueryExecutionContext& query_ctx);

// Projects drained rows; with outer values or a subquery among the projected
// expressions each is evaluated over the row followed by the outer values.
ExecutorResult<QueryResult> execute_project_with_subqueries(const ExecutionContext& ctx, std::vector<Row> rows,
                                                            const Projection& projection, const Schema& input_columns,
                                                            OuterValues outer);

}  // namespace quivel_sql::query
