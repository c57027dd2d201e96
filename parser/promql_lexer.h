#pragma once

// The PromQL lexer: tokens on demand, so a bad byte is reported only when
// the parser moves onto it. Unlike the SQL side, positions carry the byte
// offset beside line and column, and a span's end is the position just
// after its last byte.
//
// Durations live here too: the lexer only gathers a duration's bytes, and
// decode_duration decides what they mean.

#include <cstdint>
#include <string>
#include <string_view>

#include "parser/parse_error.h"

namespace quivel_parser {

struct PromPosition {
  std::int64_t line = 1;
  std::int64_t column = 1;
  std::int64_t offset = 0;
  friend bool operator==(const PromPosition&, const PromPosition&) = default;
};

struct PromSpan {
  PromPosition start;
  PromPosition end;  // just after the last byte
  friend bool operator==(const PromSpan&, const PromSpan&) = default;
};

inline PromSpan merge_span(const PromSpan& a, const PromSpan& b) { return PromSpan{a.start, b.end}; }

// The parser maps the runs ptEq..ptRegexNoMatch and ptPlus..ptCaret onto its
// operator enumerations by subtraction: keep both runs contiguous and in
// this order.
#define QUIVEL_PROM_TOKEN_KINDS(X)                                                                         \
  X(ptIdent) X(ptNumber) X(ptDuration) X(ptString) X(ptOffset) X(ptBy) X(ptWithout) X(ptLBrace) X(ptRBrace) \
  X(ptLBracket) X(ptRBracket) X(ptLParen) X(ptRParen) X(ptComma) X(ptEq) X(ptNeq) X(ptRegexMatch)           \
  X(ptRegexNoMatch) X(ptPlus) X(ptMinus) X(ptStar) X(ptSlash) X(ptPercent) X(ptCaret) X(ptEof)

enum class PromTokenKind : std::uint8_t {
#define QUIVEL_ENUMERATOR(name) name,
  QUIVEL_PROM_TOKEN_KINDS(QUIVEL_ENUMERATOR)
#undef QUIVEL_ENUMERATOR
};

// The kind's identifier, such as "ptLBrace".
const char* prom_token_kind_name(PromTokenKind kind);

struct PromToken {
  PromTokenKind kind = PromTokenKind::ptEof;
  std::string text;  // strings decoded and without quotes; empty for ptEof
  PromSpan span;
};

// "PromQL parse error at line L, col C, offset O near 'NEAR': MESSAGE", the
// one form of every PromQL failure.
std::unexpected<ParseError> prom_failure(const PromPosition& at, std::string_view near, std::string_view message);

class PromLexer {
 public:
  // A NUL byte ends the text for the lexer; nothing after it is read.
  explicit PromLexer(std::string_view text) : text_(text) {}

  // The next token; ptEof at the end, at the same position on every further
  // call.
  Parsed<PromToken> next_token();

 private:
  char advance();
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  PromPosition position() const { return PromPosition{line_, column_, static_cast<std::int64_t>(pos_)}; }
  void skip_whitespace();
  PromToken token(PromTokenKind kind, std::string text, const PromPosition& start) const;
  void consume_digits(std::string& out);
  Parsed<PromToken> read_ident(const PromPosition& start);
  Parsed<PromToken> read_number_or_duration(const PromPosition& start);
  Parsed<PromToken> read_escaped_string(char quote, const PromPosition& start);
  Parsed<PromToken> read_raw_string(const PromPosition& start);

  std::string text_;
  std::size_t pos_ = 0;
  std::int64_t line_ = 1;
  std::int64_t column_ = 1;
};

struct PromDuration {
  std::string raw;  // as written, with the sign of a signed offset
  std::int64_t milliseconds = 0;
  friend bool operator==(const PromDuration&, const PromDuration&) = default;
};

// One to seven number-and-unit segments with strictly descending units
// (y w d h m s ms), numbers possibly fractional; the total rounded to whole
// milliseconds. Failures are reported near `text` at `at`.
Parsed<PromDuration> decode_duration(std::string_view text, const PromPosition& at);

}  // namespace quivel_parser
