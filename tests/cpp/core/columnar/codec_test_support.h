#pragma once

// What the columnar codec tests share: the failure text of a result, and a
// bit-for-bit comparison of columns (so NaN equals itself and -0.0 differs
// from 0.0, as the encodings keep them).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/columnar/column.h"
#include "core/columnar/error.h"

namespace quivel_test {

// The InvalidFormat reason of a failed result; a marked text otherwise.
template <class T>
std::string failure_reason(const quivel_core::columnar::ColumnarResult<T>& r) {
  if (r) return "<succeeded>";
  if (const auto* f = r.error().template get_if<quivel_core::columnar::ColumnarError::InvalidFormat>()) return f->reason;
  return "<not InvalidFormat: " + r.error().message() + ">";
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

inline ::testing::AssertionResult same_column(const quivel_core::columnar::Column& a,
                                              const quivel_core::columnar::Column& b) {
  using quivel_core::columnar::Column;
  if (a.kind() != b.kind()) return ::testing::AssertionFailure() << "kinds differ";
  bool same = false;
  if (const auto* x = a.get_if<Column::Int64>()) same = same_bits(x->values, b.get_if<Column::Int64>()->values);
  if (const auto* x = a.get_if<Column::Float32>()) same = same_bits(x->values, b.get_if<Column::Float32>()->values);
  if (const auto* x = a.get_if<Column::Float64>()) same = same_bits(x->values, b.get_if<Column::Float64>()->values);
  if (const auto* x = a.get_if<Column::Bool>()) same = x->values == b.get_if<Column::Bool>()->values;
  if (const auto* x = a.get_if<Column::Binary>()) same = x->values == b.get_if<Column::Binary>()->values;
  if (const auto* x = a.get_if<Column::Fixed>()) {
    const auto* y = b.get_if<Column::Fixed>();
    same = x->values == y->values && x->width == y->width;
  }
  if (!same) return ::testing::AssertionFailure() << "values differ (" << a.size() << " and " << b.size() << " rows)";
  return ::testing::AssertionSuccess();
}

}  // namespace quivel_test
