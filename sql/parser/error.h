#pragma once

// ParserError: how SQL text fails to become statements, whether the parser
// library refused it or the front end around the library did. Callers turn
// it into SqlError (codes QUIVEL-P001 to QUIVEL-P007); that conversion is
// its only rendering as text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/variant_error.h"

namespace quivel_sql {

// The cases of ParserError, which its VariantError base holds.
struct ParserErrorCases {
  // Lines and columns are 1-based; 0 and 0 mean no position is known.
  struct UnexpectedToken {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::string expected;
    std::string found;
    friend bool operator==(const UnexpectedToken&, const UnexpectedToken&) = default;
  };
  struct ExpectedFound {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::string expected;
    std::string found;
    friend bool operator==(const ExpectedFound&, const ExpectedFound&) = default;
  };
  struct UnterminatedString {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    friend bool operator==(const UnterminatedString&, const UnterminatedString&) = default;
  };
  struct InvalidNumber {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::string text;
    friend bool operator==(const InvalidNumber&, const InvalidNumber&) = default;
  };
  struct InvalidVector {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    friend bool operator==(const InvalidVector&, const InvalidVector&) = default;
  };
  struct RecursionLimitExceeded {
    std::size_t depth = 0;
    friend bool operator==(const RecursionLimitExceeded&, const RecursionLimitExceeded&) = default;
  };
  struct InternalParserDefect {
    std::string message;
    friend bool operator==(const InternalParserDefect&, const InternalParserDefect&) = default;
  };

  using Variant = std::variant<UnexpectedToken, ExpectedFound, UnterminatedString, InvalidNumber, InvalidVector,
                               RecursionLimitExceeded, InternalParserDefect>;
};

class ParserError : public quivel_core::VariantError<ParserErrorCases> {
 public:
  using VariantError::VariantError;

  // The front end's own failures carry no position.
  static ParserError unexpected_token(std::string_view expected, std::string_view found) {
    return UnexpectedToken{0, 0, std::string(expected), std::string(found)};
  }

  using VariantError::variant;
  Variant& variant() { return mutable_variant(); }

  friend bool operator==(const ParserError& a, const ParserError& b) { return a.variant() == b.variant(); }
};

}  // namespace quivel_sql
