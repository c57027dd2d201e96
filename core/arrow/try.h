#pragma once

// Early return for arrow::Status and arrow::Result<T>, into a std::expected
// whose error is made from the failed status: the library's own
// ARROW_RETURN_NOT_OK family returns a Status, which no layer of the engine
// returns. `to_error` is anything callable with the status, such as
// DataFrameError::arrow.

#include <expected>
#include <utility>

#include <arrow/result.h>
#include <arrow/status.h>

#include "core/try.h"

namespace quivel_core {

inline const arrow::Status& arrow_status(const arrow::Status& status) { return status; }
template <class T>
const arrow::Status& arrow_status(const arrow::Result<T>& result) {
  return result.status();
}

}  // namespace quivel_core

// QUIVEL_ARROW_TRY(expr, to_error): returns to_error(status) when the status
// of `expr`, a Status or a Result, is not ok.
#define QUIVEL_ARROW_TRY(expr, to_error)                                                        \
  do {                                                                                          \
    const auto& quivel_arrow_try_result = (expr);                                               \
    if (!quivel_arrow_try_result.ok()) {                                                        \
      return std::unexpected(to_error(::quivel_core::arrow_status(quivel_arrow_try_result)));   \
    }                                                                                           \
  } while (0)

// QUIVEL_ARROW_TRY_ASSIGN(auto x, expr, to_error): binds the value of the
// Result `expr`, or returns to_error of its status.
#define QUIVEL_ARROW_TRY_ASSIGN(decl, expr, to_error) \
  QUIVEL_ARROW_TRY_ASSIGN_IMPL(QUIVEL_CONCAT(quivel_arrow_try_, __LINE__), decl, expr, to_error)
#define QUIVEL_ARROW_TRY_ASSIGN_IMPL(tmp, decl, expr, to_error)     \
  auto tmp = (expr);                                                \
  if (!tmp.ok()) return std::unexpected(to_error(tmp.status()));    \
  decl = *std::move(tmp)
