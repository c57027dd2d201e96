#pragma once

// Regular expressions of the engine's dialect: Perl syntax whose \d, \w and
// \s (and their negations) are Unicode classes, groups named as (?<name>…)
// or (?P<name>…), no back-references or look-around, leftmost-first
// matching in time linear in the input. RE2 compiles them; the pattern
// predicates translate their patterns into this dialect and the regexp
// functions take it as written.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "sql/types/executor_error.h"
#include "sql/storage/value.h"

namespace re2 {
class RE2;
}

namespace quivel_sql::evaluator::string {

struct RegexOptions {
  bool case_insensitive = false;
  // ^ and $ also match at the starts and ends of lines.
  bool multi_line = false;
  // "." also matches a line feed.
  bool dot_matches_new_line = false;
};

// Immutable once compiled and safe to match from any number of threads.
using CompiledRegex = std::shared_ptr<const re2::RE2>;

// The memory one compiled expression may use, its match caches included; an
// expression that needs more fails "Compiled regex exceeds size limit of {}
// bytes." with this number.
inline constexpr std::int64_t kRegexMemoryLimit = 10 * (1 << 20);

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

// `s` with every match of `regex` replaced by `replacement`, its group
// references ($1, ${1}, $name, ${name}) expanded and "$$" read as "$". An
// empty match right after the previous match is passed over, and after an
// empty match the search moves on by one character. A result longer than
// `max_bytes` fails before it is built past that.
ExecutorResult<std::string> replace_matches(const re2::RE2& regex, std::string_view s, std::string_view replacement,
                                            std::size_t max_bytes);

}  // namespace quivel_sql::evaluator::string
