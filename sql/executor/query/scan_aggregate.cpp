#include "sql/executor/query/scan_aggregate.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "core/kv/any.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/query/columnar_scan.h"
#include "sql/executor/query/iterators.h"
#include "sql/executor/query/reused_row_iterator.h"
#include "sql/executor/query/subquery.h"
#include "sql/storage/codec.h"
#include "sql/storage/stored_rows.h"
#include "sql/storage/table.h"

namespace quivel_sql::query {

namespace {

constexpr std::uint64_t kLastRowId = std::numeric_limits<std::uint64_t>::max();

// Stretches per worker where the table is large: a worker the machine
// holds back leaves the stretches it has not taken to the others, while
// the merge, on the calling thread, folds a stretch's groups once each.
constexpr std::size_t kStretchesPerWorker = 2;
// Row ids a stretch spans at the least for more than one a worker: each
// stretch makes every group it meets anew, which over a few thousand rows
// costs more than their fold.
constexpr std::uint64_t kMinStretchIds = 16'384;

using StoredRow = StorageResult<std::optional<StoredRowView>>;

// One stretch of a table's rows: its scan, opened at the stretch's first
// row id and stepped once on the calling thread, and the row that step
// gave.
struct Stretch {
  quivel_core::KVScanPtr scan;
  StoredRow first;
};

// A stretch's rows up to row id `last`, decoded one at a time into one row
// whose buffers the next reuses, only the columns `read` marks (all when
// it is empty) and the others left NULL. The row past `last` is read but not
// handed out, so that what the stretches' scans read, taken together,
// runs from the table's first row to its last without a gap: the very
// keys one scan of the whole table reads.
class StretchRowsIterator final : public ReusedRowIterator {
 public:
  StretchRowsIterator(Stretch& stretch, std::uint32_t table_id, std::uint64_t last, const Schema& columns,
                      const std::vector<bool>& read)
      : stretch_(&stretch), table_id_(table_id), last_(last), columns_(&columns), read_(&read) {}

  const Schema& schema() const override { return *columns_; }

 private:
  ExecutorResult<bool> read_into(Row& row) override {
    if (done_) return false;
    StoredRow next = started_ ? next_stored_row(*stretch_->scan, table_id_) : std::move(stretch_->first);
    started_ = true;
    if (!next) return std::unexpected(ExecutorError::storage(std::move(next).error()));
    if (!*next || (*next)->first > last_) {
      done_ = true;
      return false;
    }
    auto decoded = RowCodec::decode_columns_into((*next)->second, *read_, row.values);
    if (!decoded) return std::unexpected(ExecutorError::storage(std::move(decoded).error()));
    return true;
  }

