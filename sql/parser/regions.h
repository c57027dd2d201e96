#pragma once

// The stretches of SQL text inside which nothing is syntax: quoted text and
// comments. The top-level splitter, the bridge's case folding and parameter
// binding must agree on them byte for byte, so they all ask this one unit.
//
// Single- and double-quoted text runs to the matching quote; a doubled quote
// inside it is an escaped quote. A line comment runs from `--` up to the next
// line feed, which is not part of it. A block comment runs from `/*` through
// the first `*/` after it (they do not nest). Any of these left open runs to
// the end of the text. Backslash escapes and dollar quoting are not SQL here.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quivel_sql::parser_bridge {

// Where the quoted text or comment that starts at `pos` ends (just behind
// its last byte), or nullopt when none starts there.
std::optional<std::size_t> region_end(std::string_view text, std::size_t pos);

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a region can start with this byte; the cheap test before region_end.
constexpr bool may_start_region(char c) { return c == '\'' || c == '"' || c == '-' || c == '/'; }

// Walks the text once, in order: `code(start, end)` for each stretch of
// syntax, `region(start, end)` for each quoted text or comment between them.
template <class Code, class Region>
void for_each_stretch(std::string_view text, Code&& code, Region&& region) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!may_start_region(text[i])) continue;
    const std::optional<std::size_t> end = region_end(text, i);
    if (!end) continue;
    if (from < i) code(from, i);
    region(i, *end);
    from = *end;
    i = *end - 1;
  }
  if (from < text.size()) code(from, text.size());
}

}  // namespace quivel_sql::parser_bridge
