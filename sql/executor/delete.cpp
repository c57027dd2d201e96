#include "sql/executor/delete.h"

#include <set>

#include "core/try.h"
#include "sql/executor/constraints.h"
#include "sql/executor/dml_helpers.h"
#include "sql/executor/dml_run.h"
#include "sql/executor/dml_rows.h"
#include "sql/executor/query/columnar_scan.h"
#include "sql/executor/query/subquery.h"
#include "sql/executor/row_writers.h"

namespace quivel_sql {

namespace {

// The columns a DELETE decodes of the rows it reads: those its filter
// reads and those of the B-tree index entries it removes, for a statement
// that needs nothing else of a removed row. Empty, every column, where
// rows are needed whole: for RETURNING, a USING source, referential
// actions, a full-text or vector index, or a filter with a subquery, which
// may read any column.
std::vector<bool> columns_to_read(const catalog::Catalog& catalog, const catalog::TableMetadata& table,
                                  const std::optional<TypedExpr>& filter,
                                  const std::optional<JoinedDmlSource>& join_source,
                                  const std::optional<Projection>& returning, bool referenced) {
  if (returning || join_source || referenced) return {};
  if (filter && query::contains_subquery(*filter)) return {};
  const TableIndexes indexes = split_indexes(catalog, table.name);
  if (!indexes.fts.empty() || !indexes.hnsw.empty()) return {};
  std::set<std::size_t> positions;
  if (filter) columnar_scan::collect_column_indices(*filter, positions);
  for (const catalog::IndexMetadata& index : indexes.btree) positions.insert(index.column_indices.begin(),
                                                                              index.column_indices.end());
  std::vector<bool> read(table.columns.size(), false);
  for (const std::size_t p : positions) {
    // A column past the table's is one decoding cannot skip to: the rows
    // are then read whole.
    if (p >= read.size()) return {};
    read[p] = true;
  }
  return read;
}

}  // namespace

ExecutorResult<ExecutionResult> execute_delete_with_returning(SqlTxn& txn, const catalog::Catalog& catalog,
                                                              std::string_view table_name,
                                                              const std::optional<TypedExpr>& filter,
                                                              const std::optional<JoinedDmlSource>& join_source,
                                                              const std::optional<Projection>& returning) {
  QUIVEL_TRY_ASSIGN(DmlRun run, DmlRun::start(catalog, table_name));
  const catalog::TableMetadata& table = run.table;
  std::vector<SqlValue> joined;
  const std::vector<bool> read = columns_to_read(catalog, table, filter, join_source, returning, run.referenced);
  const std::optional<std::int64_t> instant = fixed_statement_timestamp();
  // A filter over the row alone, compiled, is evaluated as the rows are
  // read, and the rows it leaves are never decoded: it calls nothing and
  // reads nothing else, and fails on no row, so the rows it decides meet
  // the same end in the same order.
  const std::optional<evaluator::direct::StoredRowProgram> program =
      filter && !join_source ? evaluator::direct::StoredRowProgram::compile(*filter) : std::nullopt;
  std::vector<bool> decided;
  // A referential action may remove rows of the table past those read,
  // which the batches must not meet again: its rows are then read as the
  // statement goes.
  std::optional<FilteredReadAhead> ahead =
      program && !run.referenced ? FilteredReadAhead::read(txn, table, *program) : std::nullopt;
  StatementRunBuffers buffers;
  for (;;) {
    if (program) {
      if (run.cursor.done) break;
      QUIVEL_TRY(read_programmed_batch(txn, table, run.cursor, *program, run.candidates, decided, read,
                                       ahead ? &*ahead : nullptr));
    } else {
      QUIVEL_TRY(read_batch(txn, table, run.cursor, run.candidates, read));
      if (run.candidates.empty()) break;
    }
    // The doomed rows are gathered at the front, in order, by swaps, so the
    // batch's rows keep their buffers for the next batch.
    std::size_t doomed_count = 0;
    for (std::size_t i = 0; i < run.candidates.size(); ++i) {
      TableRow& candidate = run.candidates[i];
      if (!program || !decided[i]) {
        QUIVEL_TRY_ASSIGN(const std::optional<std::span<const SqlValue>> row,
                          candidate_row(txn, catalog, candidate, join_source, filter, joined, instant));
        if (!row) continue;
      }
      if (&candidate != &run.candidates[doomed_count]) std::swap(candidate, run.candidates[doomed_count]);
      ++doomed_count;
    }
    if (doomed_count == 0) continue;
    const std::span<const TableRow> doomed(run.candidates.data(), doomed_count);
    if (run.referenced) {
      ActionVisits visits;
      for (const TableRow& row : doomed) QUIVEL_TRY(apply_parent_delete(txn, catalog, table, row, 0, visits));
    }
    QUIVEL_TRY(apply_deletes(txn, catalog, table, doomed, buffers.get()));
    run.count += doomed_count;
    if (returning) run.returned.insert(run.returned.end(), doomed.begin(), doomed.end());
  }
  return run.result(returning);
}

}  // namespace quivel_sql
