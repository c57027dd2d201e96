#pragma once

// The direct road of the evaluator: filters and assignments over plain
// columns and constants (`id % 10 = 3`, `a BETWEEN 300 AND 309`, `b + 1`,
// `substr(s, 1 + i % 31, 10)`) computed on unboxed integers, doubles,
// truths and borrowed texts, with no value built, copied or freed per node. It takes only what it can decide
// exactly as the tree walk would: any other node, any value of another kind
// and any failure at all (overflow, division by zero, a type mismatch, an
// unordered comparison) leaves the whole expression to the walk, which then
// gives its own value or its own first error. It evaluates the operands in
// the walk's order and stops where the walk would, so it never reaches a
// part the walk would not.

#include <optional>

#include "sql/evaluator/context.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator::direct {

// Whether the direct road may decide this call (substr over a text and
// integers); every other call is the walk's alone.
bool takes_call(const typed_expr::FunctionCall& call);

// The value of `expr` when the direct road decides it; none to leave it to
// the tree walk.
std::optional<SqlValue> evaluate(const TypedExpr& expr, const EvalContext& ctx);

}  // namespace quivel_sql::evaluator::direct
