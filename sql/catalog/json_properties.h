#pragma once

// The table properties that hold syntax-tree pieces in their JSON form:
// the constraint list, and the column defaults, which have no field of
// their own in the stored table record. Both are rewritten from the table
// on every persist, so a loaded table's old text never outlives a change.

#include <string_view>
#include <unordered_map>

#include "sql/catalog/error.h"
#include "sql/catalog/metadata.h"

namespace quivel_sql::catalog {

// One compact JSON array of the table's constraints, when it has any.
inline constexpr std::string_view kConstraintsProperty = "quivel.relational.constraints";
// One compact JSON object, a member per column with a default, in column
// order: the column's name, and the default's expression document.
inline constexpr std::string_view kColumnDefaultsProperty = "quivel.relational.column_defaults";

// Sets both properties of `properties` from `table`, or leaves them out
// when the table has nothing for them. A tree too deep to be read back is
// refused, and `properties` is then unchanged.
CatalogResult<void> store_json_properties(const TableMetadata& table,
                                          std::unordered_map<std::string, std::string>& properties);

// Reads both properties of a loaded table back into its constraints and
// column defaults; a text that does not read, or a default naming no
// column, fails the load naming the table.
CatalogResult<void> load_json_properties(TableMetadata& table);

}  // namespace quivel_sql::catalog
