#pragma once

// CREATE INDEX inside the caller's transaction: the index gets its id from
// the shared catalog's counter at once, is filled from the rows already
// stored, and its record is written through the transaction and recorded
// in its overlay.

#include <absl/functional/function_ref.h>

#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/types/executor_error.h"
#include "sql/executor/result.h"
#include "sql/storage/bridge.h"

namespace quivel_sql {

// Hands every stored row of `table` to `each` in row-id order, reading
// batches of kTablePageRows rows by fresh range scans into one reused row;
// the first failure ends the read and is returned.
ExecutorResult<void> for_each_stored_row(SqlTxn& txn, const catalog::TableMetadata& table,
                                         absl::FunctionRef<ExecutorResult<void>(const TableRow&)> each);

// Enters every stored row of `table` into the ordered index, reading
// batches of kTablePageRows rows by fresh range scans into one reused row.
// The entries are gathered (a small fixed-size record each) and written in
// key order, since a write set filled in order costs a fraction of one
// filled in row order; the write set holds every entry anyway. A unique
// index leaves out rows whose key holds NULL; two equal keys fail with the
// UNIQUE violation.
ExecutorResult<void> build_index_for_existing_rows(SqlTxn& txn, const catalog::TableMetadata& table,
                                                   const catalog::IndexMetadata& index);

// Enters the terms of every stored row into the full-text index, reading
// batches of kTablePageRows rows from row id 0 on. As for the ordered
// fill, the entries are gathered and written in key order.
ExecutorResult<void> build_fts_index_for_existing_rows(SqlTxn& txn, const catalog::TableMetadata& table,
                                                       const catalog::IndexMetadata& index);

// The caller holds the shared catalog's lock for writing.
ExecutorResult<ExecutionResult> execute_create_index_in_txn(catalog::PersistentCatalog& shared, SqlTxn& txn,
                                                            catalog::CatalogOverlay& overlay,
                                                            catalog::IndexMetadata index, bool if_not_exists);

}  // namespace quivel_sql
