#pragma once

// The string functions and the regexp functions, behind one dispatcher by
// name. Text is read by characters (Unicode scalar values of the UTF-8
// text, an invalid byte counting as one), except where a function says
// bytes. Arguments are examined one at a time in each function's own order,
// so a count of the wrong kind fails before the text is read; apart from
// concat and concat_ws, any NULL argument makes the result NULL before any
// is examined.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "sql/evaluator/registry.h"

namespace quivel_sql::evaluator::string {

// One entry per name of the dispatcher, each going straight to its function.
std::span<const ScalarBinding> bindings();

// The characters of substr(s, start, count) (all from `start` on without a
// count), a view into `s`: the function's one rule, which the evaluator's
// direct road follows too.
std::string_view substring(std::string_view s, std::int64_t start, std::optional<std::int64_t> count);

// The function `name` over the evaluated arguments; a name of no string or
// regexp function is refused as an unsupported function.
ExecutorResult<SqlValue> eval_named(std::string_view name, std::span<SqlValue> values);

}  // namespace quivel_sql::evaluator::string
