#include "sql/executor/alter_table.h"

namespace quivel_sql {

// Placeholder until this statement's handler lands.
ExecutorResult<ExecutionResult> execute_alter_table_in_txn(catalog::PersistentCatalog&, SqlTxn&, catalog::CatalogOverlay&, std::string_view, bool, const ast::AlterTableAction&) {
  return std::unexpected(ExecutorError::UnsupportedOperation{"alter_table inside a transaction is not available in this build"});
}

}  // namespace quivel_sql
