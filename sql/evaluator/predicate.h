#pragma once

// Predicates over rows of values: row comparison, row IN, row BETWEEN and
// row IS [NOT] DISTINCT FROM. The type checker lowers each to an internal
// call whose name carries the row width; the function-call step decodes it
// and hands the evaluated arguments here, rows laid end to end.

#include <cstdint>
#include <span>
#include <string_view>

#include "sql/ast/expr.h"
#include "sql/types/executor_error.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator::predicate {

// `values` holds the left row then the right row, `width` values each; `op`
// is a comparison. = and <> are FALSE or TRUE at the first pair that
// differs, even past a NULL pair; the orderings are lexicographic and NULL
// at the first pair whose equality is unknown.
ExecutorResult<SqlValue> compare_rows(std::span<const SqlValue> values, std::uint64_t width, ast::BinaryOp op);

// The left row, then one or more list rows.
ExecutorResult<SqlValue> evaluate_in(std::span<const SqlValue> values, std::uint64_t width, bool negated);

// The tested row, the low row and the high row.
ExecutorResult<SqlValue> evaluate_between(std::span<const SqlValue> values, std::uint64_t width, bool negated);

// The left row then the right row; always TRUE or FALSE, NULLs being the
// same as each other.
ExecutorResult<SqlValue> evaluate_distinct(std::span<const SqlValue> values, std::uint64_t width,
                                           bool not_distinct);

// The flag of an internal row function: "1" true, "0" false; anything
// else is the malformed error of `name`, the whole internal name.
ExecutorResult<bool> parse_flag(std::string_view flag, std::string_view name);
ExecutorError malformed(std::string_view name);

// A predicate result that is neither Boolean nor NULL.
ExecutorError non_boolean(const SqlValue& value);

}  // namespace quivel_sql::evaluator::predicate