  Stretch* stretch_;
  std::uint32_t table_id_;
  std::uint64_t last_;
  const Schema* columns_;
  const std::vector<bool>* read_;
  bool started_ = false;
  bool done_ = false;
};

// The id of the first row at or after `from`, none past the last row or
// when the read fails.
std::optional<std::uint64_t> first_row_from(quivel_core::KVTransaction& kv, std::uint32_t table_id,
                                            std::uint64_t from) {
  auto scan = open_stored_rows(kv, table_id, from);
  if (!scan) return std::nullopt;
  const StoredRow row = next_stored_row(**scan, table_id);
  if (!row || !*row) return std::nullopt;
  return (*row)->first;
}

// Where each stretch of row ids for `workers` begins, the stretches of
// about equal spans and the first at the table's first row; none when the table has too few rows to
// spread or a read fails (the single reader meets the failure again).
std::optional<std::vector<std::uint64_t>> stretch_starts(quivel_core::KVTransaction& kv, std::uint32_t table_id,
                                                         std::size_t workers) {
  const std::optional<std::uint64_t> first = first_row_from(kv, table_id, 0);
  if (!first) return std::nullopt;
  // The last row by halving the ids past the last one known.
  std::uint64_t last = *first;
  std::uint64_t beyond = kLastRowId;  // no row lies past it
  while (last < beyond) {
    const std::uint64_t mid = last + (beyond - last) / 2 + 1;
    if (const std::optional<std::uint64_t> found = first_row_from(kv, table_id, mid)) {
      last = *found;
    } else {
      beyond = mid - 1;
    }
  }
  // Row ids are unique, so the span bounds the rows from above.
  const std::uint64_t span = last - *first;
  if (span < aggregate::kParallelAggregateMinRows) return std::nullopt;
  const std::size_t n = span / kMinStretchIds >= workers * kStretchesPerWorker ? workers * kStretchesPerWorker : workers;
  std::vector<std::uint64_t> starts(n);
  for (std::size_t k = 0; k < n; ++k) {
    starts[k] = *first + static_cast<std::uint64_t>(static_cast<unsigned __int128>(span) * k / n);
  }
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

// The columns of a table of `width` that the aggregation reads: those of
// its keys, its calls and `predicate`; empty (every column) when one of
// them runs a subquery. A column stepped over is checked as decoding it
// checks it, so a row fails where it failed; only its value is not built.
std::vector<bool> columns_read(std::size_t width, std::span<const TypedExpr> group_keys,
                               std::span<const AggregateExpr> aggregates, const TypedExpr* predicate) {
  std::vector<const TypedExpr*> exprs;
  for (const TypedExpr& key : group_keys) exprs.push_back(&key);
  for (const AggregateExpr& call : aggregates) {
    if (call.arg) exprs.push_back(&*call.arg);
    for (const TypedExpr& extra : call.extra_args) exprs.push_back(&extra);
    if (call.filter) exprs.push_back(&*call.filter);
    for (const SortExpr& key : call.order_by) exprs.push_back(&key.expr);
  }
  if (predicate != nullptr) exprs.push_back(predicate);
  std::set<std::size_t> positions;
  for (const TypedExpr* e : exprs) {
    if (contains_subquery(*e)) return {};
    columnar_scan::collect_column_indices(*e, positions);
  }
  std::vector<bool> read(width, false);
  for (const std::size_t i : positions) {
    if (i < width) read[i] = true;
  }
  return read;
}

// Whether scans of `kv` may step on several threads at once, once each
// has taken its first step on this one: an in-memory transaction whose
// scans read only its snapshot and its write set, which nothing changes
// while they step. A scan of a transaction that can write notes its first
// key in the transaction at its first step, which must find no pending
// write before it.
bool scans_step_apart(quivel_core::KVTransaction& kv) {
  auto* any = dynamic_cast<quivel_core::AnyKVTransaction*>(&kv);
  quivel_core::MemoryTransaction* memory = any ? any->memory() : nullptr;
  if (memory == nullptr || memory->state() != quivel_core::kTxnOpen) return false;
  if (memory->mode() == quivel_core::TxnMode::ReadOnly) return true;
  auto pending = memory->journal_pending_writes();
  return pending && *pending && (*pending)->empty();
}

// The aggregation over a table's rows read on the workers themselves, a
// stretch of row ids each; none where that road does not apply or fails.
std::optional<std::vector<Row>> aggregate_on_stretches(const ExecutionContext& ctx, const catalog::TableMetadata& table,
                                                       const TypedExpr* having, std::span<const TypedExpr> group_keys,
                                                       std::span<const AggregateExpr> aggregates,
                                                       const Schema& output_schema, std::size_t worker_count,
                                                       const TypedExpr* predicate) {
  quivel_core::KVTransaction& kv = ctx.txn.kv();
  if (worker_count < 2 || !aggregate::parallel_aggregate_eligible(aggregates, false) ||
      !aggregate::cut_free(aggregates) || !scans_step_apart(kv)) {
    return std::nullopt;
  }
  const std::optional<std::vector<std::uint64_t>> starts =
      stretch_starts(kv, table.table_id, worker_count);
  if (!starts) return std::nullopt;
  std::vector<Stretch> stretches;
  stretches.reserve(starts->size());
  for (const std::uint64_t start : *starts) {
    auto scan = open_stored_rows(kv, table.table_id, start);
    if (!scan) return std::nullopt;
    StoredRow first = next_stored_row(**scan, table.table_id);
    stretches.push_back(Stretch{std::move(*scan), std::move(first)});
  }
  const std::vector<bool> columns = columns_read(table.columns.size(), group_keys, aggregates, predicate);
  const auto read = [&](std::size_t k) -> RowIteratorPtr {
    const std::uint64_t last = k + 1 < starts->size() ? (*starts)[k + 1] - 1 : kLastRowId;
    RowIteratorPtr rows =
        std::make_unique<StretchRowsIterator>(stretches[k], table.table_id, last, table.columns, columns);
    if (predicate == nullptr) return rows;
    return std::make_unique<FilterIterator>(*predicate, std::move(rows));
  };
  auto result = aggregate::execute_parallel_aggregate_over_stretches(stretches.size(), read, having, group_keys,
                                                                     aggregates, output_schema, worker_count);
  if (!result) return std::nullopt;
  return std::move(*result);
}

}  // namespace

std::optional<ExecutorError> read_stored_rows(TableScanIterator& scan, aggregate::EncodedRows& rows) {
  for (;;) {
    auto next = scan.next_encoded();
    if (!next) return ExecutorError::storage(std::move(next).error());
    if (!*next) return std::nullopt;
    rows.bytes.append(**next);
    rows.ends.push_back(rows.bytes.size());
  }
}

ExecutorResult<std::vector<Row>> aggregate_table_rows(const ExecutionContext& ctx, const catalog::TableMetadata& table,
                                                      const TypedExpr* having, std::span<const TypedExpr> group_keys,
                                                      std::span<const AggregateExpr> aggregates,
                                                      const Schema& output_schema, std::size_t worker_count,
                                                      const TypedExpr* predicate) {
  // A failure on the stretches, whichever it is, is met again here on the
  // single reader, which raises the one the scan-fed aggregation meets
  // first.
  if (std::optional<std::vector<Row>> spread = aggregate_on_stretches(ctx, table, having, group_keys, aggregates,
                                                                      output_schema, worker_count, predicate)) {
    return std::move(*spread);
  }
  auto scan = TableStorage(table, ctx.txn.kv()).range_scan(0, std::numeric_limits<std::uint64_t>::max());
  if (!scan) return std::unexpected(ExecutorError::storage(std::move(scan).error()));
  aggregate::EncodedRows rows;
  const std::optional<ExecutorError> failed = read_stored_rows(*scan, rows);
  auto result = aggregate::execute_parallel_aggregate_over_encoded(rows, table.columns, having, group_keys, aggregates,
                                                                   output_schema, failed ? 1 : worker_count, predicate);
  if (failed && result) return std::unexpected(std::move(*failed));
  return result;
}

}  // namespace quivel_sql::query
