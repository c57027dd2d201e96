#include "sql/executor/update.h"

#include "core/try.h"
#include "sql/executor/constraints.h"
#include "sql/executor/dml_helpers.h"
#include "sql/executor/dml_run.h"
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

// Whether a value of `type` always equals itself: a float can be NaN, and
// so can a part of a vector or a nested value.
bool equals_itself(const ResolvedType& type) {
  using T = ResolvedType;
  return !type.is_any_of<T::Float, T::Double, T::Vector, T::Array, T::Map, T::Struct>();
}

// Whether the statement's changes can leave every index key of the table
// as it was, so that no change needs the row it replaces: the table is
// referenced by no foreign key, and no index holds an assigned column (a
// full-text index replaces a changed text's terms, which it reads from the
// old row). An index key of an unassigned column
// counts as unchanged only where its values always equal themselves, as
// the index writer compares them.
bool keys_stay(const catalog::Catalog& catalog, const catalog::TableMetadata& table,
               const std::vector<TypedAssignment>& assignments, bool referenced) {
  if (referenced) return false;
  const TableIndexes indexes = split_indexes(catalog, table.name);
  for (const auto* group : {&indexes.btree, &indexes.fts, &indexes.hnsw}) {
    for (const catalog::IndexMetadata& index : *group) {
      for (const std::size_t p : index.column_indices) {
        if (p >= table.columns.size() || !equals_itself(table.columns[p].data_type)) return false;
        for (const TypedAssignment& assignment : assignments) {
          if (assignment.column_index == p) return false;
        }
      }
    }
  }
  return true;
}

// The assignments that decide their column's new value: a later one to
// the same column wins over an earlier one.
std::vector<std::size_t> deciding_assignments(const std::vector<TypedAssignment>& assignments) {
  std::vector<std::size_t> deciding;
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    bool overridden = false;
    for (std::size_t j = i + 1; j < assignments.size(); ++j) {
      overridden = overridden || assignments[j].column_index == assignments[i].column_index;
    }
    if (!overridden) deciding.push_back(i);
  }
  return deciding;
}

// How a statement builds its changes. With `keys_stay` a change holds its
// new row alone: the values are assigned over the row read, in place, and
// only the rows are written.
struct ChangePlan {
  bool constrained = false;
  bool keys_stay = false;
  std::vector<std::size_t> deciding;  // with keys_stay
  // Of every evaluation, as evaluates_true takes it.
  std::optional<std::int64_t> instant;
};

// The candidate's new values built over its own, when the change alters
// any; false for an unchanged row, which is left as it was read. Every
// assignment is evaluated over `row` before any is made, so each sees the
// old values.
ExecutorResult<bool> assign_in_place(const catalog::TableMetadata& table,
                                     const std::vector<TypedAssignment>& assignments, const ChangePlan& plan,
                                     std::span<const SqlValue> row, std::vector<SqlValue>& values,
                                     std::vector<SqlValue>& assigned) {
  QUIVEL_TRY(evaluate_assignments(table, assignments, row, values.size(), assigned, plan.instant));
  bool changed = false;
  for (const std::size_t i : plan.deciding) {
    changed = changed || !(values[assignments[i].column_index] == assigned[i]);
  }
  if (!changed) return false;
  for (std::size_t i = 0; i < assignments.size(); ++i) values[assignments[i].column_index] = std::move(assigned[i]);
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
                                          const std::optional<JoinedDmlSource>& join_source, const ChangePlan& plan,
                                          std::span<TableRow> candidates, std::vector<RowChange>& changes) {
  std::size_t made = 0;
  std::vector<SqlValue> joined;
  std::vector<SqlValue> assigned;
  for (TableRow& candidate : candidates) {
    // Without a source or a filter every candidate is evaluated over its
    // own values.
    std::optional<std::span<const SqlValue>> row(candidate.values);
    if (join_source || filter) {
      QUIVEL_TRY_ASSIGN(row, candidate_row(txn, catalog, candidate, join_source, filter, joined, plan.instant));
      if (!row) continue;
    }
    if (made == changes.size()) changes.emplace_back();
    RowChange& change = changes[made];
    if (plan.keys_stay) {
      QUIVEL_TRY_ASSIGN(const bool changed,
                        assign_in_place(table, assignments, plan, *row, candidate.values, assigned));
      if (!changed) continue;
      if (plan.constrained) QUIVEL_TRY(validate_row(txn, catalog, table, candidate.values));
      change.new_values.swap(candidate.values);
    } else {
      QUIVEL_TRY(assign_values_into(table, assignments, candidate.values, *row, change.new_values, plan.instant));
      if (assigned_unchanged(assignments, candidate.values, change.new_values)) continue;
      if (plan.constrained) QUIVEL_TRY(validate_row(txn, catalog, table, change.new_values));
      change.old_values.swap(candidate.values);
    }
    change.row_id = candidate.row_id;
    ++made;
  }
  return made;
}

