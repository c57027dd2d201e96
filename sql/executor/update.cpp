#include "sql/executor/update.h"

#include "core/try.h"
#include "sql/executor/constraints.h"
#include "sql/executor/dml_rows.h"
#include "sql/executor/primary_key_path.h"
#include "sql/executor/row_writers.h"

namespace quivel_sql {

namespace {

// Whether every assigned column keeps its old value. The new values start
// as a copy of the old ones, so no other column can differ.
bool assigned_unchanged(const std::vector<TypedAssignment>& assignments, const std::vector<SqlValue>& old_values,
                        const std::vector<SqlValue>& new_values) {
  for (const TypedAssignment& assignment : assignments) {
    const std::uint64_t at = assignment.column_index;
    if (!(old_values[at] == new_values[at])) return false;
  }
  return true;
}

// The changes of one batch of candidates, each checked before any of them
// is written, made over the first entries of `changes`; how many. A
// change's old values are swapped with its candidate's, so the entries and
// the candidates keep lending their buffers to the statement's next batch.
ExecutorResult<std::size_t> batch_changes(SqlTxn& txn, const catalog::Catalog& catalog,
                                          const catalog::TableMetadata& table,
                                          const std::vector<TypedAssignment>& assignments,
                                          const std::optional<TypedExpr>& filter,
                                          const std::optional<JoinedDmlSource>& join_source, bool constrained,
                                          std::span<TableRow> candidates, std::vector<RowChange>& changes) {
  std::size_t made = 0;
  std::vector<SqlValue> joined;
  for (TableRow& candidate : candidates) {
    QUIVEL_TRY_ASSIGN(const std::optional<std::span<const SqlValue>> row,
                      candidate_row(txn, catalog, candidate, join_source, filter, joined));
    if (!row) continue;
    if (made == changes.size()) changes.emplace_back();
    RowChange& change = changes[made];
    QUIVEL_TRY(assign_values_into(table, assignments, candidate.values, *row, change.new_values));
    if (assigned_unchanged(assignments, candidate.values, change.new_values)) continue;
    if (constrained) QUIVEL_TRY(validate_row(txn, catalog, table, change.new_values));
    change.row_id = candidate.row_id;
    change.old_values.swap(candidate.values);
    ++made;
  }
  return made;
}

// The referential actions of every change when the table is `referenced`,
// then the changes. The batch's rows were read by its scan, and ON UPDATE
// actions change rows but remove none, so each row is rewritten without
// being looked up again.
ExecutorResult<void> write_changes(SqlTxn& txn, const catalog::Catalog& catalog, const catalog::TableMetadata& table,
                                   bool referenced, std::span<const RowChange> changes) {
  if (referenced) {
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
  std::vector<TableRow> candidates;
  std::vector<RowChange> changes;
  // No statement changes the catalog while this one runs.
  const bool referenced = is_referenced(catalog, table);
  const bool constrained = has_row_constraints(table);
  for (;;) {
    if (by_key) {
      // The key's rows are the one batch.
      if (cursor.done) break;
      candidates = std::move(*by_key);
      cursor.done = true;
    } else {
      QUIVEL_TRY(read_batch(txn, table, cursor, candidates));
      if (candidates.empty()) break;
    }
    QUIVEL_TRY_ASSIGN(const std::size_t made, batch_changes(txn, catalog, table, assignments, filter, join_source,
                                                            constrained, candidates, changes));
    if (made == 0) continue;
    const std::span<RowChange> batch(changes.data(), made);
    QUIVEL_TRY(write_changes(txn, catalog, table, referenced, batch));
    count += made;
    if (returning) {
      for (RowChange& change : batch) returned.push_back(TableRow{change.row_id, std::move(change.new_values)});
    }
  }
  return dml_result(returning, table, returned, count);
}

}  // namespace quivel_sql
