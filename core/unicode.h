#pragma once

// Unicode text operations the SQL layer needs on UTF-8 strings: white
// space and lower-casing by the Unicode character database, not ASCII.
// Bytes that are not valid UTF-8 are kept as they are.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quivel_core::unicode {

// The White_Space property.
bool is_white_space(char32_t c);

// The Alphabetic property, from ICU's character data.
bool is_alphabetic(char32_t c);

// General category N: Nd, Nl or No (superscripts and fractions count),
// from ICU's character data.
bool is_number(char32_t c);

// `text` without leading and trailing White_Space characters; a view into
// `text`.
std::string_view trim_white_space(std::string_view text);

// Bytes of the White_Space character at the front of `text`; 0 when the
// text is empty or starts with anything else. Only a whole, valid
// sequence counts: an overlong or truncated encoding of a space is none.
std::size_t white_space_length(std::string_view text);

// Bytes of the character at the front of `text` (1 for a byte that starts
// no valid sequence); 0 when the text is empty.
std::size_t character_length(std::string_view text);

// One unit of UTF-8 text: a scalar value and its bytes, or a byte that
// starts no valid sequence (`valid` false, `code_point` that byte, `size`
// 1), so that every byte of any text belongs to exactly one unit.
struct Character {
  char32_t code_point;
  std::uint8_t size;
  bool valid;
};

// The unit starting at byte `at`, which must be inside `text`.
Character decode_character(std::string_view text, std::size_t at);

// `c` (a scalar value) in UTF-8.
void append_utf8(std::string& out, char32_t c);

// Full lower-case mappings (one character may become several), with the
// final form of capital sigma at the end of a word, as Python's
// str.lower() does. An invalid byte counts as a non-letter there.
// Tables: core/unicode_lower_table.inc, from scripts/gen-unicode-lower.
std::string to_lower(std::string_view text);

// Full upper-case mappings of the root locale (one character may become
// several: ß is SS). Invalid bytes are kept.
std::string to_upper(std::string_view text);

}  // namespace quivel_core::unicode
