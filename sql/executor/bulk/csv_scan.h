#pragma once

// The search both CSV scanners make for where a plain field ends.

#include <bit>
#include <cstdint>
#include <cstring>

namespace quivel_sql::bulk {

// The first comma or line-break byte in [p, limit), or `limit`; eight bytes
// at a time, never reading past `limit`.
inline const char* field_end_within(const char* p, const char* limit) {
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
      const std::uint64_t hits = equal_to(word, ',') | equal_to(word, '\n') | equal_to(word, '\r');
      if (hits != 0) return p + (std::countr_zero(hits) >> 3);
      p += 8;
    }
  }
  while (p < limit && *p != ',' && *p != '\n' && *p != '\r') ++p;
  return p;
}

}  // namespace quivel_sql::bulk
