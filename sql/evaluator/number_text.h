#pragma once

// The one reader of number text for the evaluator: CAST from TEXT, number
// literals and interval text all take the same forms. By hand because
// std::from_chars refuses a leading "+" and accepts "nan(...)" and
// hexadecimal forms, none of which SQL text may use.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quivel_sql::evaluator {

// An optional single "+" or "-" and one or more ASCII digits, nothing
// else, within 64 bits.
std::optional<std::int64_t> int64_text(std::string_view text);

// Whether the words inf, infinity and nan (any case, optional sign) count
// as numbers.
enum class FloatWords { Refused, Accepted };

// A decimal floating-point literal: an optional single sign, digits with an
// optional point and fraction (at least one digit in all), an optional
// exponent "e" or "E" with an optional sign. Rounded to the nearest double;
// a magnitude too large reads as an infinity and one too small as zero,
// which the callers judge.
std::optional<double> double_text(std::string_view text, FloatWords words);

}  // namespace quivel_sql::evaluator
