#pragma once

// The pieces of the catalog listings (Planner::metadata_values) that stand
// on their own: the listings' schemas and the text a column default shows.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/catalog/metadata.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::planner {

using MetadataColumn = std::pair<std::string_view, ResolvedType>;

// One column per pair, in order, every one nullable and plain: a listing
// promises nothing about its cells.
std::vector<catalog::ColumnMetadata> metadata_schema(std::span<const MetadataColumn> columns);

// A default as the listings show it: a literal as it would be written
// back in SQL, anything else (a call, an operator, a cast) nothing.
std::optional<std::string> metadata_default(const ast::OptionalBox<ast::Expr>& default_value);

}  // namespace quivel_sql::planner
