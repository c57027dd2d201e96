#pragma once

// Table functions in FROM: UNNEST (with or without ordinality),
// GENERATE_SERIES, JSON_EACH, JSON_TREE and FTS_SEARCH. Each produces all
// its rows at once, numbered by position from 0 (FTS_SEARCH keeps the
// table's row ids), in the column order the planner gave the call. The
// arguments may read the enclosing row (a lateral position or a correlated
// subquery) and may hold subqueries.

#include <span>
#include <vector>

#include "sql/types/executor_error.h"
#include "sql/executor/query/pipeline.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::query {

// The function's rows over its arguments evaluated against the outer
// values alone (none at the top level).
ExecutorResult<std::vector<Row>> execute_table_function(const ExecutionContext& ctx, TableFunctionKind function,
                                                        std::span<const TypedExpr> args, OuterValues outer);

// UNNEST over evaluated arguments: an array's elements, a vector's
// components as FLOAT, nothing for NULL; with ordinality each row also
// holds its position counted from 1 as BIGINT.
ExecutorResult<std::vector<Row>> unnest_rows(std::span<const SqlValue> args, bool with_ordinality);

}  // namespace quivel_sql::query
