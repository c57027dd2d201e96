#pragma once

// VariantError: what every error class of the engine has over its tagged
// union of cases, written once. An error class declares its cases in a
// struct of their own (the nested alternative structs and `using Variant`),
// derives from VariantError over it, and keeps only what is its own: the
// message, helpers, comparisons. Deriving from the cases struct keeps
// `Error::KeyNotFound` and the like naming the alternatives everywhere.
// Kept to these includes because every error header, so nearly every
// translation unit, reads it.

#include <cstdint>
#include <variant>

#include "core/variant_util.h"

namespace quivel_core {

// `Index` is the type index() reports, as each error class has always
// reported it.
template <class Cases, class Index = std::size_t>
class VariantError : public Cases {
 public:
  using Variant = typename Cases::Variant;

  template <AlternativeOf<Variant> V>
  VariantError(V&& v) : v_(std::forward<V>(v)) {}  // NOLINT: implicit from a case value

  // The position of the case in Variant; other layers convert by it.
  Index index() const { return static_cast<Index>(v_.index()); }

  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }

  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

  const Variant& variant() const { return v_; }

 protected:
  // For the classes whose callers may rewrite a case in place; they offer
  // it as a non-const variant().
  Variant& mutable_variant() { return v_; }

 private:
  Variant v_;
};

}  // namespace quivel_core
