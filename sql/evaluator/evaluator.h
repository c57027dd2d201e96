#pragma once

// The expression evaluator: the value of one typed expression over one row.
// A pure walk over the tree: it reads the row and the statement instant of
// its context, writes nothing, opens no transaction and takes no lock, so it
// runs on any number of threads over shared trees and rows.

#include <string>
#include <string_view>

#include "sql/evaluator/context.h"
#include "sql/types/executor_error.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator {

// Every nested failure ends the whole evaluation with that error; the
// operands evaluate once each, and IN and CASE stop at the first deciding
// item. The subquery kinds belong to the query pipeline and are refused.
ExecutorResult<SqlValue> evaluate(const TypedExpr& expr, const EvalContext& ctx);

// `value` unchanged unless `negated`; then NULL stays NULL, a Boolean is
// inverted and any other value is a Boolean mismatch.
ExecutorResult<SqlValue> negate_predicate(SqlValue value, bool negated);

// expr >= low AND expr <= high, three-valued; low and high are never
// swapped.
ExecutorResult<SqlValue> evaluate_between(const typed_expr::Between& between, const EvalContext& ctx);

// The evaluator's failures, as every module of it returns them.
inline std::unexpected<ExecutorError> fail(EvaluationError error) {
  return std::unexpected(ExecutorError::evaluation(std::move(error)));
}
// A value of the wrong kind: "expected {expected}, got {its type name}".
std::unexpected<ExecutorError> value_mismatch(std::string_view expected, const SqlValue& got);
// A function refusing an argument's value: "invalid argument for {FUNCTION}:
// {reason}", the name upper-cased.
std::unexpected<ExecutorError> invalid_argument(std::string_view function, std::string reason);

}  // namespace quivel_sql::evaluator
