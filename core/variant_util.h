#pragma once

// Small helpers for the tagged unions of the engine's value and error types.

#include <cstddef>
#include <type_traits>
#include <variant>

namespace quivel_core {

template <class T, class V>
struct IsAlternative : std::false_type {};
template <class T, class... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// T (less references and const) is one of the alternatives of variant V.
template <class T, class V>
concept AlternativeOf = IsAlternative<std::remove_cvref_t<T>, V>::value;

// The position of alternative T in variant V, as index() reports it.
template <class T, class V>
struct AlternativeIndex;
template <class T, class... Ts>
struct AlternativeIndex<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    std::size_t i = 0;
    while (!same[i]) ++i;
    return i;
  }();
};
template <class T, class V>
  requires AlternativeOf<T, V>
inline constexpr std::size_t alternative_index = AlternativeIndex<T, V>::value;

// Lambdas of a visit, one per alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace quivel_core
