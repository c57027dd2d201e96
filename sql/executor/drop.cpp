#include "sql/executor/drop.h"

namespace quivel_sql {

// Placeholder until this statement's handler lands.
ExecutorResult<ExecutionResult> execute_drop_table_in_txn(const catalog::PersistentCatalog&, SqlTxn&, catalog::CatalogOverlay&, std::string_view, bool) {
  return std::unexpected(ExecutorError::UnsupportedOperation{"drop inside a transaction is not available in this build"});
}

// Placeholder until this statement's handler lands.
ExecutorResult<ExecutionResult> execute_drop_view_in_txn(const catalog::PersistentCatalog&, SqlTxn&, catalog::CatalogOverlay&, std::string_view, bool) {
  return std::unexpected(ExecutorError::UnsupportedOperation{"drop inside a transaction is not available in this build"});
}

// Placeholder until this statement's handler lands.
ExecutorResult<ExecutionResult> execute_drop_index_in_txn(const catalog::PersistentCatalog&, SqlTxn&, catalog::CatalogOverlay&, std::string_view, bool) {
  return std::unexpected(ExecutorError::UnsupportedOperation{"drop inside a transaction is not available in this build"});
}

}  // namespace quivel_sql
