#pragma once

// Where the pipeline meets the subqueries inside expressions: whether an
// expression holds one, and evaluating an expression whose subqueries are
// run with the evaluation row as their outer row.

#include <span>

#include "sql/executor/error.h"
#include "sql/executor/query/pipeline.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::query {

// A scalar, IN, EXISTS or quantified subquery anywhere in the expression.
// Subqueries are not entered: their own subqueries are theirs.
bool contains_subquery(const TypedExpr& expr);

// The expression's value over `row`. Subquery nodes reach the evaluator,
// which refuses them, until the pipeline runs subqueries itself.
ExecutorResult<SqlValue> evaluate_expr_with_subqueries(const ExecutionContext& ctx, const TypedExpr& expr,
                                                       std::span<const SqlValue> row);

}  // namespace quivel_sql::query
