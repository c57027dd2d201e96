#pragma once

// Small pieces shared by the statements that write rows: bringing a value
// to its column's type, checking an INSERT column list, the duplicate keys
// of one upsert, the key values of named columns, and the translation of
// row and index storage failures into constraint violations.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/types/executor_error.h"
#include "sql/planner/logical_plan.h"
#include "sql/types/storage_error.h"
#include "sql/storage/value.h"

namespace quivel_sql {

// NULL, a value already of the column's type and a vector of the column's
// dimension stay as they are; anything else goes through CAST.
ExecutorResult<SqlValue> normalize_assignment_value(SqlValue value, const ResolvedType& column_type);
// Whether normalize_assignment_value keeps the value as it is: a caller
// with the value in place asks first and moves nothing.
bool assignable_as_is(const SqlValue& value, const ResolvedType& column_type);

// Every listed name must be a column; a shorter list must not leave out a
// NOT NULL or key column that has neither a default nor an identity.
ExecutorResult<void> validate_columns(const std::vector<catalog::ColumnMetadata>& columns,
                                      const std::vector<std::string>& listed);

// The columns an ON CONFLICT clause aims at: its own list, else the
// columns of the constraint or index it names, else the primary key.
// Empty when there is nothing to test.
ExecutorResult<std::vector<std::string>> conflict_target_columns(const catalog::TableMetadata& table,
                                                                 const catalog::Catalog& catalog,
                                                                 const OnConflictPlan& conflict);

// Two rows of one statement that carry the same key under `key_columns`
// fail before anything is written; rows with a NULL in the key are skipped.
ExecutorResult<void> reject_duplicate_conflict_keys(const catalog::TableMetadata& table,
                                                    const std::vector<std::string>& key_columns,
                                                    const OnConflictPlan& conflict,
                                                    const std::vector<std::vector<SqlValue>>& rows);

// Copies of the row's values at the named columns, in name order.
ExecutorResult<std::vector<SqlValue>> column_values(const catalog::TableMetadata& table,
                                                    const std::vector<std::string>& names,
                                                    const std::vector<SqlValue>& row);

// The FOREIGN KEY violation of a constraint: its name, else the table
// with the constraint's columns, "orders(customer_id)".
ExecutorError foreign_key_error(const std::optional<std::string>& name, std::string_view table,
                                const std::vector<std::string>& columns);

// Whether an expression reads nothing but its row: no subquery, which may
// read any table, and no volatile call, whose values would come out in
// another order were the expression evaluated at another point beside the
// statement's other expressions.
bool reads_only_its_row(const TypedExpr& expr);

// Whether `condition` over `row`, with the statement timestamp, is Boolean
// TRUE: FALSE, NULL and any other value keep nothing.
ExecutorResult<bool> evaluates_true(const TypedExpr& condition, std::span<const SqlValue> row);
// The same at `instant`, where the caller read the statement's once (see
// fixed_statement_timestamp); none reads it now.
ExecutorResult<bool> evaluates_true(const TypedExpr& condition, std::span<const SqlValue> row,
                                    std::optional<std::int64_t> instant);

// The instant of the statement open on this thread, read once for all the
// rows a statement evaluates: it stays put while the statement is open,
// whatever runs inside it. None where no statement is open, and each
// evaluation reads the live clock.
std::optional<std::int64_t> fixed_statement_timestamp();

// The combined row of a two-table statement: the target's values, then the
// other table's.
std::vector<SqlValue> joined_row(std::span<const SqlValue> target, std::span<const SqlValue> source);

// A row write's failure as the statement reports it.
ExecutorError map_storage_error(const catalog::TableMetadata& table, StorageError error);
// An index write's failure: a duplicate in the primary-key index is a
// PRIMARY KEY violation, in any other unique index a UNIQUE one.
ExecutorError map_index_error(const catalog::IndexMetadata& index, StorageError error);

// Whether a unique index leaves the row out: a key position beyond the row
// or holding NULL.
bool unique_key_incomplete(const catalog::IndexMetadata& index, const std::vector<SqlValue>& row);

// A table's indexes by kind, catalog order kept within each group.
struct TableIndexes {
  std::vector<catalog::IndexMetadata> btree;
  std::vector<catalog::IndexMetadata> fts;
  std::vector<catalog::IndexMetadata> hnsw;
};
TableIndexes split_indexes(const catalog::Catalog& catalog, std::string_view table);

}  // namespace quivel_sql
