#include "sql/executor/create_index.h"

namespace quivel_sql {

// Placeholder until this statement's handler lands.
ExecutorResult<ExecutionResult> execute_create_index_in_txn(catalog::PersistentCatalog&, SqlTxn&, catalog::CatalogOverlay&, catalog::IndexMetadata, bool) {
  return std::unexpected(ExecutorError::UnsupportedOperation{"create_index inside a transaction is not available in this build"});
}

}  // namespace quivel_sql
