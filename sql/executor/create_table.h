#pragma once

// CREATE TABLE and CREATE VIEW inside the caller's transaction: the table
// gets its ids from the shared catalog's counters at once, its records and
// owned sequences are written through the transaction, and it is recorded
// in the transaction's overlay, so that later statements of the same
// transaction see it and everybody else only after the commit.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/types/executor_error.h"
#include "sql/executor/result.h"
#include "sql/executor/storage_options.h"
#include "sql/storage/bridge.h"

namespace quivel_sql {

// The position of the first column of each name, byte for byte.
ExecutorResult<std::vector<std::size_t>> resolve_column_indices(const catalog::TableMetadata& table,
                                                                const std::vector<std::string>& names);

// Whether the columns at `positions` can be keys of an ordered index: the
// key encoding has no order for JSON and nested values and no form for
// DECIMAL, INTERVAL and VECTOR values. Fails with InvalidOperation under
// `operation`.
ExecutorResult<void> ensure_indexable_columns(const std::vector<catalog::ColumnMetadata>& columns,
                                              const std::vector<std::size_t>& positions, std::string_view operation);

// Names of the implicit primary-key indexes, which only CREATE TABLE makes
// and only DROP TABLE removes.
inline constexpr std::string_view kPrimaryKeyIndexPrefix = "__pk_";

// The names of a table's implicit unique indexes: the primary key's, and
// that of the unnamed UNIQUE constraint at `position` of its constraints.
std::string primary_key_index_name(std::string_view table);
std::string unique_index_name(std::string_view table, std::size_t position);

// The caller holds the shared catalog's lock for writing. A view comes
// with an empty option list. Checks FOREIGN KEY targets as the transaction
// sees the catalog and creates one unique index for the primary key and
// one per distinct UNIQUE column list.
ExecutorResult<ExecutionResult> execute_create_table_in_txn(catalog::PersistentCatalog& shared, SqlTxn& txn,
                                                            catalog::CatalogOverlay& overlay,
                                                            catalog::TableMetadata table,
                                                            const std::vector<TableOption>& options,
                                                            bool if_not_exists);

}  // namespace quivel_sql
