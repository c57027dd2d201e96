#pragma once

// ALTER TABLE inside the caller's transaction: one action changes a copy
// of the table's and its indexes' metadata, the stored rows are rewritten
// where the action changes their shape or values, and the changed records
// are written through the transaction and recorded in its overlay. What
// names the table or a column by name follows a rename: the implicit
// indexes, the owned sequences and the FOREIGN KEYs of every table that
// references it; a column that a CHECK or FOREIGN KEY names cannot be
// dropped, nor renamed when a CHECK reads it.

#include <string_view>

#include "sql/ast/ast.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/types/executor_error.h"
#include "sql/executor/result.h"
#include "sql/storage/bridge.h"

namespace quivel_sql {

// The caller holds the shared catalog's lock for writing.
ExecutorResult<ExecutionResult> execute_alter_table_in_txn(catalog::PersistentCatalog& shared, SqlTxn& txn,
                                                           catalog::CatalogOverlay& overlay, std::string_view name,
                                                           bool if_exists, const ast::AlterTableAction& action);

}  // namespace quivel_sql
