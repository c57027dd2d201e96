#pragma once

// The check every syntax-tree document passes before any reader runs: one
// complete value, no bytes after it, the reserved marker nowhere, and
// bounds on size, values and nesting. The readers rely on it: their
// recursion is bounded by its nesting limit, and no declared count can
// exceed what the bytes hold.
//
// The bounds admit every document the parser library writes for a
// statement within the 1 MiB text limit. Its densest forms ("1+1+1...",
// long select and ORDER BY lists of one-character items) take about 96
// document bytes and 24 values a byte of text, and a chain of 1,000
// operators takes two levels an operator: about 2,010 levels in a plain
// statement and 2,780 inside the 127 nested subqueries the library allows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quivel_core::msgpack {

inline constexpr std::size_t kScanMaxBytes = std::size_t{128} << 20;
inline constexpr std::size_t kScanMaxDepth = 3072;
inline constexpr std::size_t kScanMaxValues = std::size_t{32} << 20;
inline constexpr std::size_t kScanMaxArray = kScanMaxValues;
inline constexpr std::size_t kScanMaxMapPairs = kScanMaxValues / 2;

enum class ScanFailure : std::uint8_t {
  PayloadTooLarge,  // longer than kScanMaxBytes
  NestingTooDeep,   // a value deeper than kScanMaxDepth (the top value is level 1)
  CollectionLimit,  // more than kScanMaxValues values, or a container announcing too many
  Truncated,        // the bytes end inside a value
  ReservedMarker,   // the marker 0xc1
  TrailingBytes,    // bytes after the top value
};

// Walks the document once, allocating nothing; nullopt when it passes.
std::optional<ScanFailure> prescan(std::string_view document);

}  // namespace quivel_core::msgpack
