#pragma once

// TRUNCATE inside the caller's transaction: every row, the row-id counter
// and every index entry of the table go; its definition, records and
// sequences stay, so it is the same table with no rows. DROP TABLE empties
// a table the same way before it removes the table itself.

#include <string_view>

#include "sql/catalog/metadata.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/types/executor_error.h"
#include "sql/executor/result.h"
#include "sql/storage/bridge.h"

namespace quivel_sql {

// Deletes every key under `prefix`, a failure as the executor's storage error.
ExecutorResult<void> delete_keys(SqlTxn& txn, std::string_view prefix);

// Deletes the table's rows, its row-id counter (so that row ids start at 1
// again) and the entries of every index the transaction sees for it, each
// vector index's stored graph whole.
ExecutorResult<void> clear_table_data(SqlTxn& txn, const catalog::TxnCatalogView& view,
                                      const catalog::TableMetadata& table);

// Refuses, under `operation`, a table that another table's FOREIGN KEY
// references: emptying or removing it would leave that table's rows
// pointing at nothing. Names the first referencing table by byte order.
ExecutorResult<void> ensure_not_referenced(const catalog::TxnCatalogView& view, const catalog::TableMetadata& table,
                                           std::string_view operation);

// The caller holds the shared catalog's lock, for reading at least.
ExecutorResult<ExecutionResult> execute_truncate(SqlTxn& txn, const catalog::PersistentCatalog& shared,
                                                 const catalog::CatalogOverlay& overlay, std::string_view name);

}  // namespace quivel_sql
