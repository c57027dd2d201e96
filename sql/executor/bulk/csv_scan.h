#pragma once

// The searches both CSV scanners make through plain text.

#include <bit>
#include <cstdint>
#include <cstring>

namespace quivel_sql::bulk {

// The first of the bytes `a`, `b` and `c` in [p, limit), or `limit`; eight
// bytes at a time, never reading past `limit`.
inline const char* first_of_within(const char* p, const char* limit, unsigned char a, unsigned char b,
                                   unsigned char c) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  // The high bit of each byte equal to `byte`; bits above the first match
  // may be set spuriously, the lowest one is exact.
  const auto equal_to = [](std::uint64_t word, unsigned char byte) {
    const std::uint64_t x = word ^ (kOnes * byte);
    return (x - kOnes) & ~x & kHighBits;
  };
  if constexpr (std::endian::native == std::endian::little) {
    while (limit - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      const std::uint64_t hits = equal_to(word, a) | equal_to(word, b) | equal_to(word, c);
      if (hits != 0) return p + (std::countr_zero(hits) >> 3);
      p += 8;
    }
  }
  while (p < limit && static_cast<unsigned char>(*p) != a && static_cast<unsigned char>(*p) != b &&
         static_cast<unsigned char>(*p) != c) {
    ++p;
  }
  return p;
}

// The first comma or line-break byte in [p, limit), or `limit`.
inline const char* field_end_within(const char* p, const char* limit) {
  return first_of_within(p, limit, ',', '\n', '\r');
}

// The first quote or line-break byte in [p, limit), or `limit`: within a
// record's plain fields, only a line break or a quote that opens a field
// can change how the bytes after it read.
inline const char* quote_or_line_end_within(const char* p, const char* limit) {
  return first_of_within(p, limit, '"', '\n', '\r');
}

}  // namespace quivel_sql::bulk
