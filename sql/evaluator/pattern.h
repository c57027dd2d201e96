#pragma once

// LIKE, ILIKE, GLOB and SIMILAR TO. Each pattern is translated into a
// regular expression that must match the whole subject, "^(?:" … ")$",
// compiled without multi-line mode and with "." not matching a line feed
// (case-insensitive for ILIKE only). Within a statement a pattern is
// translated and compiled once.

#include <optional>
#include <string_view>

#include "sql/ast/expr.h"
#include "sql/evaluator/context.h"
#include "sql/types/executor_error.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator::pattern {

// The subject, then the pattern; NULL in either gives NULL before the
// escape is evaluated. Both must be Text; the escape, evaluated for every
// kind but used by LIKE and ILIKE only, is a Text of at most one character
// (the empty text meaning none). The match is XORed with `negated`.
ExecutorResult<SqlValue> evaluate_pattern(const TypedExpr& subject, const TypedExpr& pattern, const TypedExpr* escape,
                                          bool negated, ast::PatternMatchKind kind, const EvalContext& ctx);

// "%" is any run of characters and "_" one character, line feeds excepted;
// the character after the escape is literal. Without an escape a backslash
// is an ordinary character.
ExecutorResult<bool> sql_pattern_match(std::string_view subject, std::string_view pattern,
                                       std::optional<char32_t> escape, bool case_insensitive);

// "*" and "?" as wildcards, "[...]" passed on as a set of the regular
// expression syntax ("^" negates); always case-sensitive, no escape.
ExecutorResult<bool> glob_match(std::string_view subject, std::string_view pattern);

// "%" and "_" as in LIKE, a backslash escaping the next character, and the
// regular expression syntax for everything else.
ExecutorResult<bool> similar_to_match(std::string_view subject, std::string_view pattern);

}  // namespace quivel_sql::evaluator::pattern
