#pragma once

// Unicode text operations the SQL layer needs on UTF-8 strings: white
// space and lower-casing by the Unicode character database, not ASCII.
// Bytes that are not valid UTF-8 are kept as they are.

#include <string>
#include <string_view>

namespace quivel_core::unicode {

// The White_Space property.
bool is_white_space(char32_t c);

// `text` without leading and trailing White_Space characters; a view into
// `text`.
std::string_view trim_white_space(std::string_view text);

// Full lower-case mappings (one character may become several), with the
// final form of capital sigma at the end of a word, as Python's
// str.lower() does. An invalid byte counts as a non-letter there.
// Tables: core/unicode_lower_table.inc, from scripts/gen-unicode-lower.
std::string to_lower(std::string_view text);

}  // namespace quivel_core::unicode
