#pragma once

// The SQL side of regular expressions: the regexp functions' flags, limits
// and per-statement cache over the engine's one dialect (core/regex.h),
// which the pattern predicates translate their patterns into and the
// regexp functions take as written.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/regex.h"
#include "sql/types/executor_error.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator::string {

using RegexOptions = quivel_core::regex::Options;
using CompiledRegex = quivel_core::regex::Compiled;

inline constexpr std::int64_t kRegexMemoryLimit = quivel_core::regex::kMemoryLimit;

// The regexp functions' limits.
inline constexpr std::size_t kMaxRegexInputBytes = 1'048'576;
inline constexpr std::size_t kMaxRegexPatternBytes = 4'096;

// Compiles `expression`; a failure is InvalidRegex naming `shown`, the text
// as the user wrote it, with the compiler's reason.
ExecutorResult<CompiledRegex> compile_expression(std::string_view expression, RegexOptions options,
                                                 std::string_view shown);

// Expressions compiled once per statement: while a statement is open on
// this thread, what was kept under a key is found again until the statement
// ends. `key` must carry everything the compiled form depends on. Outside a
// statement nothing is kept, so every evaluation compiles anew.
const CompiledRegex* find_statement_regex(std::string_view key);
void keep_statement_regex(std::string_view key, CompiledRegex regex);

// Refuses an input longer than the regexp functions take: InvalidRegex
// naming `pattern`, "input exceeds 1 MiB".
ExecutorResult<void> validate_regex_input(std::size_t input_length, std::string_view pattern);

// The flags ('i', 'm', 's', each at most once) checked, then the pattern's
// length, then the pattern compiled (once per statement).
ExecutorResult<CompiledRegex> compile_regex(std::string_view pattern, std::string_view flags);

// Whether `pattern` matches anywhere in `s`, and the text of its leftmost
// match (NULL when none). The input limit comes first.
ExecutorResult<SqlValue> regexp_like(std::string_view s, std::string_view pattern, std::string_view flags);
ExecutorResult<SqlValue> regexp_match(std::string_view s, std::string_view pattern, std::string_view flags);

// quivel_core::regex::replace_all, whose result longer than `max_bytes`
// fails as the regexp_replace result that is too long.
ExecutorResult<std::string> replace_matches(const re2::RE2& regex, std::string_view s, std::string_view replacement,
                                            std::size_t max_bytes);

}  // namespace quivel_sql::evaluator::string
