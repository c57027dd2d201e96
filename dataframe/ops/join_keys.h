#pragma once

// The key columns of a join: the same names on both sides (`On`, the right
// side's key columns then leave the output), or a left and a right list
// paired by position (`LeftRight`, both sides' keys stay).

#include <string>
#include <variant>
#include <vector>

#include "core/variant_util.h"

namespace quivel_dataframe {

class JoinKeys {
 public:
  struct On {
    std::vector<std::string> columns;
    friend bool operator==(const On&, const On&) = default;
  };
  struct LeftRight {
    std::vector<std::string> left;
    std::vector<std::string> right;
    friend bool operator==(const LeftRight&, const LeftRight&) = default;
  };
  using Variant = std::variant<On, LeftRight>;

  template <quivel_core::AlternativeOf<Variant> V>
  JoinKeys(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant value

  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  friend bool operator==(const JoinKeys&, const JoinKeys&) = default;

 private:
  Variant v_;
};

}  // namespace quivel_dataframe
