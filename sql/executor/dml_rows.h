#pragma once

// How UPDATE, DELETE and MERGE read the rows they change: batches of the
// target table by fresh range scans, the FROM or USING source matched row
// by row, the SET list applied over the old values, and the RETURNING rows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/catalog/metadata.h"
#include "sql/evaluator/direct.h"
#include "sql/types/executor_error.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/bridge.h"
#include "sql/storage/table.h"

namespace quivel_sql {

inline constexpr std::size_t kDmlBatchRows = 512;

// Where the next batch of a table begins. Each batch is read by a scan of
// its own that starts after the last row already read: row ids never
// change and removed rows are gone, so no row is read twice, while later
// batches see what the statement wrote so far.
struct BatchCursor {
  std::uint64_t next_row_id = 0;
  bool done = false;
};

// The rows of a table that a statement's compiled filter does not refuse,
// read and filtered ahead of the statement on several threads. A statement
// that changes few rows of a large table spends most of its time reading
// and filtering the others, which workers do side by side while nothing
// writes: the transaction's scans may then step apart, and the rows past
// the ones a statement has changed are the rows it would read later on,
// as long as it writes no row of the table it has not read yet (no
// referential action). The rows are the scans' own bytes, copied: the
// batches read from them see exactly what a fresh scan would, and the
// scans, released before the statement writes, have recorded the reads of
// one scan of the whole table.
class FilteredReadAhead {
 public:
  // The rows the program keeps or leaves to the caller; none where they
  // cannot be read so (one processor, a small table, a transaction whose
  // scans cannot step apart, a read that fails, which the batches then
  // meet in their order) or where they would hold more than a statement
  // buffers, so that a statement changing most of the table streams it.
  static std::optional<FilteredReadAhead> read(SqlTxn& txn, const catalog::TableMetadata& table,
                                               const evaluator::direct::StoredRowProgram& program);

  // A row with what the program made of it: true, or none where it left
  // the row to the caller's filter.
  struct Row {
    std::uint64_t row_id = 0;
    std::string_view bytes;
    std::optional<bool> decided;
  };
  // The next row in row-id order; none once every row is handed out.
  std::optional<Row> next();

  // The rows of one stretch of row ids.
  struct Stretch {
    struct Entry {
      std::uint64_t row_id = 0;
      std::size_t end = 0;  // in `bytes`
      std::optional<bool> decided;
    };
    std::string bytes;
    std::vector<Entry> rows;
  };

