#pragma once

// The kind of a join, one byte in plans.

#include <cstdint>

namespace quivel_dataframe {

enum class JoinKind : std::uint8_t {
  Inner = 0,
  Left = 1,
  Right = 2,
  Full = 3,
  Semi = 4,
  Anti = 5,
};

}  // namespace quivel_dataframe
