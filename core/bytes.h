#pragma once

// Byte-string helpers shared by every key layout. Keys and values are
// byte strings held in std::string and ordered bytewise (unsigned).

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The first eight bytes at `p` as a big-endian number: two such words
// order as their bytes do.
inline std::uint64_t load_be64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return __builtin_bswap64(word);
}

// The bytewise order of `a` and `b`, as std::string_view::compare gives it
// but eight bytes a step and without a call: the keys of one table or
// index share their first bytes, and a search of a large map compares a
// key with some twenty others.
[[gnu::always_inline]] inline int compare_bytes(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n < 8) {
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  } else {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const std::uint64_t x = load_be64(a.data() + i);
      const std::uint64_t y = load_be64(b.data() + i);
      if (x != y) return x < y ? -1 : 1;
    }
    // The last bytes as the word that ends with them: the bytes it shares
    // with the words before are equal.
    if (i < n) {
      const std::uint64_t x = load_be64(a.data() + n - 8);
      const std::uint64_t y = load_be64(b.data() + n - 8);
      if (x != y) return x < y ? -1 : 1;
    }
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace quivel_core
