#pragma once

// How a parse fails: one message, ending the whole parse. The grammar's
// errors carry their position in the text; a few (the nesting limit, the
// range of integer literals, the writers' own checks) carry none.

#include <expected>
#include <string>
#include <utility>

namespace quivel_parser {

struct ParseError {
  std::string message;
};

template <class T>
using Parsed = std::expected<T, ParseError>;

inline std::unexpected<ParseError> parse_failure(std::string message) {
  return std::unexpected(ParseError{std::move(message)});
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
