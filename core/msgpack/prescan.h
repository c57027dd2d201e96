#pragma once

// The check every syntax-tree document passes before any reader runs: one
// complete value, no bytes after it, the reserved marker nowhere, at most
// 128 levels of nesting and 65,536 values in all. The readers rely on it:
// their recursion is bounded by its nesting limit, and no declared count
// can exceed what the bytes hold.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quivel_core::msgpack {

inline constexpr std::size_t kScanMaxBytes = 1048576;
inline constexpr std::size_t kScanMaxDepth = 128;
inline constexpr std::size_t kScanMaxValues = 65536;
inline constexpr std::size_t kScanMaxArray = 65536;
inline constexpr std::size_t kScanMaxMapPairs = 32768;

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
