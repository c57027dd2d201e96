#pragma once

// TRUNCATE inside the caller's transaction: every row, the row-id counter
// and every index entry of the table go; its definition, records and
// sequences stay, so it is the same table with no rows.

#include <string_view>

#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/executor/error.h"
#include "sql/executor/result.h"
#include "sql/storage/bridge.h"

namespace quivel_sql {

// The caller holds the shared catalog's lock for writing.
ExecutorResult<ExecutionResult> execute_truncate(SqlTxn& txn, const catalog::PersistentCatalog& shared,
                                                 const catalog::CatalogOverlay& overlay, std::string_view name);

}  // namespace quivel_sql
