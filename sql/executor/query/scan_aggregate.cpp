#include "sql/executor/query/scan_aggregate.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "core/bytes.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/query/columnar_filter.h"
#include "sql/executor/query/columnar_fold.h"
#include "sql/executor/query/columnar_scan.h"
#include "sql/executor/query/iterators.h"
#include "sql/executor/query/row_stretches.h"
#include "sql/executor/query/subquery.h"
#include "sql/storage/codec.h"
#include "sql/storage/table.h"

namespace quivel_sql::query {

namespace {

namespace col = quivel_core::columnar;

std::atomic<TableAggregateRoad> first_road{TableAggregateRoad::Typed};
std::atomic<std::uint64_t> typed_folds{0};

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

// The table's rows cut into a stretch of row ids a worker; none where the
// table has too few rows for that, or a read fails.
std::optional<std::vector<RowStretch>> worker_stretches(quivel_core::KVTransaction& kv,
                                                        const catalog::TableMetadata& table, std::size_t worker_count) {
  const std::optional<std::vector<std::uint64_t>> starts = aggregate_stretch_starts(kv, table.table_id, worker_count, 1);
  if (!starts) return std::nullopt;
  return open_stretches(kv, table.table_id, *starts);
}

// Hands every stored row of each stretch to `visit(k, row)` on the
// workers, stretch k's rows in their order; false where a read fails.
template <class Visit>
bool visit_stretch_rows(std::vector<RowStretch>& stretches, const catalog::TableMetadata& table, Visit&& visit) {
  std::atomic<bool> failed{false};
  const std::vector<bool> every_column;
  aggregate::run_chunks_on_threads(stretches.size(), stretches.size(), [&](std::size_t, std::size_t first, std::size_t n) {
    for (std::size_t k = first; k < first + n && !failed.load(); ++k) {
      StretchRowsIterator rows(stretches[k], table.table_id, table.columns, every_column);
      for (;;) {
        const StoredRow next = rows.next_stored();
        if (!next) {
          failed.store(true);
          return;
        }
        if (!*next) break;
        visit(k, **next);
      }
    }
  });
  return !failed.load();
}

// The ids of the rows where the chunks begin that the aggregation over the
// table's rows read beforehand cuts them into for `worker_count` workers:
// the rows are counted on the workers, a stretch each. None where the
// table has too few rows for more than one chunk, or a read fails.
struct ChunkStarts {
  std::vector<std::uint64_t> ids;  // of each chunk's first row
  std::size_t total = 0;           // rows in all
};

std::optional<ChunkStarts> chunk_row_ids(quivel_core::KVTransaction& kv, const catalog::TableMetadata& table,
                                         std::size_t worker_count) {
  std::optional<std::vector<RowStretch>> stretches = worker_stretches(kv, table, worker_count);
  if (!stretches) return std::nullopt;
  struct Counted {
    std::size_t rows = 0;
    std::vector<std::uint64_t> sampled;  // the ids of rows 0, kSampleRows, ...
  };
  std::vector<Counted> counted(stretches->size());
  const bool read = visit_stretch_rows(*stretches, table, [&](std::size_t k, const auto& row) {
    Counted& c = counted[k];
    if (c.rows++ % kSampleRows == 0) c.sampled.push_back(row.first);
  });
  if (!read) return std::nullopt;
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
  return ChunkStarts{std::move(ids), total};
}

// Whether workers may read stretches of the table for the aggregation
// themselves: two of them at least, calls that split, and scans that step
// apart.
bool workers_read_apart(quivel_core::KVTransaction& kv, std::span<const AggregateExpr> aggregates,
                        std::size_t worker_count) {
  return worker_count >= 2 && aggregate::parallel_aggregate_eligible(aggregates, false) && scans_step_apart(kv);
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
  if (!workers_read_apart(kv, aggregates, worker_count)) return std::nullopt;
  std::optional<std::vector<std::uint64_t>> starts;
  if (aggregate::cut_free(aggregates)) {
    starts = aggregate_stretch_starts(kv, table.table_id, worker_count, kAggregateStretchesPerWorker);
  } else if (std::optional<ChunkStarts> chunks = chunk_row_ids(kv, table, worker_count)) {
    starts = std::move(chunks->ids);
  }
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

// A stretch's rows gathered into typed columns, as a columnar table's row
// group is decoded, for the fold over typed columns: INTEGER and BIGINT
// values as Int64, DOUBLE as Float64 and TEXT as Binary, each column with
// its null bitmap where it holds a NULL.
class TypedRows {
 public:
  TypedRows(const catalog::TableMetadata& table, std::span<const std::size_t> positions)
      : columns_(positions.size()) {
    for (std::size_t j = 0; j < positions.size(); ++j) {
      columns_[j].type = &table.columns[positions[j]].data_type;
      wanted_.push_back(static_cast<std::uint32_t>(positions[j]));
    }
    stored_.resize(positions.size());
  }

  // Whether every position's type is one it gathers.
  static bool gathers(const catalog::TableMetadata& table, std::span<const std::size_t> positions) {
    return std::ranges::all_of(positions, [&](std::size_t p) {
      return table.columns[p].data_type.is_any_of<ResolvedType::Integer, ResolvedType::BigInt, ResolvedType::Double,
                                                   ResolvedType::Text>();
    });
  }

  std::size_t size() const { return rows_; }

  // Appends a stored row; false where the row holds a value of another
  // kind than its column's type, or one the row's decoding would refuse.
  bool append(std::string_view row) {
    // Every column of the row is checked as its decoding checks it, read
    // or not.
    if (!RowCodec::stored_columns(row, wanted_, stored_)) return false;
    for (std::size_t j = 0; j < columns_.size(); ++j) {
      Gathered& c = columns_[j];
      const RowCodec::StoredColumn& v = stored_[j];
      const std::string_view payload = v.payload();
      if (v.kind == SqlValue::Kind::Null) {
        c.valid.push_back(0);
        c.any_null = true;
        if (c.type->is<ResolvedType::Double>()) {
          c.reals.push_back(0.0);
        } else if (c.type->is<ResolvedType::Text>()) {
          c.texts.emplace_back();
        } else {
          c.integers.push_back(0);
        }
        continue;
      }
      c.valid.push_back(1);
      if (c.type->is<ResolvedType::Integer>() && v.kind == SqlValue::Kind::Integer) {
        c.integers.push_back(static_cast<std::int32_t>(quivel_core::load_u32(payload, 0)));
      } else if (c.type->is<ResolvedType::BigInt>() && v.kind == SqlValue::Kind::BigInt) {
        c.integers.push_back(static_cast<std::int64_t>(quivel_core::load_u64(payload, 0)));
      } else if (c.type->is<ResolvedType::Double>() && v.kind == SqlValue::Kind::Double) {
        c.reals.push_back(std::bit_cast<double>(quivel_core::load_u64(payload, 0)));
      } else if (c.type->is<ResolvedType::Text>() && v.kind == SqlValue::Kind::Text) {
        c.texts.emplace_back(payload);
      } else {
        return false;
      }
    }
    ++rows_;
    return true;
  }

  // The rows gathered, as one batch; none are gathered after.
  col::segment_v2::RecordBatch take() {
    col::segment_v2::RecordBatch batch;
    for (Gathered& c : columns_) {
      if (c.type->is<ResolvedType::Double>()) {
        batch.columns.emplace_back(col::Column::Float64{std::exchange(c.reals, {})});
      } else if (c.type->is<ResolvedType::Text>()) {
        batch.columns.emplace_back(col::Column::Binary{std::exchange(c.texts, {})});
      } else {
        batch.columns.emplace_back(col::Column::Int64{std::exchange(c.integers, {})});
      }
      std::optional<col::Bitmap> nulls;
      if (c.any_null) {
        std::vector<std::uint8_t> bits((rows_ + 7) / 8, 0);
        for (std::size_t r = 0; r < rows_; ++r) bits[r / 8] |= static_cast<std::uint8_t>(c.valid[r] << (r % 8));
        nulls.emplace(std::move(bits), static_cast<std::uint32_t>(rows_));
      }
      batch.null_bitmaps.push_back(std::move(nulls));
      c.valid.clear();
      c.any_null = false;
    }
    rows_ = 0;
    return batch;
  }

 private:
  struct Gathered {
    const ResolvedType* type = nullptr;
    std::vector<std::int64_t> integers;
    std::vector<double> reals;
    std::vector<std::string> texts;
    std::vector<std::uint8_t> valid;
    bool any_null = false;
  };

  std::vector<Gathered> columns_;
  std::vector<std::uint32_t> wanted_;
  std::vector<RowCodec::StoredColumn> stored_;
  std::size_t rows_ = 0;
};

// Rows a stretch gathers before they are filtered and folded.
constexpr std::size_t kTypedRows = 1024;

// What a stretch that gives way answers: never shown, since the
// aggregation is then redone on another road.
ExecutorError typed_fold_gave_way() {
  return ExecutorError(ExecutorError::Columnar{"typed aggregation of stored rows gave way"});
}

// The partial rows of stretch `stretch` (of `count` rows, where known),
// gathered into typed columns a batch at a time, filtered by `predicate`
// where given and folded by `fold`.
ExecutorResult<std::vector<Row>> fold_typed_stretch(RowStretch& stretch, std::optional<std::size_t> count,
                                                    const catalog::TableMetadata& table,
                                                    const columnar_fold::BatchFold& fold,
                                                    std::span<const std::size_t> positions,
                                                    const TypedExpr* predicate, std::atomic<std::uint64_t>& made) {
  const auto chunk = fold.start(made);
  std::optional<columnar_scan::PreparedFilter> filter;
  if (predicate != nullptr) filter.emplace(*predicate, table.columns.size());
  const std::vector<bool> every_column;
  StretchRowsIterator rows(stretch, table.table_id, table.columns, every_column);
  TypedRows gathered(table, positions);
  std::vector<std::uint32_t> kept;
  std::size_t read = 0;
  const auto flush = [&]() -> bool {
    const std::size_t n = gathered.size();
    if (n == 0) return true;
    const col::segment_v2::RecordBatch batch = gathered.take();
    kept.clear();
    if (filter) {
      const std::optional<std::vector<std::uint8_t>> keep =
          filter->select(columnar_scan::RowGroupRows{batch, positions, table.columns});
      if (!keep) return false;
      for (std::size_t r = 0; r < n; ++r) {
        if ((*keep)[r] != 0) kept.push_back(static_cast<std::uint32_t>(r));
      }
    } else {
      for (std::size_t r = 0; r < n; ++r) kept.push_back(static_cast<std::uint32_t>(r));
    }
    return chunk->add(batch, positions, kept);
  };
  for (;;) {
    const StoredRow next = rows.next_stored();
    if (!next) return std::unexpected(typed_fold_gave_way());
    if (!*next) break;
    ++read;
    if (!gathered.append((*next)->second)) return std::unexpected(typed_fold_gave_way());
    if (gathered.size() == kTypedRows && !flush()) return std::unexpected(typed_fold_gave_way());
  }
  if (!flush() || (count && read != *count)) return std::unexpected(typed_fold_gave_way());
  return chunk->partial_rows();
}

// The aggregation over a table's rows folded in typed columns on the
// workers, each reading the stretch of one chunk of the rows read
// beforehand; none where that road does not apply or any stretch gives
// way.
std::optional<std::vector<Row>> aggregate_typed_on_stretches(const ExecutionContext& ctx,
                                                             const catalog::TableMetadata& table,
                                                             const TypedExpr* having,
                                                             std::span<const TypedExpr> group_keys,
                                                             std::span<const AggregateExpr> aggregates,
                                                             const Schema& output_schema, std::size_t worker_count,
                                                             const TypedExpr* predicate) {
  quivel_core::KVTransaction& kv = ctx.txn.kv();
  if (!workers_read_apart(kv, aggregates, worker_count)) return std::nullopt;
  const std::optional<columnar_fold::BatchFold> fold =
      columnar_fold::BatchFold::compile(group_keys, aggregates, table.columns);
  if (!fold) return std::nullopt;
  std::set<std::size_t> read(fold->columns().begin(), fold->columns().end());
  if (predicate != nullptr) {
    if (contains_subquery(*predicate)) return std::nullopt;
    columnar_scan::collect_column_indices(*predicate, read);
  }
  const std::vector<std::size_t> positions(read.begin(), read.end());
  if (!positions.empty() && positions.back() >= table.columns.size()) return std::nullopt;
  if (!TypedRows::gathers(table, positions)) return std::nullopt;
  std::atomic<std::uint64_t> made{0};
  std::optional<ExecutorResult<std::vector<Row>>> result;
  if (aggregate::cut_free(aggregates)) {
    // Where the calls' values do not depend on the cut, stretches of about
    // equal spans of ids, taken in turn.
    const std::optional<std::vector<std::uint64_t>> starts =
        aggregate_stretch_starts(kv, table.table_id, worker_count, kAggregateStretchesPerWorker);
    if (!starts) return std::nullopt;
    std::optional<std::vector<RowStretch>> stretches = open_stretches(kv, table.table_id, *starts);
    if (!stretches) return std::nullopt;
    result = aggregate::execute_parallel_aggregate_over_stretch_folds(
        stretches->size(),
        [&](std::size_t k) {
          return fold_typed_stretch((*stretches)[k], std::nullopt, table, *fold, positions, predicate, made);
        },
        having, group_keys, aggregates, output_schema, worker_count);
    if (!*result) return std::nullopt;
    return std::move(**result);
  }
  const std::optional<ChunkStarts> chunks = chunk_row_ids(kv, table, worker_count);
  if (!chunks) return std::nullopt;
  std::optional<std::vector<RowStretch>> stretches = open_stretches(kv, table.table_id, chunks->ids);
  if (!stretches || stretches->size() != chunks->ids.size()) return std::nullopt;
  std::vector<std::size_t> firsts;
  for (std::size_t k = 0; k <= stretches->size(); ++k) {
    firsts.push_back(aggregate::chunk_start(k, stretches->size(), chunks->total));
  }
  result = aggregate::execute_parallel_aggregate_over_folds(
      chunks->total,
      [&](std::size_t first, std::size_t count) -> ExecutorResult<std::vector<Row>> {
        const auto at = std::ranges::lower_bound(firsts, first);
        if (at == firsts.end() || *at != first || at + 1 == firsts.end() || *(at + 1) - first != count) {
          return std::unexpected(typed_fold_gave_way());
        }
        RowStretch& stretch = (*stretches)[static_cast<std::size_t>(at - firsts.begin())];
        return fold_typed_stretch(stretch, count, table, *fold, positions, predicate, made);
      },
      having, group_keys, aggregates, output_schema, worker_count);
  if (!*result) return std::nullopt;
  return std::move(**result);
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
  std::optional<std::vector<RowStretch>> stretches = worker_stretches(kv, table, worker_count);
  if (!stretches) return std::nullopt;
  std::vector<aggregate::EncodedRows> parts(stretches->size());
  const bool read = visit_stretch_rows(*stretches, table, [&](std::size_t k, const auto& row) {
    parts[k].bytes.append(row.second);
    parts[k].ends.push_back(parts[k].bytes.size());
  });
  if (!read) return std::nullopt;
  return parts;
}

std::optional<std::vector<std::uint64_t>> aggregate_stretch_starts(quivel_core::KVTransaction& kv,
                                                                   std::uint32_t table_id, std::size_t workers,
                                                                   std::size_t per_worker) {
  // Row ids are unique, so the span bounds the rows from above.
  const std::optional<RowIdSpan> span = row_id_span(kv, table_id, aggregate::kParallelAggregateMinRows);
  if (!span) return std::nullopt;
  const std::uint64_t width = span->last - span->first;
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
  if (road == TableAggregateRoad::Typed) {
    if (std::optional<std::vector<Row>> folded = aggregate_typed_on_stretches(
            ctx, table, having, group_keys, aggregates, output_schema, worker_count, predicate)) {
      typed_folds.fetch_add(1);
      return std::move(*folded);
    }
  }
  if (road <= TableAggregateRoad::Stretches) {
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

std::uint64_t typed_table_aggregates() { return typed_folds.load(); }

}  // namespace quivel_sql::query
