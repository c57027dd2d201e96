#pragma once

// CREATE INDEX inside the caller's transaction: the index gets its id from
// the shared catalog's counter at once, is filled from the rows already
// stored, and its record is written through the transaction and recorded
// in its overlay.

#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/executor/error.h"
#include "sql/executor/result.h"
#include "sql/storage/bridge.h"

namespace quivel_sql {

// The caller holds the shared catalog's lock for writing.
ExecutorResult<ExecutionResult> execute_create_index_in_txn(catalog::PersistentCatalog& shared, SqlTxn& txn,
                                                            catalog::CatalogOverlay& overlay,
                                                            catalog::IndexMetadata index, bool if_not_exists);

}  // namespace quivel_sql
