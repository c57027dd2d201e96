#include "sql/executor/query/scan_aggregate.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/query/columnar_scan.h"
#include "sql/executor/query/iterators.h"
#include "sql/executor/query/row_stretches.h"
#include "sql/executor/query/subquery.h"
#include "sql/storage/codec.h"
#include "sql/storage/table.h"

namespace quivel_sql::query {

namespace {

std::atomic<TableAggregateRoad> first_road{TableAggregateRoad::Stretches};

// Row ids a stretch spans at the least for more than one a worker: each
// stretch makes every group it meets anew, which over a few thousand rows
// costs more than their fold.
constexpr std::uint64_t kMinStretchIds = 16'384;

// The columns of a table of `width` that the aggregation reads: those of
// its keys, its calls and `predicate`; empty (every column) when one of
// them runs a subquery. A column stepped over is checked as decoding it
// checks it, so a row fails where it failed; only its value is not built.
std::vector<bool> columns_read(std::size_t width, std::span<const TypedExpr> group_keys,
                               std::span<const AggregateExpr> aggregates, const TypedExpr* predicate) {
  const std::optional<std::set<std::size_t>> positions = positions_read(group_keys, aggregates, predicate);
  if (!positions) return {};
  std::vector<bool> read(width, false);
  for (const std::size_t i : *positions) {
    if (i < width) read[i] = true;
  }
  return read;
}

// Every kSampleRows-th row's id is kept as the rows are counted, so that
// the row at any position is found stepping over fewer rows than that.
constexpr std::size_t kSampleRows = 1024;

// The ids of the rows where the chunks begin that the aggregation over the
// table's rows read beforehand cuts them into for `worker_count` workers:
// the rows are counted on the workers, a stretch each. None where the
// table has too few rows for more than one chunk, or a read fails.
std::optional<std::vector<std::uint64_t>> chunk_row_ids(quivel_core::KVTransaction& kv,
                                                        const catalog::TableMetadata& table,
                                                        std::size_t worker_count) {
  const std::optional<std::vector<std::uint64_t>> starts = aggregate_stretch_starts(kv, table.table_id, worker_count, 1);
  if (!starts) return std::nullopt;
  std::optional<std::vector<RowStretch>> stretches = open_stretches(kv, table.table_id, *starts);
  if (!stretches) return std::nullopt;
  struct Counted {
    std::size_t rows = 0;
    std::vector<std::uint64_t> sampled;  // the ids of rows 0, kSampleRows, ...
  };
  std::vector<Counted> counted(stretches->size());
  std::atomic<bool> failed{false};
  const std::vector<bool> every_column;
  aggregate::run_chunks_on_threads(counted.size(), counted.size(), [&](std::size_t, std::size_t first, std::size_t n) {
    for (std::size_t k = first; k < first + n && !failed.load(); ++k) {
      StretchRowsIterator rows((*stretches)[k], table.table_id, table.columns, every_column);
      for (Counted& c = counted[k];; ++c.rows) {
        const StoredRow next = rows.next_stored();
        if (!next) {
          failed.store(true);
          return;
        }
        if (!*next) break;
        if (c.rows % kSampleRows == 0) c.sampled.push_back((*next)->first);
      }
    }
  });
  if (failed.load()) return std::nullopt;
  std::size_t total = 0;
  for (const Counted& c : counted) total += c.rows;
  const std::size_t n = aggregate::chunk_count(total, worker_count);
  if (n < 2) return std::nullopt;
  std::vector<std::uint64_t> ids;
  std::size_t s = 0;     // the stretch of the chunk's first row
  std::size_t base = 0;  // the position of that stretch's first row
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t p = aggregate::chunk_start(k, n, total);
    while (p >= base + counted[s].rows) base += counted[s++].rows;
    const std::size_t local = p - base;
    const std::uint64_t sampled = counted[s].sampled[local / kSampleRows];
    std::size_t skip = local % kSampleRows;
    if (skip == 0) {
      ids.push_back(sampled);
      continue;
    }
    auto scan = open_stored_rows(kv, table.table_id, sampled);
    if (!scan) return std::nullopt;
    for (;; --skip) {
      const StoredRow row = next_stored_row(**scan, table.table_id);
      if (!row || !*row) return std::nullopt;
      if (skip == 0) {
        ids.push_back((*row)->first);
        break;
      }
    }
  }
  return ids;
}

// The aggregation over a table's rows read on the workers themselves, a
// stretch of row ids each; none where that road does not apply or fails.
// Calls whose values do not depend on where the rows are cut take
// stretches of about equal spans of ids; the others, whose rounding does,
// the very chunks of the aggregation over the rows read beforehand.
std::optional<std::vector<Row>> aggregate_on_stretches(const ExecutionContext& ctx, const catalog::TableMetadata& table,
                                                       const TypedExpr* having, std::span<const TypedExpr> group_keys,
                                                       std::span<const AggregateExpr> aggregates,
                                                       const Schema& output_schema, std::size_t worker_count,
                                                       const TypedExpr* predicate) {
  quivel_core::KVTransaction& kv = ctx.txn.kv();
  if (worker_count < 2 || !aggregate::parallel_aggregate_eligible(aggregates, false) || !scans_step_apart(kv)) {
    return std::nullopt;
  }
  const std::optional<std::vector<std::uint64_t>> starts =
      aggregate::cut_free(aggregates)
          ? aggregate_stretch_starts(kv, table.table_id, worker_count, kAggregateStretchesPerWorker)
          : chunk_row_ids(kv, table, worker_count);
  if (!starts) return std::nullopt;
  std::optional<std::vector<RowStretch>> stretches = open_stretches(kv, table.table_id, *starts);
  if (!stretches) return std::nullopt;
  const std::vector<bool> columns = columns_read(table.columns.size(), group_keys, aggregates, predicate);
  const auto read = [&](std::size_t k) -> RowIteratorPtr {
    RowIteratorPtr rows = std::make_unique<StretchRowsIterator>((*stretches)[k], table.table_id, table.columns, columns);
    if (predicate == nullptr) return rows;
    return std::make_unique<FilterIterator>(*predicate, std::move(rows));
  };
  auto result = aggregate::execute_parallel_aggregate_over_stretches(stretches->size(), read, having, group_keys,
                                                                     aggregates, output_schema, worker_count);
  if (!result) return std::nullopt;
  return std::move(*result);
}

}  // namespace

