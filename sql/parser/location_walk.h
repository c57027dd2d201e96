#pragma once

// One walk over every location a syntax tree holds. Every record describes
// its fields (sql/ast/fields.h), so the walk reaches every position,
// whatever the tree holds, and a new record needs nothing here. Used to
// move a statement's spans when the text around them moves.

#include <cstddef>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "sql/ast/ast.h"
#include "sql/ast/type_traits.h"

namespace quivel_sql::parser_bridge {

// Hands each location of a tree to `visit(ast::Location&)`. The walk
// recurses once per nested expression; a tree nested deeper than
// `max_depth` expressions is left part-way and the walk reports false, so a
// caller that cannot bound the tree's depth otherwise can refuse it.
template <class Visit>
class LocationWalk {
 public:
  explicit LocationWalk(Visit visit, std::size_t max_depth = std::numeric_limits<std::size_t>::max())
      : visit_(std::move(visit)), max_depth_(max_depth) {}

  template <class T>
  bool walk(T& value) {
    in(value);
    return !too_deep_;
  }

 private:
  template <class T>
  void in(T& value) {
    using ast::is_box;
    using ast::is_optional;
    using ast::is_variant;
    using ast::is_vector;
    if (too_deep_) return;
    if constexpr (std::is_same_v<T, ast::Location>) {
      visit_(value);
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string>) {
      // a leaf without a position
    } else if constexpr (std::is_same_v<T, ast::Expr>) {
      if (depth_ == max_depth_) {
        too_deep_ = true;
        return;
      }
      ++depth_;
      in(value.kind);
      in(value.span);
      --depth_;
    } else if constexpr (is_optional<T>::value) {
      if (value) in(*value);
    } else if constexpr (is_vector<T>::value) {
      for (auto& element : value) in(element);
    } else if constexpr (is_box<T>::value) {
      in(*value);
    } else if constexpr (is_variant<T>::value) {
      std::visit([&](auto& alternative) { in(alternative); }, value);
    } else if constexpr (std::is_same_v<T, ast::DataType>) {
      // a type name carries no position
    } else if constexpr (ast::DescribedRecord<T>) {
      std::apply([&](const auto&... field) { (in(value.*(field.member)), ...); }, ast::RecordInfo<T>::fields);
    } else if constexpr (requires { value.value; }) {
      in(value.value);  // the payload of an adjacently tagged variant
    } else {
      static_assert(std::is_empty_v<T>, "a syntax-tree type without a field description");
    }
  }

  Visit visit_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace quivel_sql::parser_bridge
