/*
 * Decides byte by byte whether the strings, words and numbers of a JSON text are well formed, and
 * turns a failure into a line and column. The scanners work on one cursor, i_, and return false
 * after storing a message and an offending offset, from which error() then builds the position.
 * string() hands each escape to escape(), which moves i_ itself, so the scanning loop reloads its
 * local index afterwards. number_end() only reports where a number ends and leaves the cursor for
 * the caller to move.
 */
#include "core/json/lexer.h"

#include <array>
#include <cstring>

namespace quivel_core::json::detail {

namespace {

// Byte classes inside a string.
enum : std::uint8_t { kPlain = 0, kQuote, kBackslash, kControl, kHigh };

// DEL (0x7F) stays kPlain: only bytes below 0x20 count as controls. all_plain() tests the same
// limit, and the two must agree, or the 8-byte loop would pass over a byte that this table stops
// at.
constexpr auto kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}();

// -1 marks a byte that is no hex digit, so hex4() needs one lookup and a sign test; the element
// type must stay signed.
constexpr auto kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// True when 8 bytes hold none of '"', '\\', a control or a non-ASCII byte.
bool all_plain(const unsigned char* p) {
  // The caller guarantees 8 readable bytes; memcpy lets p have any alignment.
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  // Subtracting 1 from a zero byte borrows into its high bit, and ~x drops bytes whose high bit
  // was set before. XOR with a repeated character turns a match into such a zero. A borrow may
  // also mark the byte above, but it starts only at a byte that is itself a match, so the answer
  // for the whole word is exact.
  auto has_zero = [&](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
  return ((w & kHighs) | below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) == 0;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which escape() ensures. For example
// 0xE9 takes the two-byte form: 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

}  // namespace

// Finds the power of ten of the leading significant digit. 0.001e5 has one integer digit and its
// first nonzero digit at index 3, so 1 - 1 - 3 + 5 = 2: the value is 100 and the result true. The
// text must already be a valid number, as digits are not checked here.
bool overflows_double(std::string_view t) {
  std::size_t i = t.empty() || t[0] != '-' ? 0 : 1;
  std::int64_t int_digits = 0;
  std::int64_t first_nonzero = -1;  // index among all mantissa digits
  std::int64_t index = 0;
  bool in_fraction = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      in_fraction = true;
      continue;
    }
    if (!in_fraction) ++int_digits;
    if (first_nonzero < 0 && t[i] != '0') first_nonzero = index;
    ++index;
  }
  // A zero mantissa stays zero under any exponent, as in 0e999.
  if (first_nonzero < 0) return false;
  std::int64_t exponent = 0;
  if (i < t.size()) {
    ++i;
    bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    // Saturating: past a billion the side of 1 is all that matters.
    for (; i < t.size() && exponent < 1'000'000'000; ++i) exponent = exponent * 10 + (t[i] - '0');
    if (negative) exponent = -exponent;
  }
  return int_digits - 1 - first_nonzero + exponent >= 0;
}

Error Lexer::error() const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < offending_; ++k) {
    if (p_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  // With the offending byte at offset 5 and the last newline before it at offset 3, line_start is
  // 4 and the column 5 - 4 + 1 = 2.
  std::size_t column = offending_ - line_start + (offending_ < n_ ? 1 : 0);
  return Error{message_, line, column, true};
}

Error Lexer::error_after(std::string message, std::size_t consumed) const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < consumed; ++k) {
    if (p_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  // The last byte read is at consumed - 1, so no 1 is added; right after a newline the column is
  // 0.
  return Error{std::move(message), line, consumed - line_start, true};
}

// After the opening quote; leaves i_ after the closing one. Unescaped runs
// are appended whole.
bool Lexer::string(std::string& out) {
  std::size_t i = i_;
  // First byte not yet copied to out.
  std::size_t run = i;
  for (;;) {
    while (i + 8 <= n_ && all_plain(p_ + i)) i += 8;
    while (i < n_ && kStringClass[p_[i]] == kPlain) ++i;
    // The loop over 8 bytes stops short of the tail or of a special byte, and the byte loop finds
    // the exact place. Reaching the end means the closing quote is missing.
    if (i == n_) return fail_eof(kEofString);
    switch (kStringClass[p_[i]]) {
      case kQuote:
        out.append(reinterpret_cast<const char*>(p_ + run), i - run);
        i_ = i + 1;
        return true;
      case kBackslash:
        out.append(reinterpret_cast<const char*>(p_ + run), i - run);
        i_ = i + 1;
        if (!escape(out)) return false;
        // Both the scan and the next run restart behind the escape, so its raw text is never
        // copied.
        i = run = i_;
        break;
      case kControl:
        return fail_at(kControlCharacter, i);
      default: {
        // A UTF-8 sequence: the lead byte fixes the length and the range
        // of the second byte, which rules out overlong forms, surrogates
        // and code points past U+10FFFF.
        unsigned char c = p_[i];
        // ED A0 80 would encode a surrogate: the lead ED lowers hi to 9F, so A0 is refused.
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
          len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
          len = 3;
          if (c == 0xE0) lo = 0xA0;
          if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
          len = 4;
          if (c == 0xF0) lo = 0x90;
          if (c == 0xF4) hi = 0x8F;
        } else {
          return fail_at(kInvalidCodePoint, i);
        }
        for (std::size_t k = 1; k < len; ++k) {
          // Input cut inside a sequence counts as an unfinished string, while a bad byte is
          // reported at the lead byte i, not at i + k.
          if (i + k == n_) return fail_eof(kEofString);
          unsigned char b = p_[i + k];
          if (b < lo || b > hi) return fail_at(kInvalidCodePoint, i);
          // The narrowed range holds for the second byte only.
          lo = 0x80, hi = 0xBF;
        }
        i += len;
        break;
      }
    }
  }
}

