/*
 * Evaluates a unary operator on an operand that is already computed, choosing the branch by
 * operator and then by the operand's kind. The result keeps the operand's kind, and a kind the
 * operator does not take gives a mismatch error naming what was expected. Minus has its own helper
 * because the integer and decimal cases can overflow.
 */
#include "sql/evaluator/unary_op.h"

#include "core/internal_fault.h"
#include "sql/evaluator/evaluator.h"

namespace quivel_sql::evaluator::unary_op {

namespace {

using V = SqlValue;

// Subtracts from zero with an overflow check, since plain negation of the smallest value is
// undefined in C++. 5 gives -5, but -2147483648 as a 32-bit value has no positive counterpart and
// fails.
template <class I>
ExecutorResult<I> negate(I v) {
  I out;
  if (__builtin_sub_overflow(I{0}, v, &out)) return fail(EvaluationError::IntegerOverflow{});
  return out;
}

ExecutorResult<SqlValue> minus(SqlValue operand) {
  switch (operand.kind()) {
    case V::Kind::Null: return operand;
    case V::Kind::Integer: {
      auto r = negate(operand.get_if<V::Integer>()->value);
      if (!r) return std::unexpected(std::move(r).error());
      return SqlValue::integer(*r);
    }
    case V::Kind::BigInt: {
      auto r = negate(operand.get_if<V::BigInt>()->value);
      if (!r) return std::unexpected(std::move(r).error());
      return SqlValue::bigint(*r);
    }
    case V::Kind::Float: return SqlValue::float32(-operand.get_if<V::Float>()->value);
    case V::Kind::Double: return SqlValue::float64(-operand.get_if<V::Double>()->value);
    case V::Kind::Decimal: {
      // Negating the coefficient is enough, as the scale holds no sign: 1250 at scale 2 becomes
      // -1250 at scale 2.
      const auto& d = *operand.get_if<V::Decimal>();
      auto r = negate(d.coefficient);
      if (!r) return std::unexpected(std::move(r).error());
      return SqlValue(DecimalValue{*r, d.scale});
    }
    default: return value_mismatch("Numeric", operand);
  }
}

}  // namespace

ExecutorResult<SqlValue> eval_unary(ast::UnaryOp op, SqlValue operand) {
  switch (op) {
    case ast::UnaryOp::Not:
      // NULL must return before the kind test, which would otherwise report it as a mismatch.
      if (operand.is_null()) return operand;
      if (const auto* b = operand.get_if<V::Boolean>()) return SqlValue::boolean(!b->value);
      return value_mismatch("Boolean", operand);
    case ast::UnaryOp::Minus:
      return minus(std::move(operand));
    case ast::UnaryOp::BitNot:
      if (operand.is_null()) return operand;
      // Flips every bit, so 5 becomes -6; unlike minus, this cannot overflow.
      if (const auto* i = operand.get_if<V::Integer>()) return SqlValue::integer(~i->value);
      if (const auto* b = operand.get_if<V::BigInt>()) return SqlValue::bigint(~b->value);
      return value_mismatch("Integer/BigInt", operand);
  }
  quivel_core::internal_fault("unary operator out of range");
}

}  // namespace quivel_sql::evaluator::unary_op
