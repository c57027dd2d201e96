#pragma once

// Early return for std::expected results, since GCC 12's std::expected has
// no monadic members. The error is passed up unchanged; a caller whose error
// type differs converts it explicitly instead.

#include <expected>
#include <utility>

#define QUIVEL_CONCAT_INNER(a, b) a##b
#define QUIVEL_CONCAT(a, b) QUIVEL_CONCAT_INNER(a, b)

// QUIVEL_TRY_ASSIGN(auto x, expr) / QUIVEL_TRY_ASSIGN(x, expr): binds the
// value of `expr`, or returns its error.
#define QUIVEL_TRY_ASSIGN(decl, expr) QUIVEL_TRY_ASSIGN_IMPL(QUIVEL_CONCAT(quivel_try_, __LINE__), decl, expr)
#define QUIVEL_TRY_ASSIGN_IMPL(tmp, decl, expr)             \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(*tmp)

// QUIVEL_TRY(expr): returns the error of `expr`, if any.
#define QUIVEL_TRY(expr)                                                          \
  do {                                                                            \
    auto quivel_try_result = (expr);                                              \
    if (!quivel_try_result) return std::unexpected(std::move(quivel_try_result).error()); \
  } while (0)
