#pragma once

// The IEEE 754 total order of doubles as an unsigned key: negative NaNs,
// -inf ... -0.0, +0.0 ... +inf, positive NaNs. Keys compare as the doubles
// rank, so NaN and the signed zeros have fixed places.

#include <bit>
#include <cstdint>

namespace quivel_core {

inline std::uint64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::uint64_t>(x);
  return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
}

}  // namespace quivel_core
