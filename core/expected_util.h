#pragma once

// transform_error over std::expected, which the standard library the engine
// builds with (GCC 12's) does not have yet as a member. Each layer takes in
// a result of the layer below this way: the value as it is, the error
// wrapped in its own.

#include <expected>
#include <type_traits>
#include <utility>

namespace quivel_core {

// `r` with its error passed through `convert` and its value, if any, moved.
template <class T, class E, class F>
std::expected<T, std::invoke_result_t<F&, E>> transform_error(std::expected<T, E> r, F convert) {
  if (!r) return std::unexpected(convert(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace quivel_core