std::optional<std::set<std::size_t>> positions_read(std::span<const TypedExpr> group_keys,
                                                    std::span<const AggregateExpr> aggregates,
                                                    const TypedExpr* predicate) {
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
    if (contains_subquery(*e)) return std::nullopt;
    columnar_scan::collect_column_indices(*e, positions);
  }
  return positions;
}

std::optional<ExecutorError> read_stored_rows(TableScanIterator& scan, aggregate::EncodedRows& rows) {
  for (;;) {
    auto next = scan.next_encoded();
    if (!next) return ExecutorError::storage(std::move(next).error());
    if (!*next) return std::nullopt;
    rows.bytes.append(**next);
    rows.ends.push_back(rows.bytes.size());
  }
}

std::optional<std::vector<aggregate::EncodedRows>> read_stored_rows_on_workers(quivel_core::KVTransaction& kv,
                                                                               const catalog::TableMetadata& table,
                                                                               std::size_t worker_count) {
  if (worker_count < 2 || !scans_step_apart(kv)) return std::nullopt;
  const std::optional<std::vector<std::uint64_t>> starts = aggregate_stretch_starts(kv, table.table_id, worker_count, 1);
  if (!starts) return std::nullopt;
  std::optional<std::vector<RowStretch>> stretches = open_stretches(kv, table.table_id, *starts);
  if (!stretches) return std::nullopt;
  std::vector<aggregate::EncodedRows> parts(stretches->size());
  std::atomic<bool> failed{false};
  const std::vector<bool> every_column;
  aggregate::run_chunks_on_threads(parts.size(), parts.size(), [&](std::size_t, std::size_t first, std::size_t count) {
    for (std::size_t k = first; k < first + count && !failed.load(); ++k) {
      StretchRowsIterator rows((*stretches)[k], table.table_id, table.columns, every_column);
      aggregate::EncodedRows& part = parts[k];
      for (;;) {
        const StoredRow next = rows.next_stored();
        if (!next) {
          failed.store(true);
          return;
        }
        if (!*next) break;
        part.bytes.append((*next)->second);
        part.ends.push_back(part.bytes.size());
      }
    }
  });
  if (failed.load()) return std::nullopt;
  return parts;
}

std::optional<std::vector<std::uint64_t>> aggregate_stretch_starts(quivel_core::KVTransaction& kv,
                                                                   std::uint32_t table_id, std::size_t workers,
                                                                   std::size_t per_worker) {
  const std::optional<RowIdSpan> span = row_id_span(kv, table_id);
  if (!span) return std::nullopt;
  // Row ids are unique, so the span bounds the rows from above.
  const std::uint64_t width = span->last - span->first;
  if (width < aggregate::kParallelAggregateMinRows) return std::nullopt;
  return stretch_starts(*span, width / kMinStretchIds >= workers * per_worker ? workers * per_worker : workers);
}

ExecutorResult<std::vector<Row>> aggregate_table_rows(const ExecutionContext& ctx, const catalog::TableMetadata& table,
                                                      const TypedExpr* having, std::span<const TypedExpr> group_keys,
                                                      std::span<const AggregateExpr> aggregates,
                                                      const Schema& output_schema, std::size_t worker_count,
                                                      const TypedExpr* predicate) {
  // A failure on the stretches, whichever it is, is met again here on the
  // single reader, which raises the one the scan-fed aggregation meets
  // first.
  const TableAggregateRoad road = first_road.load();
  if (road == TableAggregateRoad::Stretches) {
    if (std::optional<std::vector<Row>> spread = aggregate_on_stretches(ctx, table, having, group_keys, aggregates,
                                                                        output_schema, worker_count, predicate)) {
      return std::move(*spread);
    }
  }
  // Else every row's bytes are read first, on the workers where they can
  // read apart, and cut into the chunks of the rows read as one.
  std::optional<std::vector<aggregate::EncodedRows>> parts;
  if (road != TableAggregateRoad::ReadOnCaller) parts = read_stored_rows_on_workers(ctx.txn.kv(), table, worker_count);
  if (parts) {
    return aggregate::execute_parallel_aggregate_over_encoded(*parts, table.columns, having, group_keys, aggregates,
                                                              output_schema, worker_count, predicate);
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

void set_table_aggregate_road(TableAggregateRoad road) { first_road.store(road); }

}  // namespace quivel_sql::query
