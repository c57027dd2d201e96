#include "sql/executor/update.h"

#include "core/try.h"
#include "sql/executor/constraints.h"
#include "sql/executor/dml_rows.h"
#include "sql/executor/primary_key_path.h"
#include "sql/executor/row_writers.h"

namespace quivel_sql {

namespace {

// The changes of one batch of candidates, each checked before any of them
// is written.
ExecutorResult<std::vector<RowChange>> batch_changes(SqlTxn& txn, const catalog::Catalog& catalog,
                                                     const catalog::TableMetadata& table,
                                                     const std::vector<TypedAssignment>& assignments,
                                                     const std::optional<TypedExpr>& filter,
                                                     const std::optional<JoinedDmlSource>& join_source,
                                                     std::vector<TableRow> candidates) {
  std::vector<RowChange> changes;
  changes.reserve(candidates.size());
  std::vector<SqlValue> joined;
  for (TableRow& candidate : candidates) {
    QUIVEL_TRY_ASSIGN(const std::optional<std::span<const SqlValue>> row,
                      candidate_row(txn, catalog, candidate, join_source, filter, joined));
    if (!row) continue;
    QUIVEL_TRY_ASSIGN(std::vector<SqlValue> values, assigned_values(table, assignments, candidate.values, *row));
    if (values == candidate.values) continue;
    QUIVEL_TRY(validate_row(txn, catalog, table, values));
    changes.push_back(RowChange{candidate.row_id, std::move(candidate.values), std::move(values)});
  }
  return changes;
}

// The referential actions of every change, then the changes. The batch's
// rows were read by its scan, and ON UPDATE actions change rows but remove
// none, so each row is rewritten without being looked up again.
ExecutorResult<void> write_changes(SqlTxn& txn, const catalog::Catalog& catalog, const catalog::TableMetadata& table,
                                   const std::vector<RowChange>& changes) {
  if (is_referenced(catalog, table)) {
    ActionVisits visits;
    for (const RowChange& change : changes) {
      QUIVEL_TRY(apply_parent_update(txn, catalog, table, TableRow{change.row_id, change.old_values},
                                     change.new_values, 0, visits));
    }
  }
  return apply_changes(txn, catalog, table, changes, StoredRows::ReadByCaller);
}

}  // namespace

ExecutorResult<ExecutionResult> execute_update_with_returning(SqlTxn& txn, const catalog::Catalog& catalog,
                                                              std::string_view table_name,
                                                              const std::vector<TypedAssignment>& assignments,
                                                              const std::optional<TypedExpr>& filter,
                                                              const std::optional<JoinedDmlSource>& join_source,
                                                              const std::optional<Projection>& returning) {
  const catalog::TableMetadata* found = catalog.get_table(table_name);
  if (found == nullptr) return std::unexpected(ExecutorError::TableNotFound{std::string(table_name)});
  const catalog::TableMetadata table = *found;

  std::optional<std::vector<TableRow>> by_key;
  if (filter) {
    QUIVEL_TRY_ASSIGN(by_key, lookup_primary_key_equality(txn, catalog, table, *filter));
  }
  std::vector<TableRow> returned;
  std::uint64_t count = 0;
  BatchCursor cursor;
  for (;;) {
    std::vector<TableRow> candidates;
    if (by_key) {
      // The key's rows are the one batch.
      if (cursor.done) break;
      candidates = std::move(*by_key);
      cursor.done = true;
    } else {
      QUIVEL_TRY_ASSIGN(candidates, read_batch(txn, table, cursor));
      if (candidates.empty()) break;
    }
    QUIVEL_TRY_ASSIGN(std::vector<RowChange> changes,
                      batch_changes(txn, catalog, table, assignments, filter, join_source, std::move(candidates)));
    if (changes.empty()) continue;
    QUIVEL_TRY(write_changes(txn, catalog, table, changes));
    count += changes.size();
    if (returning) {
      for (RowChange& change : changes) returned.push_back(TableRow{change.row_id, std::move(change.new_values)});
    }
  }
  return dml_result(returning, table, returned, count);
}

}  // namespace quivel_sql
