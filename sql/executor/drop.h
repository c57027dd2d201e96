#pragma once

// DROP TABLE, DROP VIEW and DROP INDEX inside the caller's transaction:
// the object's stored keys and catalog records are deleted through the
// transaction and the drop is recorded in its overlay, so the object is
// gone for this transaction at once, for everybody else at commit, and
// back on rollback.

#include <string_view>

#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/types/executor_error.h"
#include "sql/executor/result.h"
#include "sql/storage/bridge.h"

namespace quivel_sql {

// The caller holds the shared catalog's lock for writing.
ExecutorResult<ExecutionResult> execute_drop_table_in_txn(const catalog::PersistentCatalog& shared, SqlTxn& txn,
                                                          catalog::CatalogOverlay& overlay, std::string_view name,
                                                          bool if_exists);
ExecutorResult<ExecutionResult> execute_drop_view_in_txn(const catalog::PersistentCatalog& shared, SqlTxn& txn,
                                                         catalog::CatalogOverlay& overlay, std::string_view name,
                                                         bool if_exists);
ExecutorResult<ExecutionResult> execute_drop_index_in_txn(const catalog::PersistentCatalog& shared, SqlTxn& txn,
                                                          catalog::CatalogOverlay& overlay, std::string_view name,
                                                          bool if_exists);

}  // namespace quivel_sql
