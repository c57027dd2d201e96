/*
 * Classifies, trims and case-maps UTF-8 text, treating malformed input as single-byte units
 * instead of failing. Walking the text rests on one strict decoder and a backward counterpart that
 * finds the same unit boundaries. Lower-casing searches the included tables and applies a context
 * rule to capital sigma, while upper-casing beyond ASCII and the alphabetic and number tests go to
 * ICU. Both case mappings first handle the leading ASCII bytes directly and take the slower path
 * only from the first other byte.
 */
#include "core/unicode.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include "core/internal_fault.h"

namespace quivel_core::unicode {
namespace {

// Maps first, first + stride and so on up to last by adding delta. A run 0x100 to 0x12E with
// stride 2 and delta 1 would map 0x102 to 0x103 and leave 0x101 alone. Runs must be sorted by
// first and must not overlap, since append_lower looks at just one candidate, and stride must not
// be zero.
struct LowerRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint8_t stride;
};

// A mapping to as many as three code points, of which the first `size` are used. Entries must be
// sorted by code_point for the binary search.
struct LowerSpecial {
  char32_t code_point;
  char32_t to[3];
  std::uint8_t size;
};

// Both ends are inclusive; in_ranges needs its ranges sorted and disjoint.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "core/unicode_lower_table.inc"

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// One step of decoding: a scalar value, or a byte that starts no valid
// sequence (`valid` false, `c` is that byte).
struct Decoded {
  char32_t c;
  std::uint8_t size;
  bool valid;
};

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
Decoded decode(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  // An invalid unit still has size 1, so loops that step by size keep advancing and try again at
  // the next byte. The index must lie inside the text.
  const Decoded invalid{b0, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t size;
  // Tighter bounds after four lead bytes settle the range rules early: E0 and F0 would otherwise
  // admit overlongs, ED surrogates, and F4 values above U+10FFFF. Leads C0 and C1 could only begin
  // overlongs and are refused outright.
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  if (s.size() - i < size) return invalid;
  const unsigned char b1 = byte(i + 1);
  if (b1 < lo || b1 > hi) return invalid;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for sizes 2, 3 and 4. E2 82 AC goes
  // 0x2, 0x82, 0x20AC.
  char32_t c = b0 & (0x7F >> size);
  for (std::size_t k = 1; k < size; ++k) {
    const unsigned char b = byte(i + k);
    if (!is_continuation(b)) return invalid;
    c = (c << 6) | (b & 0x3F);
  }
  return {c, static_cast<std::uint8_t>(size), true};
}

// The unit that forward decoding from the start would end at `end`. A
// valid sequence cannot straddle a lead byte, so a valid sequence ending
// at `end` is always one the forward pass takes; otherwise the unit is the
// single byte before `end`.
Decoded decode_before(std::string_view s, std::size_t end) {
  // A sequence has at most four bytes, so the scan looks no further back. `end` must be at least
  // 1.
  const std::size_t lowest = end >= 4 ? end - 4 : 0;
  for (std::size_t start = end - 1;; --start) {
    if (!is_continuation(static_cast<unsigned char>(s[start]))) {
      const Decoded d = decode(s, start);
      // For "A" followed by a stray 0x80, the scan reaches "A", whose unit ends one byte short of
      // `end`, so the 0x80 is returned as an invalid byte.
      if (d.valid && start + d.size == end) return d;
      break;
    }
    if (start == lowest) break;
  }
  return {static_cast<unsigned char>(s[end - 1]), 1, false};
}

}  // namespace

// Does not validate `c`; it must be a scalar value for the output to be valid UTF-8. 0x3C3 becomes
// CF 83.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

bool in_ranges(std::span<const CodePointRange> ranges, char32_t c) {
  // Finds the first range starting after `c`, so only the one before it can contain `c`.
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](char32_t x, const CodePointRange& r) { return x < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

// A character the final-sigma rule looks through, or one that decides it.
enum class SigmaContext { kIgnorable, kCased, kOther };

SigmaContext sigma_context(const Decoded& d) {
  if (!d.valid) return SigmaContext::kOther;
  // Tested before kCased, because a character in both tables has to be looked through.
  if (in_ranges(kCaseIgnorable, d.c)) return SigmaContext::kIgnorable;
  return in_ranges(kCased, d.c) ? SigmaContext::kCased : SigmaContext::kOther;
}

// Capital sigma at [at, at + 2) ends a word: a cased letter before it and
// none after it, looking through case-ignorable characters on both sides.
bool is_final_sigma(std::string_view s, std::size_t at) {
  // In "ΑΣ" the sigma is final. In "ΣΑ" nothing cased precedes it, and in "ΑΣΑ" a cased letter
  // follows, so neither of those is.
  bool cased_before = false;
  for (std::size_t end = at; end > 0;) {
    const Decoded d = decode_before(s, end);
    const SigmaContext kind = sigma_context(d);
    if (kind != SigmaContext::kIgnorable) {
      cased_before = kind == SigmaContext::kCased;
      break;
    }
    end -= d.size;
  }
  if (!cased_before) return false;
  for (std::size_t i = at + 2; i < s.size();) {
    const Decoded d = decode(s, i);
    const SigmaContext kind = sigma_context(d);
    if (kind != SigmaContext::kIgnorable) return kind != SigmaContext::kCased;
    i += d.size;
  }
  return true;
}

void append_lower(std::string& out, char32_t c) {
  const auto run = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                                    [](char32_t x, const LowerRun& r) { return x < r.first; });
  if (run != std::begin(kLowerRuns)) {
    const LowerRun& r = *std::prev(run);
    // Code points that the stride skips fall through to the special mappings and, failing those,
    // are appended unchanged.
    if (c <= r.last && (c - r.first) % r.stride == 0) {
      append_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta));
      return;
    }
  }
  const auto special =
      std::lower_bound(std::begin(kLowerSpecials), std::end(kLowerSpecials), c,
                       [](const LowerSpecial& s, char32_t x) { return s.code_point < x; });
  if (special != std::end(kLowerSpecials) && special->code_point == c) {
    for (std::uint8_t k = 0; k < special->size; ++k) append_utf8(out, special->to[k]);
    return;
  }
  append_utf8(out, c);
}

