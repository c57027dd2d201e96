#pragma once

// Column definitions as the catalog keeps them. CREATE TABLE converts its
// columns here, and so does the executor's ALTER TABLE ADD COLUMN, so that
// a column added later is the column it would have been at creation.

#include <string_view>

#include "sql/ast/ast.h"
#include "sql/catalog/metadata.h"

namespace quivel_sql::planner {

// The sequence that numbers a serial or identity column of `table`.
std::string generated_sequence_name(std::string_view table, std::string_view column);

// The metadata of one parsed column, outside any table: a generated
// sequence is named for the table "pending", which CREATE TABLE replaces by
// its own name. The column's CHECK and REFERENCES clauses are not kept here
// (CREATE TABLE makes them table constraints); nothing is checked and
// nothing can fail.
catalog::ColumnMetadata column_metadata_from_def(const ast::ColumnDef& def);

}  // namespace quivel_sql::planner
