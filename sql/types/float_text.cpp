#include "sql/types/float_text.h"

#include <charconv>
#include <cmath>

#include "core/internal_fault.h"

namespace quivel_sql {

std::string float_cast_text(double value, bool single) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Positional shortest digits: up to 39 integer digits for a float and
  // 309 for a double, a sign, a point and the fraction.
  char buf[400];
  const auto [end, ec] = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(value), std::chars_format::fixed)
                                : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) quivel_core::internal_fault("a float's text does not fit its buffer");
  return std::string(buf, end);
}

}  // namespace quivel_sql
