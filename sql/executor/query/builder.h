#pragma once

// The pipeline builder: one query plan becomes a tree of row iterators.
// Every node with an input builds its input first and then wraps, drains or
// replaces it. Scans hand their SELECT list up unapplied, and filters,
// sorts, limits and DISTINCT ON pass their input's projection on, so that
// the projection's column references index the scanned table's columns;
// nodes that build rows of a new shape (VALUES, Project) hand up All over
// their own columns. The plan is read, never copied, and must outlive the
// pipeline.
//
// A correlated query (one built with outer values) evaluates its
// expressions over its rows followed by the outer values. Operators that
// keep no expression of the outer values to themselves (sort, DISTINCT ON,
// LIMIT WITH TIES) then run over rows widened with the outer values and are
// narrowed back afterwards; a filter evaluates over the widened copy and
// keeps the row as it came.

#include "sql/types/executor_error.h"
#include "sql/executor/query/pipeline.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::query {

// Fails with "unsupported query plan: {}" and the plan's debug text for
// every kind that is not a query.
ExecutorResult<QueryPipeline> build_iterator_pipeline_with_outer(const ExecutionContext& ctx, const LogicalPlan& plan,
                                                                 OuterValues outer, QueryExecutionContext& query_ctx);

}  // namespace quivel_sql::query
