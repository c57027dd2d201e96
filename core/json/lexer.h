#pragma once

// The byte-level half of the JSON readers: whitespace, strings with their
// escapes, literals and number syntax, and where an error stands. The
// whole-document parser and the pull reader share it, so that a text is
// judged, and every error placed, the same way by both.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/json.h"

namespace quivel_core::json::detail {

inline constexpr const char* kEofList = "EOF while parsing a list";
inline constexpr const char* kEofObject = "EOF while parsing an object";
inline constexpr const char* kEofString = "EOF while parsing a string";
inline constexpr const char* kEofValue = "EOF while parsing a value";
inline constexpr const char* kExpectedColon = "expected `:`";
inline constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr const char* kExpectedIdent = "expected ident";
inline constexpr const char* kExpectedValue = "expected value";
inline constexpr const char* kInvalidEscape = "invalid escape";
inline constexpr const char* kInvalidNumber = "invalid number";
inline constexpr const char* kNumberOutOfRange = "number out of range";
inline constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr const char* kKeyMustBeString = "key must be a string";
inline constexpr const char* kInvalidCodePoint = "invalid unicode code point";
inline constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr const char* kTrailingComma = "trailing comma";
inline constexpr const char* kTrailingCharacters = "trailing characters";
inline constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Whether a number text too large for a double std::from_chars reported
// out of range ("1e400") is too large rather than too small: its leading
// significant digit sits at or above the units place.
bool overflows_double(std::string_view number);

inline bool is_whitespace(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

class Lexer {
 public:
  explicit Lexer(std::string_view text, std::size_t at = 0)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()), i_(at) {}

  std::size_t offset() const { return i_; }

 protected:
  // A syntax error is recorded as its offending byte, or as the end of the
  // input; line and column are counted only when an error is returned.
  bool fail_at(const char* message, std::size_t offending) {
    message_ = message;
    offending_ = offending;
    return false;
  }
  bool fail_eof(const char* message) {
    message_ = message;
    offending_ = n_;
    return false;
  }
  // The recorded syntax error: its column counts the offending byte itself
  // (1-based); at the end of the input there is none, so it is the length
  // of the last line.
  Error error() const;
  // An error found after a value was taken: its column is the number of
  // bytes of its line read so far.
  Error error_after(std::string message, std::size_t consumed) const;

  void skip_whitespace() {
    while (i_ < n_ && is_whitespace(p_[i_])) ++i_;
  }

  // After the opening quote; leaves i_ after the closing one.
  bool string(std::string& out);
  // At the first letter of true, false or null, which has matched.
  bool word(std::string_view w);
  // At '-' or a digit: the end of a well-formed number, i_ left in place.
  bool number_end(std::size_t& end);
  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_;
  const char* message_ = nullptr;
  std::size_t offending_ = 0;

 private:
  bool escape(std::string& out);
  bool hex4(std::uint32_t& v);
};

}  // namespace quivel_core::json::detail
