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

// Whether a region can start with this byte; the cheap test before region_end.
constexpr bool may_start_region(char c) { return c == '\'' || c == '"' || c == '-' || c == '/'; }

}  // namespace quivel_sql::parser_bridge
