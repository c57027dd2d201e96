#pragma once

// Decoding MessagePack bytes into buffered nodes, and skipping values
// without building them. Both work on any bytes: truncation, the reserved
// marker and nesting beyond kMaxDepth are errors, never faults, and
// neither walks the tree on the native stack.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/msgpack/node.h"

namespace quivel_core::msgpack {

enum class Error : std::uint8_t {
  Truncated,       // the bytes end inside a value
  ReservedMarker,  // the marker 0xc1, which no form uses
  TooDeep,         // arrays and maps nested more than kMaxDepth levels
};

std::string_view error_message(Error e);

template <class T>
using Result = std::expected<T, Error>;

// Arrays and maps open at once while decoding; one more is TooDeep. The
// documents read have passed a pre-scan allowing as much (3,072 levels, the
// top value's included), so this only bounds the work on bytes that have not.
inline constexpr std::size_t kMaxDepth = 3072;

// Elements or pairs reserved ahead for a declared count; beyond it the
// containers grow as the elements actually arrive, so a forged count costs
// nothing until its elements exist.
inline constexpr std::size_t kMaxReserve = 16384;

// One value from `pos`; on success `pos` is just behind it, on an error it
// is left unchanged.
Result<Node> decode(std::string_view bytes, std::size_t& pos);

// Steps over one whole value, nested values included, building nothing and
// checking no str for UTF-8. No depth limit applies: it counts the values
// still owed instead of keeping a stack. `pos` as for decode().
Result<void> skip_value(std::string_view bytes, std::size_t& pos);
// The same for `count` values in a row, such as the elements of an array
// whose header has been read.
Result<void> skip_values(std::string_view bytes, std::size_t& pos, std::uint64_t count);

}  // namespace quivel_core::msgpack