// After a backslash.
bool Lexer::escape(std::string& out) {
  if (i_ == n_) return fail_eof(kEofString);
  char c = static_cast<char>(p_[i_++]);
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    // i_ has already passed the refused character.
    default: return fail_at(kInvalidEscape, i_ - 1);
  }
  std::uint32_t cp;
  if (!hex4(cp)) return false;
  // Errors of a surrogate escape point at the last hex digit read, or at
  // the character that should have begun the second escape.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(kLoneSurrogate, i_ - 1);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (i_ == n_) return fail_eof(kEofString);
    if (p_[i_] != '\\') return fail_at(kEndOfHexEscape, i_);
    ++i_;
    if (i_ == n_) return fail_eof(kEofString);
    if (p_[i_] != 'u') return fail_at(kEndOfHexEscape, i_);
    ++i_;
    std::uint32_t low;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_at(kLoneSurrogate, i_ - 1);
    // Each half carries 10 bits. For D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(cp, out);
  return true;
}

// On success i_ stands past the fourth digit, which is why escape() reports at i_ - 1. The digits
// 00e9 build up as 0, 0, 14, 233.
bool Lexer::hex4(std::uint32_t& v) {
  v = 0;
  for (int k = 0; k < 4; ++k) {
    if (i_ == n_) return fail_eof(kEofString);
    int h = kHexValue[p_[i_]];
    if (h < 0) return fail_at(kInvalidEscape, i_);
    v = v * 16 + static_cast<std::uint32_t>(h);
    ++i_;
  }
  return true;
}

// At the first letter of true, false or null, which has matched.
bool Lexer::word(std::string_view w) {
  // i_ moves only after a full match. What follows is not examined: in nullx the word passes and
  // the x is left to the caller.
  for (std::size_t k = 1; k < w.size(); ++k) {
    std::size_t j = i_ + k;
    if (j == n_) return fail_eof(kExpectedIdent);
    if (p_[j] != static_cast<unsigned char>(w[k])) return fail_at(kExpectedIdent, j);
  }
  i_ += w.size();
  return true;
}

bool Lexer::number_end(std::size_t& end) {
  std::size_t i = i_;
  auto digits = [&] {
    while (i < n_ && is_digit(p_[i])) ++i;
  };
  // One digit must come next; its absence is an invalid number wherever it is noticed.
  auto need_digit = [&] {
    if (i == n_) return fail_eof(kInvalidNumber);
    if (!is_digit(p_[i])) return fail_at(kInvalidNumber, i);
    return true;
  };
  if (p_[i] == '-') ++i;
  if (!need_digit()) return false;
  if (p_[i] == '0') {
    ++i;
    // A leading zero must be the whole integer part, so 01 fails at the 1 instead of ending as the
    // number 0.
    if (i < n_ && is_digit(p_[i])) return fail_at(kInvalidNumber, i);
  } else {
    digits();
  }
  if (i < n_ && p_[i] == '.') {
    ++i;
    if (!need_digit()) return false;
    digits();
  }
  if (i < n_ && (p_[i] == 'e' || p_[i] == 'E')) {
    ++i;
    if (i < n_ && (p_[i] == '+' || p_[i] == '-')) ++i;
    if (!need_digit()) return false;
    digits();
  }
  // end is written only on success. The byte there is not judged: 12x ends after the 2.
  end = i;
  return true;
}

}  // namespace quivel_core::json::detail
