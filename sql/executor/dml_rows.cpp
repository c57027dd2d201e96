#include "sql/executor/dml_rows.h"

#include <fmt/format.h>

#include <atomic>
#include <limits>
#include <set>

#include "core/try.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/dml_helpers.h"
#include "sql/executor/query/columnar_scan.h"
#include "sql/executor/query/projection.h"
#include "sql/executor/query/row_stretches.h"
#include "sql/planner/nesting.h"
#include "sql/storage/codec.h"
#include "sql/storage/key.h"

namespace quivel_sql {

namespace {

constexpr std::uint64_t kLastRowId = std::numeric_limits<std::uint64_t>::max();

// The first key past every row of the table.
std::string table_end_key(std::uint32_t table_id) {
  if (table_id != std::numeric_limits<std::uint32_t>::max()) return KeyEncoder::table_prefix(table_id + 1);
  return std::string(1, kIndexKeyTag);
}

// Calls `f` with the rows of `table` from `start` on, in row-id order,
// until it returns true.
template <class F>
ExecutorResult<void> scan_rows(SqlTxn& txn, const catalog::TableMetadata& table, std::uint64_t start, F f) {
  auto scan = txn.table(table).range_scan(start, kLastRowId);
  if (!scan) return std::unexpected(ExecutorError::storage(std::move(scan).error()));
  for (;;) {
    auto next = scan->next();
    if (!next) return std::unexpected(ExecutorError::storage(std::move(next).error()));
    if (!*next) return {};
    QUIVEL_TRY_ASSIGN(const bool stop, f(std::move(**next)));
    if (stop) return {};
  }
}

// Calls `f` with the stored bytes and row id of each row of the next batch
// of `table`, up to kDmlBatchRows of them from the cursor on, then moves
// the cursor past the last. Each row is handed over where the scan holds
// its bytes, with no copy of the stored pair per row.
// With `ahead`, the rows come from the read-ahead instead, and the cursor
// is done once it has none left. `f` is also given what the statement's
// filter program made of the row where the read-ahead ran it (true, or
// none for a row it left to the caller), so that no row is filtered twice;
// null for a row read here.
template <class F>
ExecutorResult<void> scan_batch(SqlTxn& txn, const catalog::TableMetadata& table, BatchCursor& cursor, F f,
                                FilteredReadAhead* ahead = nullptr) {
  if (cursor.done) return {};
  if (ahead != nullptr) {
    for (std::size_t read = 0; read < kDmlBatchRows; ++read) {
      const std::optional<FilteredReadAhead::Row> row = ahead->next();
      if (!row) {
        cursor.done = true;
        break;
      }
      QUIVEL_TRY(f(row->bytes, row->row_id, &row->decided));
    }
    return {};
  }
  const std::uint32_t table_id = table.table_id;
  auto scan = txn.kv().scan_range(KeyEncoder::row_key(table_id, cursor.next_row_id), table_end_key(table_id));
  if (!scan) return std::unexpected(ExecutorError::storage(StorageError::from(std::move(scan).error())));
  std::size_t read = 0;
  std::uint64_t last = 0;
  while (read < kDmlBatchRows) {
    auto found = (*scan)->next_view();
    if (!found) return std::unexpected(ExecutorError::storage(StorageError::from(std::move(found).error())));
    if (!*found) break;
    const std::string_view key = (*found)->key;
    if (key.size() != kRowKeyLength || key[0] != kRowKeyTag || read_u32_be(key, 1) != table_id) {
      return std::unexpected(ExecutorError::storage(StorageError::InvalidKeyFormat{}));
    }
    last = read_u64_be(key, 5);
    QUIVEL_TRY(f((*found)->value, last, nullptr));
    ++read;
  }
  if (read == 0 || last == kLastRowId) {
    cursor.done = true;
  } else {
    cursor.next_row_id = last + 1;
  }
  return {};
}

// One assignment's value over the context's row into `out`, for a target
// row of `width` columns: brought to its column's type, NULL into a NOT
// NULL or key column refused. The value is taken where the evaluator left
// it and moved once, an UPDATE making one for every row.
// Inlined where each row's assignments are evaluated.
[[gnu::always_inline]] inline ExecutorResult<void> assign_value(const catalog::TableMetadata& table,
                                                                const TypedAssignment& assignment,
                                                                const evaluator::EvalContext& ctx, std::size_t width,
                                                                SqlValue& out) {
  ExecutorResult<SqlValue> value = evaluator::evaluate(assignment.value, ctx);
  if (!value) return std::unexpected(std::move(value).error());
  const std::uint64_t at = assignment.column_index;
  if (at >= table.columns.size() || at >= width) {
    return std::unexpected(ExecutorError::ColumnNotFound{fmt::format("index {}", at)});
  }
  const catalog::ColumnMetadata& column = table.columns[at];
  if (!assignable_as_is(*value, column.data_type)) {
    QUIVEL_TRY_ASSIGN(*value, normalize_assignment_value(std::move(*value), column.data_type));
  }
  if (value->is_null() && (column.not_null || column.primary_key)) {
    return std::unexpected(ExecutorError::constraint(ConstraintViolation::NotNull{column.name}));
  }
  out = std::move(*value);
  return {};
}

// Decodes a scanned row into the batch's next place, over the buffers a
// row there had, and counts it in `read`.
ExecutorResult<void> decode_into_batch(std::string_view value, std::uint64_t row_id,
                                       const std::vector<bool>& read_columns, std::vector<TableRow>& rows,
                                       std::size_t& read) {
  if (read == rows.size()) rows.emplace_back();
  TableRow& row = rows[read];
  auto decoded = read_columns.empty() ? RowCodec::decode_into(value, row.values)
                                      : RowCodec::decode_columns_into(value, read_columns, row.values);
  if (!decoded) return std::unexpected(ExecutorError::storage(std::move(decoded).error()));
  row.row_id = row_id;
  ++read;
  return {};
}

}  // namespace

ExecutorResult<void> read_batch(SqlTxn& txn, const catalog::TableMetadata& table, BatchCursor& cursor,
                                std::vector<TableRow>& rows, const std::vector<bool>& read_columns) {
  std::size_t read = 0;
  QUIVEL_TRY(scan_batch(txn, table, cursor,
                        [&](std::string_view value, std::uint64_t row_id,
                            const std::optional<bool>*) -> ExecutorResult<void> {
                          return decode_into_batch(value, row_id, read_columns, rows, read);
                        }));
  rows.resize(read);
  return {};
}

ExecutorResult<void> read_programmed_batch(SqlTxn& txn, const catalog::TableMetadata& table, BatchCursor& cursor,
                                           const evaluator::direct::StoredRowProgram& program,
                                           std::vector<TableRow>& rows, std::vector<bool>& decided,
                                           const std::vector<bool>& read_columns, FilteredReadAhead* ahead) {
  std::size_t read = 0;
  decided.clear();
  const bool may_run = programs_may_run();
  QUIVEL_TRY(scan_batch(txn, table, cursor, [&](std::string_view value, std::uint64_t row_id,
                                                const std::optional<bool>* ahead_decided) -> ExecutorResult<void> {
    // A row the program decides was checked whole as decoding checks it.
    const std::optional<bool> keep = ahead_decided ? *ahead_decided
                                     : may_run     ? program.is_true(value)
                                                   : std::nullopt;
    if (keep && !*keep) return {};
    QUIVEL_TRY(decode_into_batch(value, row_id, read_columns, rows, read));
    decided.push_back(keep.has_value());
    return {};
  }, ahead));
  rows.resize(read);
  return {};
}

std::vector<bool> columns_a_filter_reads(const TypedExpr& filter, std::size_t width) {
  if (!reads_only_its_row(filter)) return {};
  std::set<std::size_t> positions;
  columnar_scan::collect_column_indices(filter, positions);
  std::vector<bool> read(width, false);
  for (const std::size_t p : positions) {
    if (p >= width) return {};
    read[p] = true;
  }
  return read;
}

ExecutorResult<void> read_filtered_batch(SqlTxn& txn, const catalog::TableMetadata& table, BatchCursor& cursor,
                                         const TypedExpr& filter, const std::vector<bool>& filter_columns,
                                         std::optional<std::int64_t> instant, std::vector<TableRow>& rows,
                                         std::optional<ExecutorError>& failed,
                                         const evaluator::direct::StoredRowProgram* program,
                                         FilteredReadAhead* ahead) {
  std::size_t kept = 0;
  if (program != nullptr && !programs_may_run()) program = nullptr;
  // The filter reads its columns from a row of its own, so that the kept
  // rows' buffers are decoded over as read_batch decodes over them.
  std::vector<SqlValue> filtered;
  QUIVEL_TRY(scan_batch(txn, table, cursor, [&](std::string_view value, std::uint64_t row_id,
                                                const std::optional<bool>* ahead_decided) -> ExecutorResult<void> {
    // A row the program decides was checked whole as decoding checks it.
    std::optional<bool> decided;
    if (program != nullptr && !failed) decided = ahead_decided ? *ahead_decided : program->is_true(value);
    if (!decided) {
      // A decode of some columns fails wherever a whole one would.
      if (auto decoded = RowCodec::decode_columns_into(value, filter_columns, filtered); !decoded) {
        return std::unexpected(ExecutorError::storage(std::move(decoded).error()));
      }
      if (failed) return {};
      ExecutorResult<bool> keep = evaluates_true(filter, filtered, instant);
      if (!keep) {
        failed = std::move(keep).error();
        return {};
      }
      decided = *keep;
    }
    if (!*decided) return {};
    if (kept == rows.size()) rows.emplace_back();
    TableRow& row = rows[kept];
    if (auto decoded = RowCodec::decode_into(value, row.values); !decoded) {
      return std::unexpected(ExecutorError::storage(std::move(decoded).error()));
    }
    row.row_id = row_id;
    ++kept;
    return {};
  }, ahead));
  rows.resize(kept);
  return {};
}

bool programs_may_run() { return !planner::stack_nearly_exhausted(); }

namespace {

// Row ids a table spans at the least for its rows to be read ahead: below
// them the threads cost more than the reading they share.
constexpr std::uint64_t kMinReadAheadIds = 65'536;
constexpr std::size_t kMaxReadAheadWorkers = 16;
// The bytes of the rows read ahead at the most. Past them the statement
// changes a large part of the table, which it streams instead: what the
// workers read is let go of, and the batches read the table again.
constexpr std::size_t kMaxReadAheadBytes = std::size_t{16} << 20;

// The rows of `stretch` that `program` keeps or leaves to the caller,
// copied into `out`; false on a read that fails or once `held`, the
// bytes every worker holds, passes kMaxReadAheadBytes.
bool read_stretch(query::RowStretch& stretch, const catalog::TableMetadata& table,
                  const evaluator::direct::StoredRowProgram& program, FilteredReadAhead::Stretch& out,
                  std::atomic<std::size_t>& held, const std::atomic<bool>& given_up) {
  static const std::vector<bool> kNoColumns;
  query::StretchRowsIterator rows(stretch, table.table_id, table.columns, kNoColumns);
  for (std::size_t n = 0;; ++n) {
    const query::StoredRow next = rows.next_stored();
    if (!next) return false;
    if (!*next) return true;
    // Now and then, whether another worker has given up.
    if (n % 1024 == 0 && given_up.load(std::memory_order_relaxed)) return false;
    const auto [row_id, value] = **next;
    const std::optional<bool> decided = program.is_true(value);
    if (decided != std::optional<bool>(false)) {
      out.bytes.append(value);
      out.rows.push_back({row_id, out.bytes.size(), decided});
      if (held.fetch_add(value.size(), std::memory_order_relaxed) + value.size() > kMaxReadAheadBytes) return false;
    }
  }
}

}  // namespace

std::optional<FilteredReadAhead> FilteredReadAhead::read(SqlTxn& txn, const catalog::TableMetadata& table,
                                                         const evaluator::direct::StoredRowProgram& program) {
  quivel_core::KVTransaction& kv = txn.kv();
  const std::optional<std::size_t> processors = aggregate::usable_processors();
  if (!processors || *processors < 2 || !programs_may_run() || !query::scans_step_apart(kv)) return std::nullopt;
  // A probe past the first row spares a small table the search for its last.
  const std::optional<std::uint64_t> first = query::first_row_from(kv, table.table_id, 0);
  if (!first || *first > kLastRowId - kMinReadAheadIds ||
      !query::first_row_from(kv, table.table_id, *first + kMinReadAheadIds)) {
    return std::nullopt;
  }
  const std::optional<query::RowIdSpan> span = query::row_id_span(kv, table.table_id);
  if (!span || span->last - span->first < kMinReadAheadIds) return std::nullopt;
  const std::size_t workers = std::min(*processors, kMaxReadAheadWorkers);
  std::optional<std::vector<query::RowStretch>> stretches =
      query::open_stretches(kv, table.table_id, query::stretch_starts(*span, workers));
  if (!stretches) return std::nullopt;
  FilteredReadAhead ahead;
  ahead.stretches_.resize(stretches->size());
  std::atomic<std::size_t> held = 0;
  std::atomic<bool> given_up = false;
  aggregate::run_chunks_on_threads(stretches->size(), stretches->size(),
                                   [&](std::size_t k, std::size_t, std::size_t) {
                                     if (given_up) return;
                                     if (!read_stretch((*stretches)[k], table, program, ahead.stretches_[k], held,
                                                       given_up)) {
                                       given_up = true;
                                     }
                                   });
  // The scans go before the statement writes.
  stretches.reset();
  if (given_up) return std::nullopt;
  return ahead;
}

std::optional<FilteredReadAhead::Row> FilteredReadAhead::next() {
  while (stretch_ < stretches_.size() && row_ == stretches_[stretch_].rows.size()) {
    // A stretch handed out is let go of.
    stretches_[stretch_] = Stretch();
    ++stretch_;
    row_ = 0;
  }
  if (stretch_ == stretches_.size()) return std::nullopt;
  const Stretch& stretch = stretches_[stretch_];
  const std::size_t begin = row_ == 0 ? 0 : stretch.rows[row_ - 1].end;
  const Stretch::Entry& row = stretch.rows[row_++];
  return Row{row.row_id, std::string_view(stretch.bytes).substr(begin, row.end - begin), row.decided};
}

ExecutorResult<std::vector<TableRow>> read_rows(SqlTxn& txn, const catalog::TableMetadata& table) {
  std::vector<TableRow> rows;
  QUIVEL_TRY(scan_rows(txn, table, 0, [&](TableRow row) -> ExecutorResult<bool> {
    rows.push_back(std::move(row));
    return false;
  }));
  return rows;
}

ExecutorResult<std::optional<std::span<const SqlValue>>> candidate_row(
    SqlTxn& txn, const catalog::Catalog& catalog, const TableRow& target, const std::optional<JoinedDmlSource>& source,
    const std::optional<TypedExpr>& filter, std::vector<SqlValue>& joined, std::optional<std::int64_t> instant) {
  std::span<const SqlValue> row = target.values;
  if (source) {
    const catalog::TableMetadata* table = catalog.get_table(source->table);
    if (table == nullptr) return std::unexpected(ExecutorError::TableNotFound{source->table});
    bool matched = false;
    QUIVEL_TRY(scan_rows(txn, *table, 0, [&](TableRow candidate) -> ExecutorResult<bool> {
      joined = joined_row(target.values, candidate.values);
      if (source->condition) {
        QUIVEL_TRY_ASSIGN(const bool matches, evaluates_true(*source->condition, joined, instant));
        if (!matches) return false;
      }
      matched = true;
      return true;
    }));
    if (!matched) return std::nullopt;
    row = joined;
  }
  if (filter) {
    QUIVEL_TRY_ASSIGN(const bool keep, evaluates_true(*filter, row, instant));
    if (!keep) return std::nullopt;
  }
  return row;
}

ExecutorResult<std::vector<SqlValue>> assigned_values(const catalog::TableMetadata& table,
                                                      const std::vector<TypedAssignment>& assignments,
                                                      const std::vector<SqlValue>& old_values,
                                                      std::span<const SqlValue> row) {
  std::vector<SqlValue> values;
  QUIVEL_TRY(assign_values_into(table, assignments, old_values, row, values));
  return values;
}

ExecutorResult<void> assign_values_into(const catalog::TableMetadata& table,
                                        const std::vector<TypedAssignment>& assignments,
                                        const std::vector<SqlValue>& old_values, std::span<const SqlValue> row,
                                        std::vector<SqlValue>& values, std::optional<std::int64_t> instant) {
  values = old_values;
  const evaluator::EvalContext ctx{row, instant ? *instant : evaluator::context::current_statement_timestamp()};
  for (const TypedAssignment& assignment : assignments) {
    SqlValue value;
    QUIVEL_TRY(assign_value(table, assignment, ctx, values.size(), value));
    values[assignment.column_index] = std::move(value);
  }
  return {};
}

ExecutorResult<void> evaluate_assignments(const catalog::TableMetadata& table,
                                          const std::vector<TypedAssignment>& assignments,
                                          std::span<const SqlValue> row, std::size_t width,
                                          std::vector<SqlValue>& values, std::optional<std::int64_t> instant) {
  values.resize(assignments.size());
  const evaluator::EvalContext ctx{row, instant ? *instant : evaluator::context::current_statement_timestamp()};
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    QUIVEL_TRY(assign_value(table, assignments[i], ctx, width, values[i]));
  }
  return {};
}

ExecutorResult<ExecutionResult> dml_result(const std::optional<Projection>& returning,
                                           const catalog::TableMetadata& table, const std::vector<TableRow>& rows,
                                           std::uint64_t count) {
  if (!returning) return ExecutionResult(ExecutionResult::RowsAffected{count});
  QueryResult result;
  QUIVEL_TRY_ASSIGN(result.columns, query::projected_columns(*returning, table.columns));
  result.rows.reserve(rows.size());
  for (const TableRow& row : rows) {
    QUIVEL_TRY_ASSIGN(std::vector<SqlValue> projected, query::project_row_values(row.values, *returning, table.columns));
    result.rows.push_back(std::move(projected));
  }
  return ExecutionResult(std::move(result));
}

}  // namespace quivel_sql
