#pragma once

// NOT, unary minus and bitwise NOT over one evaluated operand.

#include "sql/ast/expr.h"
#include "sql/types/executor_error.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator::unary_op {

// NULL gives NULL; negating the smallest Integer, BigInt or Decimal
// overflows; a float's sign bit is flipped, so -0.0 and NaN negate too.
ExecutorResult<SqlValue> eval_unary(ast::UnaryOp op, SqlValue operand);

}  // namespace quivel_sql::evaluator::unary_op
