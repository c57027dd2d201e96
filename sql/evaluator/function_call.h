#pragma once

// A scalar call: the internal truth and row functions the type checker
// generates, then the refusal of DISTINCT and *, then the registry entry of
// the name, lazy or eager. Arguments of eager functions evaluate left to
// right and the first failure ends the call.

#include <span>
#include <string_view>

#include "sql/evaluator/context.h"
#include "sql/types/executor_error.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator::function_call {

// `name` as the typed call carries it. Aggregate, FILTER, ORDER BY and
// window forms have been refused before.
ExecutorResult<SqlValue> evaluate_function_call(std::string_view name, std::span<const TypedExpr> args, bool distinct,
                                                bool star, const EvalContext& ctx);

// The arguments' values, left to right; the first failure is returned and
// nothing after it is evaluated.
ExecutorResult<std::vector<SqlValue>> evaluate_arguments(std::span<const TypedExpr> args, const EvalContext& ctx);

}  // namespace quivel_sql::evaluator::function_call
