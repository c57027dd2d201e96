#pragma once

// How a parse fails: one message, ending the whole parse. The grammar's
// errors and the writers' checks of what the grammar let through carry
// their position in the text, "Parse error at line L, col C: ..."; a few
// (the input's own limits, the nesting limit, the range of integer
// literals) carry none.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "parser/span.h"

namespace quivel_parser {

struct ParseError {
  std::string message;
};

template <class T>
using Parsed = std::expected<T, ParseError>;

inline std::unexpected<ParseError> parse_failure(std::string message) {
  return std::unexpected(ParseError{std::move(message)});
}

inline constexpr std::string_view kPositionPrefix = "Parse error at line ";
inline constexpr std::string_view kIntegerRangeMessage = "Parsed integer outside of valid range";

// "Parse error at line L, col C: message", the form the engine reads the
// position back from. The grammar's errors add the token in hand after it.
inline std::string positioned_message(Location at, std::string_view message) {
  std::string text(kPositionPrefix);
  text += std::to_string(at.line);
  text += ", col ";
  text += std::to_string(at.column);
  text += ": ";
  text += message;
  return text;
}

// The message positioned at `at`; bare when `at` is the empty location,
// which no node of a parse has.
inline std::unexpected<ParseError> parse_failure_at(Location at, std::string_view message) {
  if (at.empty()) return parse_failure(std::string(message));
  return parse_failure(positioned_message(at, message));
}

// True for a message positioned_message made: the prefix, a line and a
// column of at least 1 each, ": " and some text.
inline bool is_positioned_message(std::string_view message) {
  if (!message.starts_with(kPositionPrefix)) return false;
  std::string_view rest = message.substr(kPositionPrefix.size());
  const auto number = [&rest] {
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    const bool counted = digits > 0 && rest[0] != '0';
    rest.remove_prefix(digits);
    return counted;
  };
  if (!number() || !rest.starts_with(", col ")) return false;
  rest.remove_prefix(6);
  if (!number() || !rest.starts_with(": ")) return false;
  return rest.size() > 2;
}

// A failure on its way out of the routine that received it, which becomes
// that routine's own Parsed<T> by moving the error. The move happens in a
// function of its own, so a routine that passes failures on holds no copy
// of one: nested constructs stack these routines deeply.
class PassedFailure {
 public:
  explicit PassedFailure(ParseError& error) : error_(&error) {}

  template <class T>
  [[gnu::noinline]] operator std::expected<T, ParseError>() const {
    return std::unexpected(std::move(*error_));
  }

 private:
  ParseError* error_;
};

}  // namespace quivel_parser

#define QUIVEL_PARSE_CONCAT_INNER(a, b) a##b
#define QUIVEL_PARSE_CONCAT(a, b) QUIVEL_PARSE_CONCAT_INNER(a, b)

// Returns the failure of `expr` from the enclosing function.
#define QP_TRY(expr)                                                               \
  do {                                                                             \
    auto&& quivel_parse_try_result = (expr);                                       \
    if (!quivel_parse_try_result) return ::quivel_parser::PassedFailure(quivel_parse_try_result.error()); \
  } while (0)

// Assigns the value of `expr` to the existing `target`, or returns its
// failure. The result lives only inside the statement, so the routines
// deep in nested constructs reuse one slot of their frame for all of them.
#define QP_TRY_SET(target, expr)                                                           \
  do {                                                                                      \
    auto quivel_parse_try_value = (expr);                                                   \
    if (!quivel_parse_try_value) return ::quivel_parser::PassedFailure(quivel_parse_try_value.error()); \
    (target) = std::move(*quivel_parse_try_value);                                          \
  } while (0)

// Declares `decl` from the value of `expr`, or returns its failure.
#define QP_TRY_ASSIGN(decl, expr) QP_TRY_ASSIGN_IMPL(QUIVEL_PARSE_CONCAT(quivel_parse_try_, __LINE__), decl, expr)
#define QP_TRY_ASSIGN_IMPL(tmp, decl, expr)              \
  auto tmp = (expr);                                     \
  if (!tmp) return ::quivel_parser::PassedFailure(tmp.error()); \
  decl = std::move(*tmp)
