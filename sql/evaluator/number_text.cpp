#include "sql/evaluator/number_text.h"

#include <charconv>
#include <limits>

#include "parser/ascii.h"

namespace quivel_sql::evaluator {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Removes one leading sign; true when it was "-".
bool take_sign(std::string_view& text) {
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return false;
  const bool negative = text.front() == '-';
  text.remove_prefix(1);
  return negative;
}

}  // namespace

std::optional<std::int64_t> int64_text(std::string_view text) {
  const bool negative = take_sign(text);
  if (text.empty()) return std::nullopt;
  // Up to 18 digits cannot overflow: the short texts of literals and keys
  // skip the per-digit range check.
  if (text.size() <= 18) {
    std::int64_t value = 0;
    for (const char c : text) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
  }
  // Accumulated negatively, so that the 64-bit minimum is reachable.
  std::int64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const int digit = c - '0';
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<double> double_text(std::string_view text, FloatWords words) {
  const bool negative = take_sign(text);
  if (words == FloatWords::Accepted) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (quivel_parser::equals_ignoring_case(text, "inf") || quivel_parser::equals_ignoring_case(text, "infinity")) {
      return negative ? -kInf : kInf;
    }
    if (quivel_parser::equals_ignoring_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  }
  // The shape is checked first; the decimal exponent of the first
  // significant digit (`lead`) tells an overflow from an underflow when
  // the value is out of range.
  std::size_t i = 0;
  std::size_t mantissa_digits = 0;
  std::optional<std::int64_t> lead;
  std::int64_t integer_digits = 0;
  while (i < text.size() && is_digit(text[i])) {
    if (!lead && text[i] != '0') lead = integer_digits;
    ++integer_digits, ++mantissa_digits, ++i;
  }
  if (lead) lead = integer_digits - 1 - *lead;
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::int64_t position = 0;
    while (i < text.size() && is_digit(text[i])) {
      ++position;
      if (!lead && text[i] != '0') lead = -position;
      ++mantissa_digits, ++i;
    }
  }
  if (mantissa_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponent_negative = text[i++] == '-';
    const std::size_t start = i;
    // Saturated: any exponent this large is out of range either way.
    while (i < text.size() && is_digit(text[i])) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (exponent_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = lead && *lead + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace quivel_sql::evaluator
