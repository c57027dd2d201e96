#pragma once

// The operands of one typed expression, for the planner's walks that
// check or rewrite a typed tree. A walk decides what to do at the nodes
// it cares about (column references, calls) and hands every other node
// here to be descended into, so that a kind added to typed expressions
// is entered by every walk or by none.

#include <absl/functional/function_ref.h>

#include <expected>

#include "sql/types/planner_error.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::planner {

using OperandResult = PlannerResult<void>;

// Calls `visit` on each operand of `expr` in source order and stops at its
// first error. A call's operands are its arguments, FILTER, argument ORDER
// BY keys, then its window's PARTITION BY and ORDER BY keys. Of IN
// (subquery) and a quantified comparison only the tested expression is an
// operand: a subquery is a query block of its own and is never entered.
// Literals, column references and the other subquery kinds have none.
OperandResult for_each_operand(const TypedExpr& expr, absl::FunctionRef<OperandResult(const TypedExpr&)> visit);
OperandResult for_each_operand(TypedExpr& expr, absl::FunctionRef<OperandResult(TypedExpr&)> visit);

}  // namespace quivel_sql::planner
