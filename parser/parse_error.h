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

}  // namespace quivel_parser

#define QUIVEL_PARSE_CONCAT_INNER(a, b) a##b
#define QUIVEL_PARSE_CONCAT(a, b) QUIVEL_PARSE_CONCAT_INNER(a, b)

// Returns the failure of `expr` from the enclosing function.
#define QP_TRY(expr)                                                               \
  do {                                                                             \
    auto&& quivel_parse_try_result = (expr);                                       \
    if (!quivel_parse_try_result) return std::unexpected(quivel_parse_try_result.error()); \
  } while (0)

// Declares `decl` from the value of `expr`, or returns its failure.
#define QP_TRY_ASSIGN(decl, expr) QP_TRY_ASSIGN_IMPL(QUIVEL_PARSE_CONCAT(quivel_parse_try_, __LINE__), decl, expr)
#define QP_TRY_ASSIGN_IMPL(tmp, decl, expr)              \
  auto tmp = (expr);                                     \
  if (!tmp) return std::unexpected(std::move(tmp.error())); \
  decl = std::move(*tmp)
