#pragma once

// The kernels of the DataFrame `str` functions that take a regular
// expression, in the engine's dialect (core/regex.h): unanchored,
// leftmost-first. Each compiles its pattern once per call, before any row,
// so a bad pattern fails even over a column of nulls; the failure is
// InvalidParameter naming the function ("str.contains", "str.replace",
// "str.extract") with the compiler's reason. A null row stays null.

#include <cstddef>
#include <string_view>

#include "core/dataframe/columns.h"
#include "core/error.h"
#include "core/regex.h"

namespace quivel_core::dataframe {

// `pattern` with the engine's default settings, failing under `operation`.
Result<regex::Compiled> compile_regex(std::string_view operation, std::string_view pattern);

// Whether `pattern` matches anywhere in each text.
Result<Booleans> str_contains(TextsIn texts, std::string_view pattern);

// Every non-overlapping match, left to right, replaced by `replacement`
// with its $n, ${n}, $name, ${name} and $$ expanded.
Result<Texts> str_replace(TextsIn texts, std::string_view pattern, std::string_view replacement);

// The text of group `capture_group` (0: the whole match) in the first
// match; null when nothing matches, the group took no part, or the pattern
// has no such group.
Result<Texts> str_extract(TextsIn texts, std::string_view pattern, std::size_t capture_group);

}  // namespace quivel_core::dataframe
