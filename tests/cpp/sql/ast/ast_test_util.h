/*
 * Turns the RecordInfo and VariantInfo tables of a node type into plain vectors that a test can
 * compare with a literal list, and builds small nodes whose span is all zeros. kNoSpan is the
 * debug text of such a span, so expected strings can be put together from it.
 */
#pragma once

// Builders and field-table probes shared by the syntax-tree tests.

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sql/ast/ast.h"

namespace quivel_sql::ast {

using Fields = std::vector<std::pair<std::string, FieldRule>>;
inline constexpr FieldRule R = FieldRule::Required;
inline constexpr FieldRule O = FieldRule::Optional;
inline constexpr FieldRule D = FieldRule::Defaulted;

// The (key, rule) pairs of a record, in field order.
template <class T>
Fields fields_of() {
  Fields out;
  // The comma fold runs left to right, so tuple order is kept, and an empty tuple gives an empty
  // list.
  std::apply([&](const auto&... f) { (out.emplace_back(std::string(f.name), f.rule), ...); },
             RecordInfo<T>::fields);
  return out;
}

template <class V>
std::vector<std::string> variant_names() {
  return {VariantInfo<V>::names.begin(), VariantInfo<V>::names.end()};
}

inline const std::string kNoSpan =
    "Span { start: Location { line: 0, column: 0 }, end: Location { line: 0, column: 0 } }";

inline Expr col(std::string name) { return Expr{expr_kind::ColumnRef{std::nullopt, std::move(name)}, Span{}}; }
inline Expr num(std::string text) { return Expr{expr_kind::Literal{literal::Number{std::move(text)}}, Span{}}; }
inline FromItem table(std::string name, std::optional<std::string> alias = std::nullopt) {
  return from_item::Table{std::move(name), std::move(alias), {}, Span{}};
}

}  // namespace quivel_sql::ast
