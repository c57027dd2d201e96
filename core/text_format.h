#pragma once

// Text forms shared by the value renderings of every layer: quoted strings
// of the debug texts and the three float notations, all over one
// shortest-digits core.

#include <string>
#include <string_view>

namespace quivel_core {

// `s` in double quotes: '"' and '\' take a backslash; line feed, carriage
// return, tab and NUL become \n \r \t \0; other control and non-printable
// characters become \u{hex} (lower case, no leading zeros); the rest is kept.
std::string debug_quote(std::string_view s);
void append_debug_quoted(std::string_view s, std::string& out);

// The debug notation: the shortest text that reads back at the float's own
// width (`single` for 32-bit floats); exponent form with a lower-case "e"
// and no "+" when |x| >= 1e16 or 0 < |x| < 1e-4 (1e16, 1.5e-5); otherwise
// plain with at least one fractional digit (1.0, 0.25); NaN, inf, -inf, -0.0.
std::string format_float_debug(double value, bool single = false);

// The JSON notation: the shortest text that reads back at the float's own
// width; plain when 1e-5 <= |x| < 1e16 (integral values end in ".0"),
// otherwise exponent form with its sign always written (1e+16, 1.5e-6,
// 5e-324); zero is 0.0 and negative zero -0.0. Only finite values.
std::string format_float_json(double value, bool single = false);

// The plain notation: the shortest text that reads back at the float's own
// width, always positional and without a fractional part when integral
// (1, 0.1, 1e20 as twenty-one digits, -0); NaN, inf, -inf.
std::string format_float_plain(double value, bool single = false);
// The same digits of a finite double appended to `out`, with ".0" where
// they have no point (1.0, 0.1, -0.0): a parameter's literal is written
// this way once per row.
void append_float_positional(double value, std::string& out);
// How many bytes append_float_positional appends for `value`, found from
// its digits without writing them.
std::size_t float_positional_size(double value);

}  // namespace quivel_core
