#pragma once

// Byte-string helpers shared by every key layout. Keys and values are
// byte strings held in std::string and ordered bytewise (unsigned).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quivel_core {

// The smallest key above every key that starts with `prefix`: the prefix
// without its trailing 0xFF bytes, its last byte raised by one. None for an
// empty prefix or one of 0xFF bytes only: such a scan has no upper bound.
std::optional<std::string> prefix_successor(std::string_view prefix);

// Little-endian numbers at a position the caller has checked to be in range.
inline std::uint64_t load_le(std::string_view b, std::size_t pos, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(b[pos + static_cast<std::size_t>(i)]);
  return v;
}
inline std::uint16_t load_u16(std::string_view b, std::size_t pos) { return static_cast<std::uint16_t>(load_le(b, pos, 2)); }
inline std::uint32_t load_u32(std::string_view b, std::size_t pos) { return static_cast<std::uint32_t>(load_le(b, pos, 4)); }
inline std::uint64_t load_u64(std::string_view b, std::size_t pos) { return load_le(b, pos, 8); }

inline bool starts_with(std::string_view key, std::string_view prefix) { return key.starts_with(prefix); }

}  // namespace quivel_core
