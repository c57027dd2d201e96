/*
 * Opens and closes the state an UPDATE or DELETE carries across its batches: start finds the table
 * and copies its entry, and result turns the gathered rows and count into the statement's answer.
 */
#include "sql/executor/dml_run.h"

#include <string>

#include "sql/executor/constraints.h"

namespace quivel_sql {

ExecutorResult<DmlRun> DmlRun::start(const catalog::Catalog& catalog, std::string_view table_name) {
  const catalog::TableMetadata* found = catalog.get_table(table_name);
  if (found == nullptr) return std::unexpected(ExecutorError::TableNotFound{std::string(table_name)});
  DmlRun run;
  run.table = *found;
  run.referenced = is_referenced(catalog, run.table);
  return run;
}

ExecutorResult<ExecutionResult> DmlRun::result(const std::optional<Projection>& returning) const {
  return dml_result(returning, table, returned, count);
}

}  // namespace quivel_sql
