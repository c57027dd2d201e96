#include "core/text_format.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "core/internal_fault.h"

namespace quivel_core {

namespace {

// The length of the well-formed UTF-8 sequence starting at p[0] and its
// code point, or 0 when the bytes there are not one (overlong, surrogate,
// past U+10FFFF, truncated, a stray continuation byte).
std::size_t decode_utf8(const unsigned char* p, std::size_t avail, std::uint32_t& cp) {
  unsigned char c = p[0];
  std::size_t len;
  std::uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (avail < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_printable(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) return false;
  if (cp < 0xAD) return true;
  return !(cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF);
}

// Shortest round-trip digits of a finite non-zero value at its own width:
// the value is 0.d1 d2 ... * 10^(exponent + 1), i.e. d1.d2... * 10^exponent.
struct Digits {
  bool negative = false;
  char digits[24];
  int count = 0;
  int exponent = 0;
};

// The digits are fmt's Dragonbox answer (the shortest that read back, the
// closest to the value among those), which is the standard library's
// shortest scientific text's at a fraction of its cost: that text was
// written only to be read apart again.
template <class F>
Digits shortest_digits(F value) {
  Digits d;
  d.negative = std::signbit(value);
  const auto decimal = fmt::detail::dragonbox::to_decimal(std::fabs(value));
  const auto r = std::to_chars(d.digits, d.digits + sizeof d.digits, decimal.significand);
  if (r.ec != std::errc()) internal_fault("float digits did not fit their buffer");
  d.count = static_cast<int>(r.ptr - d.digits);
  d.exponent = decimal.exponent + d.count - 1;
  return d;
}

Digits digits_of(double value, bool single) {
  return single ? shortest_digits(static_cast<float>(value)) : shortest_digits(value);
}

// Positional digits; an integral value ends in ".0" when `point_zero`.
void append_plain(const Digits& d, std::string& out, bool point_zero = true) {
  if (d.negative) out.push_back('-');
  if (d.exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits, d.count);
    return;
  }
  int int_digits = d.exponent + 1;
  if (d.count <= int_digits) {
    out.append(d.digits, d.count);
    out.append(static_cast<std::size_t>(int_digits - d.count), '0');
    if (point_zero) out.append(".0");
  } else {
    out.append(d.digits, int_digits);
    out.push_back('.');
    out.append(d.digits + int_digits, d.count - int_digits);
  }
}

void append_exponent_form(const Digits& d, bool plus_sign, std::string& out) {
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.count - 1);
  }
  out.push_back('e');
  if (d.exponent < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  out.append(fmt::format_int(std::abs(d.exponent)).str());
}

}  // namespace

void append_debug_quoted(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t len = decode_utf8(p + i, n - i, cp);
    if (len > 1 && is_printable(cp)) {
      i += len;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (len == 0) {
      // Not UTF-8: each such byte is shown as \xNN, a form no code point
      // escape takes, so the text still tells which bytes were there.
      out.append("\\x");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
    } else {
      switch (cp) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case 0: out.append("\\0"); break;
        default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", cp); break;
      }
      i += len;
    }
    run = i;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

std::string debug_quote(std::string_view s) {
  std::string out;
  append_debug_quoted(s, out);
  return out;
}

std::string format_float_debug(double value, bool single) {
  if (single) value = static_cast<float>(value);
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest digits read back to the same value, so their exponent
  // places the value against 1e16 and 1e-4 exactly as at the float's width.
  Digits d = digits_of(value, single);
  std::string out;
  if (d.exponent >= 16 || d.exponent < -4) {
    append_exponent_form(d, false, out);
  } else {
    append_plain(d, out);
  }
  return out;
}

std::string format_float_json(double value, bool single) {
  if (single) value = static_cast<float>(value);
  // JSON has no text for these; callers keep them out, and null is what a
  // document would hold in their place.
  if (!std::isfinite(value)) return "null";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  Digits d = digits_of(value, single);
  std::string out;
  if (d.exponent >= 16 || d.exponent < -5) {
    append_exponent_form(d, true, out);
  } else {
    append_plain(d, out);
  }
  return out;
}

std::string format_float_plain(double value, bool single) {
  if (single) value = static_cast<float>(value);
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  std::string out;
  append_plain(digits_of(value, single), out, false);
  return out;
}

void append_float_positional(double value, std::string& out) {
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  append_plain(digits_of(value, false), out);
}

std::size_t float_positional_size(double value) {
  if (value == 0) return std::signbit(value) ? 4 : 3;
  const auto decimal = fmt::detail::dragonbox::to_decimal(std::fabs(value));
  // The significand's decimal digits: the bits' estimate of its logarithm,
  // one less below the power of ten it names.
  static constexpr std::array<std::uint64_t, 20> kPowers = [] {
    std::array<std::uint64_t, 20> powers{};
    std::uint64_t p = 1;
    for (std::uint64_t& power : powers) {
      power = p;
      p *= 10;
    }
    return powers;
  }();
  const std::uint64_t significand = decimal.significand;
  const int estimate = (std::bit_width(significand | 1) * 1233) >> 12;
  const int count = estimate + 1 - (significand < kPowers[static_cast<std::size_t>(estimate)] ? 1 : 0);
  const int exponent = decimal.exponent + count - 1;
  // As append_plain lays them out, ".0" after an integral value.
  const std::size_t sign = std::signbit(value) ? 1 : 0;
  if (exponent < 0) return sign + 2 + static_cast<std::size_t>(-exponent - 1) + static_cast<std::size_t>(count);
  const int int_digits = exponent + 1;
  if (count <= int_digits) return sign + static_cast<std::size_t>(int_digits) + 2;
  return sign + static_cast<std::size_t>(count) + 1;
}

}  // namespace quivel_core
