#pragma once

// Size and count arithmetic that saturates at the type's largest value
// instead of wrapping, so an absurd request is refused by a limit check and
// never turns into a small one.

#include <limits>
#include <type_traits>

namespace quivel_core {

// The second operand takes the first's type, so `saturating_add(n, 1)`
// stays in n's width.
template <class T>
  requires std::is_unsigned_v<T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) {
  T sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<T>::max();
  return sum;
}

template <class T>
  requires std::is_unsigned_v<T>
constexpr T saturating_mul(T a, std::type_identity_t<T> b) {
  T product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<T>::max();
  return product;
}

}  // namespace quivel_core
