#include "sql/executor/truncate.h"

namespace quivel_sql {

// Placeholder until this statement's handler lands.
ExecutorResult<ExecutionResult> execute_truncate(SqlTxn&, const catalog::PersistentCatalog&, const catalog::CatalogOverlay&, std::string_view) {
  return std::unexpected(ExecutorError::UnsupportedOperation{"truncate inside a transaction is not available in this build"});
}

}  // namespace quivel_sql
