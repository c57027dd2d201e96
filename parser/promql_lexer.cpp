/*
 * Cuts PromQL text into tokens one call at a time, and separately turns duration text into
 * milliseconds. next_token skips whitespace, notes the start position and picks a reader by the
 * next byte. Bytes are consumed through advance alone, which keeps offset, line and column in
 * step, so a token's end is simply the current position. Failures come back as values built by
 * prom_failure. decode_duration uses none of the lexer's state and can be called on any text.
 */
#include "parser/promql_lexer.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "parser/fault.h"

namespace quivel_parser {

namespace {

// Plain range tests do not depend on the locale and are well defined for negative char values, so
// bytes outside ASCII are neither digits nor letters.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// A colon counts even at the start, so "job:rate" is a single identifier.
bool is_ident_start(char c) { return is_letter(c) || c == '_' || c == ':'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }
// Tests a unit's first byte only; "ms" gets in through its 'm'.
bool is_duration_unit(char c) {
  return c == 'd' || c == 'h' || c == 'm' || c == 's' || c == 'w' || c == 'y';
}

}  // namespace

const char* prom_token_kind_name(PromTokenKind kind) {
  switch (kind) {
// Expanding the list that also builds the enumeration gives every kind a case, so a kind added
// there needs no change here.
#define QUIVEL_CASE(name) \
  case PromTokenKind::name: return #name;
    QUIVEL_PROM_TOKEN_KINDS(QUIVEL_CASE)
#undef QUIVEL_CASE
  }
  internal_fault("PromQL token kind " + std::to_string(static_cast<int>(kind)) + " out of range");
}

// Copies `near` and `message` into the new string, so callers may pass views of their own locals.
std::unexpected<ParseError> prom_failure(const PromPosition& at, std::string_view near, std::string_view message) {
  std::string text = "PromQL parse error at line " + std::to_string(at.line) + ", col " + std::to_string(at.column) +
                     ", offset " + std::to_string(at.offset) + " near '";
  text.append(near);
  text += "': ";
  text.append(message);
  return parse_failure(std::move(text));
}

char PromLexer::advance() {
  if (pos_ >= text_.size()) return '\0';
  const char c = text_[pos_++];
  if (c == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  return c;
}

void PromLexer::skip_whitespace() {
  for (char c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) advance();
}

// Call it only after the token's last byte is consumed, because the span ends at the current
// position.
PromToken PromLexer::token(PromTokenKind kind, std::string text, const PromPosition& start) const {
  return PromToken{kind, std::move(text), PromSpan{start, position()}};
}

void PromLexer::consume_digits(std::string& out) {
  while (is_digit(peek())) out += advance();
}

Parsed<PromToken> PromLexer::next_token() {
  using K = PromTokenKind;
  // Comes before the start is taken, so leading whitespace stays outside the span.
  skip_whitespace();
  const PromPosition start = position();
  const char c = peek();
  if (c == '\0') return token(K::ptEof, {}, start);  // the end, or a NUL, which is never consumed
  switch (c) {
    case '!':
      advance();
      if (peek() == '=') {
        advance();
        return token(K::ptNeq, "!=", start);
      }
      if (peek() == '~') {
        advance();
        return token(K::ptRegexNoMatch, "!~", start);
      }
      return prom_failure(start, "!", "expected '=' or '~'");
    // The opening quote is left for the reader to consume, as is the backtick below.
    case '"':
    case '\'':
      return read_escaped_string(c, start);
    case '`':
      return read_raw_string(start);
    case '.':
      // The dot is only peeked at, so the reader still finds it and ".5" keeps its point.
      if (is_digit(peek(1))) return read_number_or_duration(start);
      return prom_failure(start, ".", "unexpected character");
    case '=':
      advance();
      // The longer operator is tried first; otherwise "=~" would come out as "=" and a stray '~'.
      if (peek() == '~') {
        advance();
        return token(K::ptRegexMatch, "=~", start);
      }
      return token(K::ptEq, "=", start);
    case '{': advance(); return token(K::ptLBrace, "{", start);
    case '}': advance(); return token(K::ptRBrace, "}", start);
    case '[': advance(); return token(K::ptLBracket, "[", start);
    case ']': advance(); return token(K::ptRBracket, "]", start);
    case '(': advance(); return token(K::ptLParen, "(", start);
    case ')': advance(); return token(K::ptRParen, ")", start);
    case ',': advance(); return token(K::ptComma, ",", start);
    case '+': advance(); return token(K::ptPlus, "+", start);
    case '-': advance(); return token(K::ptMinus, "-", start);
    case '*': advance(); return token(K::ptStar, "*", start);
    case '/': advance(); return token(K::ptSlash, "/", start);
    case '%': advance(); return token(K::ptPercent, "%", start);
    case '^': advance(); return token(K::ptCaret, "^", start);
    default: break;
  }
  if (is_digit(c)) return read_number_or_duration(start);
  if (is_ident_start(c)) return read_ident(start);
  advance();
  return prom_failure(start, std::string_view(&c, 1), "unexpected character");
}

Parsed<PromToken> PromLexer::read_ident(const PromPosition& start) {
  std::string text;
  while (is_ident_char(peek())) text += advance();
  PromTokenKind kind = PromTokenKind::ptIdent;
  // Keywords match the whole word in exact case, so "offset_x" and "Offset" stay identifiers.
  if (text == "offset") kind = PromTokenKind::ptOffset;
  else if (text == "by") kind = PromTokenKind::ptBy;
  else if (text == "without") kind = PromTokenKind::ptWithout;
  return token(kind, std::move(text), start);
}

// Expects a digit, or a dot with a digit after it. "5" and "1e5" become numbers, "5m" and "1h30m"
// durations.
Parsed<PromToken> PromLexer::read_number_or_duration(const PromPosition& start) {
  std::string text;
  if (peek() == '.') text += advance();
  consume_digits(text);
  // The point is taken only with a digit behind it: "1." gives the number "1" and leaves the dot
  // for the next token.
  if (peek() == '.' && is_digit(peek(1))) {
    text += advance();
    consume_digits(text);
  }
  // An exponent wins over a unit: "e" is no unit, so "1e5" never reads as a
  // duration.
  if (peek() == 'e' || peek() == 'E') {
    text += advance();
    if (peek() == '+' || peek() == '-') text += advance();
    if (!is_digit(peek())) return prom_failure(start, text, "invalid numeric exponent");
    consume_digits(text);
    return token(PromTokenKind::ptNumber, std::move(text), start);
  }
  // Gathers greedily without judging, so "5mfoo" is one duration token that decode_duration
  // rejects. A letter that is no unit, as in "5x", ends the number instead and starts the next
  // token.
  if (is_duration_unit(peek())) {
    text += advance();
    while (is_letter(peek()) || is_digit(peek()) || peek() == '.') text += advance();
    return token(PromTokenKind::ptDuration, std::move(text), start);
  }
  return token(PromTokenKind::ptNumber, std::move(text), start);
}

// Failures are placed at the opening quote, however far the reader got. Line breaks inside the
// quotes are kept as part of the string.
Parsed<PromToken> PromLexer::read_escaped_string(char quote, const PromPosition& start) {
  // Steps over the opening quote, which the loop would otherwise take for the closing one.
  advance();
  std::string text;
  for (;;) {
    if (peek() == '\0') return prom_failure(start, std::string_view(&quote, 1), "unterminated string literal");
    const char c = advance();
    // Only the quote that opened the string closes it, so 'a"b' needs no escape.
    if (c == quote) return token(PromTokenKind::ptString, std::move(text), start);
    if (c != '\\') {
      text += c;
      continue;
    }
    if (peek() == '\0') return prom_failure(start, "\\", "unterminated escape sequence");
    const char e = advance();
    // Both quote characters may be escaped in either kind of string. An escape adds one byte: a,
    // backslash, t, b decodes to a, tab, b.
    switch (e) {
      case '"': text += '"'; break;
      case '\'': text += '\''; break;
      case '\\': text += '\\'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      default: {
        const char near[2] = {'\\', e};
        return prom_failure(start, std::string_view(near, 2), "unsupported escape sequence");
      }
    }
  }
}

// A backslash is an ordinary byte here, so `\d` stays two bytes, and a backtick cannot appear in
// the value.
Parsed<PromToken> PromLexer::read_raw_string(const PromPosition& start) {
  advance();
  std::string text;
  for (;;) {
    if (peek() == '\0') return prom_failure(start, "`", "unterminated raw string literal");
    const char c = advance();
    if (c == '`') return token(PromTokenKind::ptString, std::move(text), start);
    text += c;
  }
}

namespace {

// Larger units have higher ranks, which reduces the ordering check to one comparison.
struct DurationUnit {
  int rank;  // -1 for a byte that is no unit
  double milliseconds;
};

// Reads the unit at `index` and moves past it: "ms" is two bytes, anything
// else (a byte that is no unit included) one.
DurationUnit duration_unit(std::string_view text, std::size_t& index) {
  // Needs `index` inside the text; decode_duration makes sure of it by rejecting a number with
  // nothing after it.
  const char c = text[index++];
  switch (c) {
    case 'y': return {6, 31536000000.0};
    case 'w': return {5, 604800000.0};
    case 'd': return {4, 86400000.0};
    case 'h': return {3, 3600000.0};
    case 'm':
      // Looking one byte ahead separates "5ms", five milliseconds, from "5m", five minutes.
      if (index < text.size() && text[index] == 's') {
        ++index;
        return {0, 1.0};
      }
      return {2, 60000.0};
    case 's': return {1, 1000.0};
    default: return {-1, 0.0};
  }
}

}  // namespace

// Adds up number-and-unit segments from left to right: "1h30m" is 3600000 + 1800000 = 5400000
// milliseconds.
Parsed<PromDuration> decode_duration(std::string_view text, const PromPosition& at) {
  constexpr std::string_view kRange = "duration must be positive and in range";
  if (text.empty()) return prom_failure(at, text, kRange);
  double total = 0;
  // Starts above every rank, so the first unit is accepted whichever it is.
  int previous_rank = std::numeric_limits<int>::max();
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t number_start = i;
    // Counts digits on both sides of the point, so ".5h" and "1.h" pass while a bare point does
    // not.
    std::size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    // The second test catches a number without a unit, such as the 30 in "1h30".
    if (digits == 0 || i >= text.size()) return prom_failure(at, text, "invalid duration");
    double number = 0;
    const auto [end, ec] = std::from_chars(text.data() + number_start, text.data() + i, number);
    // Digits with an optional point always convert; one out of a double's
    // range is either huge (it has a non-zero digit before the point) and
    // fails the range check below, or tiny and adds nothing.
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves `number` unchanged when out of range, so the digits decide the value.
      // Without a point, find returns npos and the whole text is kept.
      std::string_view whole_digits = text.substr(number_start, i - number_start);
      whole_digits = whole_digits.substr(0, whole_digits.find('.'));
      const bool huge = whole_digits.find_first_not_of('0') != std::string_view::npos;
      number = huge ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != text.data() + i) internal_fault("duration number did not convert");
    const DurationUnit unit = duration_unit(text, i);
    // Strict descent rejects both "1h1h" and "30m1h", and with ranks 6 to 0 it also limits the
    // text to seven segments.
    if (unit.rank < 0 || unit.rank >= previous_rank) {
      return prom_failure(at, text, "duration units must be unique and descending");
    }
    total += number * unit.milliseconds;
    previous_rank = unit.rank;
  }
  // 2^63 is exact as a double; every double below it rounds to a value that
  // fits a signed 64-bit integer.
  if (!(total > 0) || !(total < 9223372036854775808.0)) return prom_failure(at, text, kRange);
  // Halves round away from zero, so "1.5ms" becomes 2, while `raw` keeps the text as given.
  return PromDuration{std::string(text), static_cast<std::int64_t>(std::round(total))};
}

}  // namespace quivel_parser
