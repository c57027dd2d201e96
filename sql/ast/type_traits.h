#pragma once

// The shapes a syntax-tree field can have, for the code that walks every
// field of a record by its description (the reader, deep copies, span
// relocation): each needs to tell an optional, a list, a box and a union
// apart before it looks inside.

#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/box.h"

namespace quivel_sql::ast {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
// Read and written as the std::optional it stands for.
template <class T>
class OptionalBox;
template <class T>
struct is_optional<OptionalBox<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
struct is_box : std::false_type {};
template <class T>
struct is_box<quivel_core::Box<T>> : std::true_type {};

template <class T>
struct is_variant : std::false_type {};
template <class... Ts>
struct is_variant<std::variant<Ts...>> : std::true_type {};

}  // namespace quivel_sql::ast