constexpr char ascii_lower(char b) { return b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : b; }
constexpr char ascii_upper(char b) { return b >= 'a' && b <= 'z' ? static_cast<char>(b - ('a' - 'A')) : b; }

}  // namespace

bool is_white_space(char32_t c) {
  // Covers tab through carriage return and the space; the other ASCII control characters are not
  // white space here.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

// Wider than decimal digits: letter numbers such as Ⅷ and other numbers such as ½ count too.
bool is_number(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode(text, begin);
    if (!d.valid || !is_white_space(d.c)) break;
    begin += d.size;
  }
  std::size_t end = text.size();
  // Stopping at `begin` makes text of nothing but white space come out empty. A malformed byte
  // ends trimming on either side.
  while (end > begin) {
    const Decoded d = decode_before(text, end);
    if (!d.valid || !is_white_space(d.c)) break;
    end -= d.size;
  }
  return text.substr(begin, end - begin);
}

std::size_t white_space_length(std::string_view text) {
  if (text.empty()) return 0;
  const Decoded d = decode(text, 0);
  return d.valid && is_white_space(d.c) ? d.size : 0;
}

// A malformed first byte counts as a character of length 1; only empty text gives 0.
std::size_t character_length(std::string_view text) { return text.empty() ? 0 : decode(text, 0).size; }

Character decode_character(std::string_view text, std::size_t at) {
  const Decoded d = decode(text, at);
  return {d.c, d.size, d.valid};
}

std::string to_lower(std::string_view text) {
  // Most text is ASCII: lower it without decoding or table lookups, and
  // fall back to decoding from the first byte that is not.
  std::string out(text.size(), '\0');
  std::size_t i = 0;
  for (; i < text.size() && static_cast<unsigned char>(text[i]) < 0x80; ++i) out[i] = ascii_lower(text[i]);
  if (i == text.size()) return out;
  // Keeps just the ASCII prefix, since a mapped character may take a different number of bytes
  // than its source.
  out.resize(i);
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(ascii_lower(text[i]));
      ++i;
      continue;
    }
    const Decoded d = decode(text, i);
    if (!d.valid) {
      // Malformed bytes are copied through unchanged.
      out.push_back(text[i]);
    } else if (d.c == kCapitalSigma) {
      // The context is read from the source text, not from the partly lowered output.
      append_utf8(out, is_final_sigma(text, i) ? kFinalSigma : kSmallSigma);
    } else {
      append_lower(out, d.c);
    }
    i += d.size;
  }
  return out;
}

std::string to_upper(std::string_view text) {
  // ASCII first, as in to_lower; the root locale's upper-casing looks at no
  // context, so the rest can be mapped on its own.
  std::string out(text.size(), '\0');
  std::size_t i = 0;
  for (; i < text.size() && static_cast<unsigned char>(text[i]) < 0x80; ++i) out[i] = ascii_upper(text[i]);
  if (i == text.size()) return out;
  out.resize(i);
  // The sink appends after the prefix already in `out`. For "straße" the prefix is "STRA" and ICU
  // adds "SSE" for the rest.
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(text.data() + i, static_cast<std::int32_t>(text.size() - i)), sink,
                            nullptr, status);
  if (U_FAILURE(status)) internal_fault(std::string("upper-case mapping failed: ") + u_errorName(status));
  return out;
}

}  // namespace quivel_core::unicode
