#pragma once

// The stored form of a table's constraint list: the table property
// "quivel.relational.constraints", holding the list as compact JSON in the
// syntax tree's JSON form. Until that JSON form exists, writing stores
// nothing and reading yields no constraints; these two functions are the
// only place that changes when it lands.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/ast/ast.h"

namespace quivel_sql::catalog {

inline constexpr std::string_view kConstraintsProperty = "quivel.relational.constraints";

// The property text for a non-empty list, or nullopt to store no property.
std::optional<std::string> write_constraints_property(const std::vector<ast::TableConstraint>& constraints);

// The list held by a stored property text (whitespace around the array
// allowed), or the reason it does not read.
std::expected<std::vector<ast::TableConstraint>, std::string> read_constraints_property(std::string_view text);

}  // namespace quivel_sql::catalog
