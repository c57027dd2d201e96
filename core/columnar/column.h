#pragma once

// Column: the values of one column of a row group, one element per row,
// NULL rows included. A NULL row's slot holds whatever its producer put
// there and means nothing: only the null bitmap beside the column tells
// which rows are NULL. The alternatives follow the order of
// LogicalType::Kind, so a column's index is its kind.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/columnar/bitmap.h"
#include "core/columnar/error.h"
#include "core/columnar/logical_type.h"
#include "core/variant_util.h"

namespace quivel_core::columnar {

class Column {
 public:
  struct Int64 { std::vector<std::int64_t> values; };
  struct Float32 { std::vector<float> values; };
  struct Float64 { std::vector<double> values; };
  struct Bool { std::vector<bool> values; };
  struct Binary { std::vector<std::string> values; };
  // Every value has exactly `width` bytes; every encoding stores the width
  // in 16 bits, and the encoders refuse a column that breaks either.
  struct Fixed {
    std::vector<std::string> values;
    std::uint32_t width = 0;
  };

  using Variant = std::variant<Int64, Float32, Float64, Bool, Binary, Fixed>;

  template <AlternativeOf<Variant> V>
  Column(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a kind's values

  // The column of no rows of `type` (a Fixed one with the type's width).
  static Column empty(const LogicalType& type);

  LogicalType::Kind kind() const { return static_cast<LogicalType::Kind>(v_.index()); }
  std::size_t size() const;

  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// A decoded chunk: its column and the null bitmap it carried, if any.
struct DecodedChunk {
  Column column;
  std::optional<Bitmap> nulls;
};

// The checks every encoder of a Fixed column makes before it writes
// anything: the width fits its 16 bits ("Fixed width exceeds 65535") and
// every value is that wide ("Fixed value length differs from width").
ColumnarResult<void> check_fixed_column(const Column::Fixed& column);

}  // namespace quivel_core::columnar