// The referential actions of every change when the table is `referenced`,
// then the changes. The batch's rows were read by its scan, and ON UPDATE
// actions change rows but remove none, so each row is rewritten without
// being looked up again.
ExecutorResult<void> write_changes(SqlTxn& txn, const catalog::Catalog& catalog, const catalog::TableMetadata& table,
                                   bool referenced, const ChangePlan& plan, std::span<const RowChange> changes,
                                   RunBuffers* buffers) {
  if (plan.keys_stay) return overwrite_rows(txn, table, changes, buffers);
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
  QUIVEL_TRY_ASSIGN(DmlRun run, DmlRun::start(catalog, table_name));
  const catalog::TableMetadata& table = run.table;
  std::optional<std::vector<TableRow>> by_key;
  if (filter) {
    QUIVEL_TRY_ASSIGN(by_key, lookup_primary_key_equality(txn, catalog, table, *filter));
  }
  std::vector<RowChange> changes;
  ChangePlan plan;
  plan.constrained = has_row_constraints(table);
  plan.keys_stay = keys_stay(catalog, table, assignments, run.referenced);
  if (plan.keys_stay) plan.deciding = deciding_assignments(assignments);
  plan.instant = fixed_statement_timestamp();
  // A filter over the table's own row is evaluated as the rows are read, on
  // the columns it reads alone, so that only the rows it keeps are decoded
  // whole; it reads nothing else and calls nothing volatile, so evaluating
  // it ahead of the assignments of the rows before changes nothing they see.
  const std::vector<bool> filter_columns =
      filter && !by_key && !join_source ? columns_a_filter_reads(*filter, table.columns.size()) : std::vector<bool>{};
  const bool filtered_read = !filter_columns.empty();
  const std::optional<evaluator::direct::StoredRowProgram> filter_program =
      filtered_read ? evaluator::direct::StoredRowProgram::compile(*filter) : std::nullopt;
  // A referential action may change rows of the table past those read,
  // which the batches must read as changed: its rows are then read as the
  // statement goes.
  std::optional<FilteredReadAhead> ahead =
      filter_program && !run.referenced ? FilteredReadAhead::read(txn, table, *filter_program) : std::nullopt;
  std::optional<ExecutorError> filter_failed;
  StatementRunBuffers buffers;
  for (;;) {
    if (by_key) {
      // The key's rows are the one batch.
      if (run.cursor.done) break;
      run.candidates = std::move(*by_key);
      run.cursor.done = true;
    } else if (filtered_read) {
      if (run.cursor.done) break;
      QUIVEL_TRY(read_filtered_batch(txn, table, run.cursor, *filter, filter_columns, plan.instant, run.candidates,
                                     filter_failed, filter_program ? &*filter_program : nullptr,
                                     ahead ? &*ahead : nullptr));
    } else {
      QUIVEL_TRY(read_batch(txn, table, run.cursor, run.candidates));
      if (run.candidates.empty()) break;
    }
    QUIVEL_TRY_ASSIGN(const std::size_t made,
                      batch_changes(txn, catalog, table, assignments, filtered_read ? std::nullopt : filter,
                                    join_source, plan, run.candidates, changes));
    // The filter failed on the row after the last one kept: the rows
    // before it are dealt with, and nothing of the batch is written.
    if (filter_failed) return std::unexpected(std::move(*filter_failed));
    if (made == 0) continue;
    const std::span<RowChange> batch(changes.data(), made);
    QUIVEL_TRY(write_changes(txn, catalog, table, run.referenced, plan, batch, buffers.get()));
    run.count += made;
    if (returning) {
      for (RowChange& change : batch) run.returned.push_back(TableRow{change.row_id, std::move(change.new_values)});
    }
  }
  return run.result(returning);
}

}  // namespace quivel_sql
