#pragma once

// The engine's one regular-expression dialect: Perl syntax whose \d, \w and
// \s (and their negations) are Unicode classes, groups named as (?<name>…)
// or (?P<name>…), no back-references or look-around, leftmost-first
// matching in time linear in the input. RE2 compiles it. The SQL pattern
// predicates and regexp functions and the DataFrame string kernels all
// compile through here, so that a pattern means the same everywhere.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace re2 {
class RE2;
}

namespace quivel_core::regex {

struct Options {
  bool case_insensitive = false;
  // ^ and $ also match at the starts and ends of lines.
  bool multi_line = false;
  // "." also matches a line feed.
  bool dot_matches_new_line = false;
};

// Immutable once compiled and safe to match from any number of threads.
using Compiled = std::shared_ptr<const re2::RE2>;

// The memory one compiled expression may use, its match caches included; an
// expression that needs more fails "Compiled regex exceeds size limit of {}
// bytes." with this number.
inline constexpr std::int64_t kMemoryLimit = 10 * (1 << 20);

// Compiles `expression` in the dialect. A failure is InvalidParameter
// carrying `parameter` and the compiler's reason; `written` is the text as
// the user wrote it, so that a fragment the reason quotes from a rewriting
// of it (and not from that text) is left out.
Result<Compiled> compile(std::string_view expression, Options options, std::string_view parameter,
                         std::string_view written);

// `s` with every match of `regex` replaced by `replacement`, its group
// references ($1, ${1}, $name, ${name}) expanded and "$$" read as "$"; a
// reference to a group that does not exist or did not take part inserts
// nothing, and a "$" that starts no reference is itself. An empty match
// right after the previous match is passed over, and after an empty match
// the search moves on by one character. A result longer than `max_bytes`
// fails MemoryLimitExceeded before it is built past that.
Result<std::string> replace_all(const re2::RE2& regex, std::string_view s, std::string_view replacement,
                                std::size_t max_bytes);

}  // namespace quivel_core::regex
