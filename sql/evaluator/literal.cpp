#include "sql/evaluator/literal.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/variant_util.h"
#include "sql/ast/debug.h"
#include "sql/evaluator/number_text.h"
#include "sql/evaluator/temporal_text.h"

namespace quivel_sql::evaluator::literal {

namespace {

using RT = ResolvedType;

std::unexpected<ExecutorError> mismatch(std::string expected, std::string got) {
  return std::unexpected(
      ExecutorError::evaluation(EvaluationError::TypeMismatch{std::move(expected), std::move(got)}));
}

// A literal the parser wrote as digits, read as `type` (Integer, BigInt,
// Float or Double); the got text of a refusal is the literal text itself.
ExecutorResult<SqlValue> number(const std::string& text, const RT& type) {
  if (type.is<RT::Integer>()) {
    const auto v = int64_text(text);
    if (v && *v >= std::numeric_limits<std::int32_t>::min() && *v <= std::numeric_limits<std::int32_t>::max()) {
      return SqlValue::integer(static_cast<std::int32_t>(*v));
    }
    return mismatch("Integer", text);
  }
  if (type.is<RT::BigInt>()) {
    if (const auto v = int64_text(text)) return SqlValue::bigint(*v);
    return mismatch("BigInt", text);
  }
  // A value beyond the type's range would read as an infinity, which no
  // literal text spells: it is refused like text that does not parse.
  if (type.is<RT::Double>()) {
    const auto v = double_text(text, FloatWords::Refused);
    if (v && std::isfinite(*v)) return SqlValue::float64(*v);
    return mismatch("Double", text);
  }
  // Float: read as a double, then rounded once to single precision.
  const auto v = double_text(text, FloatWords::Refused);
  const float f = v ? static_cast<float>(*v) : 0.0f;
  if (v && std::isfinite(f)) return SqlValue::float32(f);
  return mismatch("Float", text);
}

}  // namespace

ExecutorResult<SqlValue> evaluate_literal(const ast::Literal& literal, const ResolvedType& type) {
  if (std::holds_alternative<ast::literal::Null>(literal)) return SqlValue{};
  if (const auto* n = std::get_if<ast::literal::Number>(&literal)) {
    if (type.is_any_of<RT::Integer, RT::BigInt, RT::Float, RT::Double>()) return number(n->value, type);
  } else if (const auto* s = std::get_if<ast::literal::String>(&literal)) {
    if (type.is<RT::Text>()) return SqlValue::text(s->value);
  } else if (const auto* b = std::get_if<ast::literal::Boolean>(&literal)) {
    if (type.is<RT::Boolean>()) return SqlValue::boolean(b->value);
  } else if (const auto* i = std::get_if<ast::literal::Interval>(&literal)) {
    if (type.is<RT::Interval>()) {
      auto parsed = parse_interval(i->value);
      if (!parsed) return std::unexpected(std::move(parsed).error());
      return SqlValue(*parsed);
    }
  }
  return mismatch(type.to_string(), ast::debug_string(literal));
}

std::optional<SqlValue> plain_literal_value(const params::PlainParam& param, const ResolvedType& type) {
  return std::visit(
      quivel_core::Overloaded{
          [&](std::monostate) -> std::optional<SqlValue> {
            if (type.is<RT::Null>()) return SqlValue{};
            return std::nullopt;
          },
          [&](bool value) -> std::optional<SqlValue> {
            if (type.is<RT::Boolean>()) return SqlValue::boolean(value);
            return std::nullopt;
          },
          // A negative number renders as a minus ahead of its literal. The
          // digits of a number up to the largest INTEGER make an Integer.
          [&](std::int64_t value) -> std::optional<SqlValue> {
            if (value < 0) return std::nullopt;
            const bool integer = value <= std::numeric_limits<std::int32_t>::max();
            if (integer && type.is<RT::Integer>()) return SqlValue::integer(static_cast<std::int32_t>(value));
            if (!integer && type.is<RT::BigInt>()) return SqlValue::bigint(value);
            return std::nullopt;
          },
          // A float's literal text always holds a point or an exponent, and
          // its shortest digits read back as the same double.
          [&](double value) -> std::optional<SqlValue> {
            if (std::signbit(value) || !std::isfinite(value) || !type.is<RT::Double>()) return std::nullopt;
            return SqlValue::float64(value);
          },
          [&](const std::string& text) -> std::optional<SqlValue> {
            if (type.is<RT::Text>()) return SqlValue::text(text);
            return std::nullopt;
          },
      },
      param);
}

std::optional<SqlValue> plain_negated_value(const params::PlainParam& param, const ResolvedType& type) {
  if (const auto* integer = std::get_if<std::int64_t>(&param)) {
    if (*integer >= 0 || *integer == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    auto magnitude = plain_literal_value(params::PlainParam(-*integer), type);
    if (!magnitude) return std::nullopt;
    if (const auto* narrow = magnitude->get_if<SqlValue::Integer>()) return SqlValue::integer(-narrow->value);
    return SqlValue::bigint(*integer);
  }
  if (const auto* real = std::get_if<double>(&param)) {
    if (!std::signbit(*real) || !std::isfinite(*real) || !type.is<RT::Double>()) return std::nullopt;
    return SqlValue::float64(*real);
  }
  return std::nullopt;
}

}  // namespace quivel_sql::evaluator::literal
