#pragma once

// Unsigned integers written as option and position texts write them: an
// optional "+" and decimal digits, nothing else, within 64 bits. Stricter
// than a cast from TEXT, which would also take spaces and a sign.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quivel_sql {

// None for an empty text, any other character, or a value above 2^64 - 1.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace quivel_sql
