#pragma once

// How a fill-null step replaces the nulls of every column: by a strategy
// (carry a neighbour, a statistic of the column, a constant) or by a value.

#include <cstdint>
#include <variant>

#include "core/variant_util.h"
#include "dataframe/scalar.h"

namespace quivel_dataframe {

enum class FillNullStrategy : std::uint8_t {
  Forward = 0,
  Backward = 1,
  Min = 2,
  Max = 3,
  Mean = 4,
  Zero = 5,
  One = 6,
};

class FillNull {
 public:
  struct Strategy {
    FillNullStrategy strategy;
    friend bool operator==(const Strategy&, const Strategy&) = default;
  };
  struct Value {
    Scalar value;
    friend bool operator==(const Value&, const Value&) = default;
  };
  using Variant = std::variant<Strategy, Value>;

  template <quivel_core::AlternativeOf<Variant> V>
  FillNull(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  friend bool operator==(const FillNull&, const FillNull&) = default;

 private:
  Variant v_;
};

}  // namespace quivel_dataframe
