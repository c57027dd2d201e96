#include "sql/executor/delete.h"

#include "core/try.h"
#include "sql/executor/constraints.h"
#include "sql/executor/dml_rows.h"
#include "sql/executor/row_writers.h"

namespace quivel_sql {

ExecutorResult<ExecutionResult> execute_delete_with_returning(SqlTxn& txn, const catalog::Catalog& catalog,
                                                              std::string_view table_name,
                                                              const std::optional<TypedExpr>& filter,
                                                              const std::optional<JoinedDmlSource>& join_source,
                                                              const std::optional<Projection>& returning) {
  const catalog::TableMetadata* found = catalog.get_table(table_name);
  if (found == nullptr) return std::unexpected(ExecutorError::TableNotFound{std::string(table_name)});
  const catalog::TableMetadata table = *found;

  std::vector<TableRow> returned;
  std::uint64_t count = 0;
  BatchCursor cursor;
  for (;;) {
    QUIVEL_TRY_ASSIGN(std::vector<TableRow> candidates, read_batch(txn, table, cursor));
    if (candidates.empty()) break;
    std::vector<TableRow> doomed;
    std::vector<SqlValue> joined;
    for (TableRow& candidate : candidates) {
      QUIVEL_TRY_ASSIGN(const std::optional<std::span<const SqlValue>> row,
                        candidate_row(txn, catalog, candidate, join_source, filter, joined));
      if (row) doomed.push_back(std::move(candidate));
    }
    if (doomed.empty()) continue;
    if (is_referenced(catalog, table)) {
      ActionVisits visits;
      for (const TableRow& row : doomed) QUIVEL_TRY(apply_parent_delete(txn, catalog, table, row, 0, visits));
    }
    QUIVEL_TRY(apply_deletes(txn, catalog, table, doomed));
    count += doomed.size();
    if (returning) returned.insert(returned.end(), std::make_move_iterator(doomed.begin()),
                                   std::make_move_iterator(doomed.end()));
  }
  return dml_result(returning, table, returned, count);
}

}  // namespace quivel_sql
