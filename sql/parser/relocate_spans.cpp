// Moving a statement's spans from a fragment's lines and columns to the
// whole text's. Every record describes its fields (sql/ast/fields.h), so one
// walk over those descriptions reaches every location, whatever the tree
// holds, and a new record needs nothing here.

#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/box.h"
#include "sql/ast/ast.h"
#include "sql/ast/type_traits.h"
#include "sql/parser/script.h"

namespace quivel_sql::parser_bridge {

namespace {

using ast::is_box;
using ast::is_optional;
using ast::is_variant;
using ast::is_vector;

template <class T>
void relocate_in(T& value, ast::Location fragment_start) {
  if constexpr (std::is_same_v<T, ast::Location>) {
    value = relocated(value, fragment_start);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string>) {
    // a leaf without a position
  } else if constexpr (is_optional<T>::value) {
    if (value) relocate_in(*value, fragment_start);
  } else if constexpr (is_vector<T>::value) {
    for (auto& element : value) relocate_in(element, fragment_start);
  } else if constexpr (is_box<T>::value) {
    relocate_in(*value, fragment_start);
  } else if constexpr (is_variant<T>::value) {
    std::visit([&](auto& alternative) { relocate_in(alternative, fragment_start); }, value);
  } else if constexpr (std::is_same_v<T, ast::DataType>) {
    // a type name carries no position
  } else if constexpr (ast::DescribedRecord<T>) {
    std::apply([&](const auto&... field) { (relocate_in(value.*(field.member), fragment_start), ...); },
               ast::RecordInfo<T>::fields);
  } else if constexpr (requires { value.value; }) {
    relocate_in(value.value, fragment_start);  // the payload of an adjacently tagged variant
  } else {
    static_assert(std::is_empty_v<T>, "a syntax-tree type without a field description");
  }
}

}  // namespace

void relocate_spans(Statement& statement, ast::Location fragment_start) { relocate_in(statement, fragment_start); }

}  // namespace quivel_sql::parser_bridge