 private:
  std::vector<Stretch> stretches_;
  std::size_t stretch_ = 0;
  std::size_t row_ = 0;
};

// Up to kDmlBatchRows rows from the cursor on, in row-id order, decoded
// over the rows `rows` holds so that a statement's batches reuse one set of
// buffers; an empty batch ends the table. With `read`, only the columns it
// marks are decoded and the others left NULL, as RowCodec::
// decode_columns_into leaves them, failing where a whole decode fails.
ExecutorResult<void> read_batch(SqlTxn& txn, const catalog::TableMetadata& table, BatchCursor& cursor,
                                std::vector<TableRow>& rows, const std::vector<bool>& read = {});

// read_batch for a statement whose filter `program` compiles: a row it
// decides is filtered in its stored bytes, and handed on, decoded as
// read_batch decodes it, only where kept; every other row is handed on with
// `decided` false at its place, for the caller's filter. The batch spans
// read_batch's rows, and a row that fails to decode fails it as there;
// unlike read_batch's, an empty batch ends nothing, cursor.done does.
// With `ahead`, the rows come from it rather than from a scan.
ExecutorResult<void> read_programmed_batch(SqlTxn& txn, const catalog::TableMetadata& table, BatchCursor& cursor,
                                           const evaluator::direct::StoredRowProgram& program,
                                           std::vector<TableRow>& rows, std::vector<bool>& decided,
                                           const std::vector<bool>& read = {}, FilteredReadAhead* ahead = nullptr);

// The columns a filter reads, as read_batch's `read` takes them; none when
// the rows must be read whole: a filter that runs a subquery or calls
// something volatile, or reads a column past the table's.
std::vector<bool> columns_a_filter_reads(const TypedExpr& filter, std::size_t width);

// read_batch for a statement whose filter reads only its row
// (columns_a_filter_reads marks its columns): each row of the batch is
// decoded in those columns alone and filtered as it is read, and only the
// rows the filter keeps are decoded whole into `rows`, in row-id order. The
// batch spans the same rows as read_batch's, and any row that fails to
// decode fails it as read_batch would, before a row of it is handed on.
// A filter that fails ends the filtering there: the rows kept before it are
// handed on and its error is left in `failed`, for the caller to raise
// where it would have evaluated the filter on the next row.
// With `program`, the filter compiled, each row it decides is filtered in
// its stored bytes, and only the others are decoded for the filter; with
// `ahead`, the program's read-ahead, the rows come from it.
ExecutorResult<void> read_filtered_batch(SqlTxn& txn, const catalog::TableMetadata& table, BatchCursor& cursor,
                                         const TypedExpr& filter, const std::vector<bool>& filter_columns,
                                         std::optional<std::int64_t> instant, std::vector<TableRow>& rows,
                                         std::optional<ExecutorError>& failed,
                                         const evaluator::direct::StoredRowProgram* program = nullptr,
                                         FilteredReadAhead* ahead = nullptr);

// Whether the rows of a batch about to be read may be filtered by a
// compiled program: it evaluates no node through the tree, whose first
// node refuses a stack nearly spent, so such a batch is left to the tree,
// which fails where it would.
bool programs_may_run();

// Every row of the table, in row-id order.
ExecutorResult<std::vector<TableRow>> read_rows(SqlTxn& txn, const catalog::TableMetadata& table);

// The row a candidate target row is evaluated over: with a source table,
// joined with the first source row in row-id order that satisfies the
// condition (none matching: skipped); then kept only when the filter is
// TRUE over it. The row is the target's own values, borrowed, or the
// combined row, built in `joined`; none when the candidate is skipped.
// Evaluated at `instant`, as evaluates_true takes it.
ExecutorResult<std::optional<std::span<const SqlValue>>> candidate_row(
    SqlTxn& txn, const catalog::Catalog& catalog, const TableRow& target, const std::optional<JoinedDmlSource>& source,
    const std::optional<TypedExpr>& filter, std::vector<SqlValue>& joined,
    std::optional<std::int64_t> instant = std::nullopt);

// The target's new values: every assignment evaluated over `row` (so each
// sees the old values), brought to its column's type, a later one to the
// same column winning; NULL into a NOT NULL or key column is refused.
ExecutorResult<std::vector<SqlValue>> assigned_values(const catalog::TableMetadata& table,
                                                      const std::vector<TypedAssignment>& assignments,
                                                      const std::vector<SqlValue>& old_values,
                                                      std::span<const SqlValue> row);
// The same into `values`, whose buffers are reused, at `instant` as
// evaluates_true takes it.
ExecutorResult<void> assign_values_into(const catalog::TableMetadata& table,
                                        const std::vector<TypedAssignment>& assignments,
                                        const std::vector<SqlValue>& old_values, std::span<const SqlValue> row,
                                        std::vector<SqlValue>& values,
                                        std::optional<std::int64_t> instant = std::nullopt);

// Each assignment's value over `row` into `values`, in the assignments'
// order, brought to its column's type and refused as assign_values_into
// does, for a target row of `width` columns; `values`' buffers are reused.
ExecutorResult<void> evaluate_assignments(const catalog::TableMetadata& table,
                                          const std::vector<TypedAssignment>& assignments,
                                          std::span<const SqlValue> row, std::size_t width,
                                          std::vector<SqlValue>& values,
                                          std::optional<std::int64_t> instant = std::nullopt);

// The statement's result: the count, or with RETURNING the rows projected
// in the order they were written.
ExecutorResult<ExecutionResult> dml_result(const std::optional<Projection>& returning,
                                           const catalog::TableMetadata& table, const std::vector<TableRow>& rows,
                                           std::uint64_t count);

}  // namespace quivel_sql
