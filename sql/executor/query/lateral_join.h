#pragma once

// A join whose right side reads the left row: the right plan runs once for
// every left row, with that row's values followed by the enclosing outer
// values as its outer values, and nothing of it is cached. Inner, left and
// cross joins only (the planner refuses the others with a lateral right
// side); only Left differs, keeping an unmatched left row padded with NULLs
// once.

#include <cstddef>
#include <optional>
#include <vector>

#include "sql/types/executor_error.h"
#include "sql/executor/query/pipeline.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::query {

// Each output row is the left values followed by the right values,
// numbered from 0 in output order. `condition` reads the left values, the
// right values, then the outer values; only Boolean true keeps a row.
ExecutorResult<std::vector<Row>> execute_lateral_join(const ExecutionContext& ctx, std::vector<Row> left,
                                                      const LogicalPlan& right, logical_plan::JoinType join_type,
                                                      const std::optional<TypedExpr>& condition,
                                                      std::size_t right_width, OuterValues outer,
                                                      QueryExecutionContext& query_ctx);

// Whether the join's right side reads nothing of the left row or of what
// the statement does meanwhile, so that it gives the same rows, or the same
// error, for every left row: a table function other than a full-text
// search, with only constant arguments, and neither a condition nor a left
// join's padding.
bool right_side_repeats(const logical_plan::LateralJoin& join);

// The same join over such a right side: it runs once, and the joined rows
// are made as they are pulled instead of held whole. Over no left rows the
// right side never runs.
ExecutorResult<RowIteratorPtr> stream_repeated_right(const ExecutionContext& ctx, std::vector<Row> left,
                                                     const logical_plan::LateralJoin& join, Schema schema,
                                                     OuterValues outer, QueryExecutionContext& query_ctx);

}  // namespace quivel_sql::query
