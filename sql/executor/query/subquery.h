#pragma once

// Expressions that may hold subqueries. The plain evaluator refuses the
// four subquery kinds; the pipeline evaluates such an expression here
// instead, running each subquery it meets as a whole nested query with the
// evaluation row as its outer values and a fresh query context of its own.
// A subquery the type checker marked reusable runs at its first evaluation
// in the query and its rows serve every later one (subquery_results.h);
// every other runs again for every row it is evaluated on, straight from
// its plan.

#include <optional>
#include <span>

#include "sql/ast/expr.h"
#include "sql/evaluator/binary_op.h"
#include "sql/types/executor_error.h"
#include "sql/executor/query/pipeline.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::query {

// A scalar, IN, EXISTS or quantified subquery anywhere in the expression.
// Subqueries are not entered: their own subqueries are theirs.
bool contains_subquery(const TypedExpr& expr);

// The expression's value over `row`, the current row's values followed by
// the outer values. Only BinaryOp, CASE, CAST and TRY_CAST are taken apart
// around a subquery (both sides of a binary operator are evaluated, CASE
// evaluates its branches lazily); a subquery below any other kind reaches
// the plain evaluator, which refuses it.
ExecutorResult<SqlValue> evaluate_expr_with_subqueries(const ExecutionContext& ctx, const TypedExpr& expr,
                                                       std::span<const SqlValue> row);

// One comparison of a quantified test: true, false, or unknown when the
// operator gives NULL; any other value is a Boolean type mismatch.
ExecutorResult<evaluator::binary_op::Truth> compare_values(ast::BinaryOp op, SqlValue left, SqlValue right);

// `tested op ANY|ALL (subquery)` in three-valued logic: ANY is true when a
// comparison is true, else unknown when one is unknown, else false (so an
// empty subquery gives false); ALL is false when a comparison is false,
// else unknown when one is unknown, else true. Rows without values are
// skipped.
ExecutorResult<evaluator::binary_op::Truth> execute_quantified_with_outer(const ExecutionContext& ctx,
                                                                          const SqlValue& tested, ast::BinaryOp op,
                                                                          ast::Quantifier quantifier,
                                                                          const LogicalPlan& subquery,
                                                                          std::span<const SqlValue> row);

}  // namespace quivel_sql::query
