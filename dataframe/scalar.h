#pragma once

// A literal value of a DataFrame expression and of a fill-null setting.
// Its Arrow types are Null, Boolean, Int64, Float64 and Utf8.

#include <cstdint>
#include <string>
#include <variant>

#include "core/variant_util.h"

namespace quivel_dataframe {

class Scalar {
 public:
  struct Null {
    friend bool operator==(const Null&, const Null&) = default;
  };
  struct Boolean {
    bool value;
    friend bool operator==(const Boolean&, const Boolean&) = default;
  };
  struct Int64 {
    std::int64_t value;
    friend bool operator==(const Int64&, const Int64&) = default;
  };
  struct Float64 {
    double value;
    friend bool operator==(const Float64&, const Float64&) = default;
  };
  struct Utf8 {
    std::string value;
    friend bool operator==(const Utf8&, const Utf8&) = default;
  };
  using Variant = std::variant<Null, Boolean, Int64, Float64, Utf8>;

  Scalar() : v_(Null{}) {}
  template <quivel_core::AlternativeOf<Variant> V>
  Scalar(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

  // Null, Boolean(true), Int64(-1), Float64(1.0), Utf8("a").
  void append_debug(std::string& out) const;

  friend bool operator==(const Scalar&, const Scalar&) = default;

 private:
  Variant v_;
};

}  // namespace quivel_dataframe
