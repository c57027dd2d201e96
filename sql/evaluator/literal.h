#pragma once

// The value of a literal, read by the type the checker gave it: number
// literals keep their text until here, so one text can be an INTEGER in one
// place and a DOUBLE in another.

#include <optional>

#include "sql/ast/expr.h"
#include "sql/parser/params.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/value.h"
#include "sql/types/executor_error.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::evaluator::literal {

ExecutorResult<SqlValue> evaluate_literal(const ast::Literal& literal, const ResolvedType& type);

// A literal node's value: the one bound into it as it is, else its literal
// read as `type`.
inline ExecutorResult<SqlValue> evaluate_literal(const typed_expr::Literal& literal, const ResolvedType& type) {
  if (literal.held) return *literal.held;
  return evaluate_literal(literal.value, type);
}

// What the literal of params::render_plain(param) evaluates to, when it
// is a bare literal and `type` is its own type (literal_type), got without
// writing the text or reading it back; none where the text is more than a
// literal (a negative number), or the literal is of another type. A
// literal read as its own type always reads.
std::optional<SqlValue> plain_literal_value(const params::PlainParam& param, const ResolvedType& type);

// What the text of a negative number's param evaluates to, a minus over
// the literal of its magnitude, when `type` is that literal's own type
// (which the minus keeps); none for any other param, and for the least
// BIGINT, whose magnitude is no BIGINT literal.
std::optional<SqlValue> plain_negated_value(const params::PlainParam& param, const ResolvedType& type);

}  // namespace quivel_sql::evaluator::literal
