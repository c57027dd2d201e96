#pragma once

// Small helpers for the tagged unions of the engine's value and error types.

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

// Lambdas of a visit, one per alternative.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace quivel_core
