/*
 * Checks how strings and floating-point numbers are turned into text: quoted debug strings, and
 * floats in a debug, a JSON and a plain positional style. Tables pin the exact text at the borders
 * where a style changes its notation, at double and at single width. For the plain style,
 * expect_shortest_digits_that_read_back then compares many values with std::to_chars and reads
 * them back with std::from_chars. The last test also checks that float_positional_size predicts
 * the length that append_float_positional writes.
 */
#include "core/text_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quivel_core {
namespace {

using namespace std::string_literals;

TEST(TextFormatTest, DebugQuoteEscapesControlsAndNonPrintables) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"abc 'x' /", R"("abc 'x' /")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"a\0b"s, R"("a\0b")"},
      {"\x01", R"("\u{1}")"},
      {"\x08\x0b\x0c\x1b\x1f", R"("\u{8}\u{b}\u{c}\u{1b}\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xc2\x80\xc2\x85\xc2\x9f", R"("\u{80}\u{85}\u{9f}")"},
      {"\xc2\xad", R"("\u{ad}")"},
      {"\xe2\x80\x8b\xe2\x80\x8f", R"("\u{200b}\u{200f}")"},
      {"\xe2\x80\xa8\xe2\x80\xae", R"("\u{2028}\u{202e}")"},
      {"\xe2\x81\xa0\xe2\x81\xa4", R"("\u{2060}\u{2064}")"},
      {"\xef\xbb\xbf", R"("\u{feff}")"},
      // Neighbours of the non-printable ranges stay as they are.
      {"\xc2\xa0\xc2\xac\xc2\xae\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\x9f",
       "\"\xc2\xa0\xc2\xac\xc2\xae\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\x9f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8 are shown one by one.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x82x", R"("\xe2\x82x")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\x80\xc3\xa9", "\"\\x80\xc3\xa9\""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(debug_quote(in), out);
    std::string appended = "x=";
    // The appending form must keep what the string already holds and add the same text that
    // debug_quote returns.
    append_debug_quoted(in, appended);
    EXPECT_EQ(appended, "x=" + out);
  }
}

TEST(TextFormatTest, DebugFloatsSwitchToExponentOutsideTheirRange) {
  // Positional notation covers magnitudes from 1e-4 up to, but not including, 1e16, and zero.
  // 9999999999999998.0 is the last double below the upper border, since doubles are 2 apart there.
  // Whole numbers in positional form keep a ".0"; those with an exponent do not.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {0.25, "0.25"},
      {100.0, "100.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1234.5678, "1234.5678"},
      {123456789.0, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-1e16, "-1e16"},
      {1.5e16, "1.5e16"},
      {-2.5e20, "-2.5e20"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00009, "9e-5"},
      {1.5e-5, "1.5e-5"},
      {1e-7, "1e-7"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_float_debug(v), text) << text;
}

TEST(TextFormatTest, DebugFloatsOfSingleWidthUseFloatDigits) {
  // The borders must be judged at float width. 1e-4f widened to double is about 0.0000999999975,
  // just under the lower border, yet it has to print as 0.0001 and not with an exponent.
  const std::vector<std::pair<float, std::string>> cases = {
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {-2.5f, "-2.5"},
      {16777216.0f, "16777216.0"},
      {1e-4f, "0.0001"},
      {9e-5f, "9e-5"},
      {1e16f, "1e16"},
      {std::numeric_limits<float>::max(), "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::infinity(), "inf"},
  };
  // The second argument asks for the shortest digits that identify the value as a float, not as a
  // double.
  for (const auto& [v, text] : cases) EXPECT_EQ(format_float_debug(v, true), text) << text;
  // A double is narrowed first, and the same float widened prints all its digits.
  EXPECT_EQ(format_float_debug(0.1, true), "0.1");
  // Without the flag, the widened float is treated as a double and needs 17 significant digits to
  // be told from its neighbours.
  EXPECT_EQ(format_float_debug(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(format_float_debug(std::nan(""), true), "NaN");
}

TEST(TextFormatTest, JsonFloatsArePlainBetweenOneE5AndOneE16) {
  // Differs from the debug style in three ways: positional notation reaches down to 1e-5, a
  // positive exponent carries a plus sign, and NaN and the infinities become null because JSON has
  // no numbers for them. So 1.5e-5 is 0.000015 here, but 9.5e-6 keeps its exponent.
  const std::vector<std::pair<double, std::string>> cases = {
      {3.0, "3.0"},
      {0.5, "0.5"},
      {-123.456, "-123.456"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {-1e16, "-1e+16"},
      {1.25e17, "1.25e+17"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {-1.5e-5, "-0.000015"},
      {9.5e-6, "9.5e-6"},
      {1.5e-6, "1.5e-6"},
      {-1e-7, "-1e-7"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_float_json(v), text) << text;
}

TEST(TextFormatTest, JsonFloatsOfSingleWidthUseFloatDigits) {
  // As in the debug style, the border follows the float: 1e-5f lies slightly below 1e-5 as a
  // double and still prints positionally.
  const std::vector<std::pair<float, std::string>> cases = {
      {0.1f, "0.1"},
      {3.0f, "3.0"},
      {1e-5f, "0.00001"},
      {1e16f, "1e+16"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {-0.0f, "-0.0"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_float_json(v, true), text) << text;
}

TEST(TextFormatTest, PlainFloatsArePositionalWithoutAPointZero) {
  // No magnitude switches to an exponent here, and whole numbers get no ".0". Negative zero keeps
  // its sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e20, "100000000000000000000"},
      {1.5e-7, "0.00000015"},
      {123456.789, "123456.789"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_float_plain(v), text) << text;
  // Single width reads the float's own shortest digits.
  EXPECT_EQ(format_float_plain(0.1f, true), "0.1");
  EXPECT_EQ(format_float_plain(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(format_float_plain(1e10f, true), "10000000000");
}

// The significant digits of a text: no sign, point, exponent, or leading
// and trailing zeros.
std::string significant_digits(std::string_view text) {
  std::string digits;
  // Without an "e", find gives npos and substr takes the whole text. The exponent is cut off first
  // so that its digits are not collected.
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  const auto first = digits.find_first_not_of('0');
  // A text of zeros alone gives "0", so "0" and "0e+00" compare equal. Past this line there is a
  // nonzero digit, which the trimming below relies on.
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  // "0.00000015" and "1.5e-07" both end up as "15". The position of the point is lost, so callers
  // must check the magnitude separately.
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// The plain notation holds the shortest digits that read back (those of the
// standard library's shortest scientific text), placed without an exponent
// and padded with zeros, at both widths.
void expect_shortest_digits_that_read_back(const std::vector<double>& values) {
  for (double v : values) {
    char buf[64];
    const std::string wide = format_float_plain(v);
    EXPECT_EQ(wide.find('e'), std::string::npos) << wide;
    const auto shortest = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    EXPECT_EQ(significant_digits(wide), significant_digits(std::string_view(buf, shortest.ptr - buf))) << wide;
    // Reading back catches a misplaced point or missing zeros, which the comparison of digits
    // cannot see. If parsing fails, back stays 0 and a nonzero v does not match.
    double back = 0;
    std::from_chars(wide.data(), wide.data() + wide.size(), back);
    EXPECT_EQ(back, v) << wide;

    const float f = static_cast<float>(v);
    // Doubles too large for a float are checked at double width only. Very small ones become a
    // zero, which compares as "0" on both sides.
    if (!std::isfinite(f)) continue;
    const std::string narrow = format_float_plain(f, true);
    const auto shortest_f = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    EXPECT_EQ(significant_digits(narrow), significant_digits(std::string_view(buf, shortest_f.ptr - buf))) << narrow;
    float back_f = 0;
    std::from_chars(narrow.data(), narrow.data() + narrow.size(), back_f);
    EXPECT_EQ(back_f, f) << narrow;
  }
}

TEST(TextFormatTest, PlainFloatsHoldTheShortestDigitsAndReadBack) {
  // Includes the ends of the double range, and 2^53 + 1, which no double can hold and which is
  // rounded to 9007199254740992.
  std::vector<double> values = {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::min(), 9007199254740993.0, 5e-5, 0.3};
  double x = 1.234567e-30;
  // Multiplying by 37 walks from about 1e-30 to beyond the float range in 60 steps, with the sign
  // alternating.
  for (int i = 0; i < 60; ++i, x *= 37.0) values.push_back(i % 2 ? x : -x);
  // 17 digits and 292 zeros make the 309 digits of the largest double.
  EXPECT_EQ(format_float_plain(std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0'));
  expect_shortest_digits_that_read_back(values);
}

// The same over values of every magnitude: random bits of both widths,
// every power of ten and of two, and their neighbours.
TEST(TextFormatTest, ShortestDigitsAgreeWithTheStandardLibraryEverywhere) {
  // A fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937_64 rng(20270103);
  std::vector<double> values;
  while (values.size() < 100'000) {
    // Random bits spread the values over the exponents, where a uniform range of numbers would
    // give almost only large ones. NaN, infinities and zero are dropped.
    const double d = std::bit_cast<double>(rng());
    if (std::isfinite(d) && d != 0) values.push_back(d);
    const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
    if (std::isfinite(f) && f != 0) values.push_back(f);
  }
  for (int e = -320; e <= 308; ++e) {
    const double p = std::pow(10.0, e);
    // Skips a power that comes out as zero or infinite.
    if (p == 0 || !std::isfinite(p)) continue;
    for (const double v : {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY)}) values.push_back(v);
  }
  // Runs from the smallest subnormal to the largest power of two. At a normal power of two the
  // next double below is usually half as far away as the next above, a special case when looking
  // for the shortest digits.
  for (int e = -1074; e <= 1023; ++e) values.push_back(std::ldexp(1.0, e));
  expect_shortest_digits_that_read_back(values);

  // The size of the positional text, found without writing it, is what
  // writing it appends: signs, zeros, integral values and ten's powers.
  for (const double v : {0.0, -0.0, 1.0, -1.0, 10.0, 1e15, 1e16, 1e17, 123456789012345678.0, 0.5, -0.001, 1e-7}) {
    values.push_back(v);
  }
  // The neighbours of powers of ten are where the number of digits changes, as from 999 to 1000.
  // The last power used is 10^19, which still fits in 64 bits; the multiplication after it wraps
  // and is not used.
  for (std::uint64_t p = 1, i = 0; i < 20; ++i, p *= 10) {
    for (const std::uint64_t n : {p - 1, p, p + 1}) values.push_back(static_cast<double>(n));
  }
  for (const double v : values) {
    for (const double signed_v : {v, -v}) {
      std::string out = "x";
      append_float_positional(signed_v, out);
      // The leading "x" shows that the text is appended, and is taken off the length again. A
      // minus sign counts, also for -0.0.
      EXPECT_EQ(float_positional_size(signed_v), out.size() - 1) << out;
    }
  }
}

}  // namespace
}  // namespace quivel_core
