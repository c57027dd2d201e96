#include "sql/executor/query/columnar_aggregate.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/saturating.h"
#include "core/try.h"
#include "sql/evaluator/context.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/query/columnar_filter.h"
#include "sql/executor/query/columnar_fold.h"
#include "sql/executor/query/reused_row_iterator.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/executor/query/scan_aggregate.h"

namespace quivel_sql::query {

namespace {

namespace cs = columnar_scan;
using quivel_core::saturating_add;

std::atomic<bool> reads_whole{false};
std::atomic<bool> folds_batches{true};
std::atomic<std::uint64_t> batch_folds{0};

// Fewer row groups than this are read whole: each worker's chunk would
// decode the same group again, a table's worth of decoding per worker,
// while the whole scan of so few groups holds little.
constexpr std::size_t kMinGroupsToSpread = 3;

// The table's segments, opened, and the row groups the scan reads of them
// in scan order, with the rows each gives and where each one's rows end.
struct ScanGroups {
  struct Group {
    std::size_t segment = 0;
    std::size_t index = 0;
    std::size_t rows = 0;
    // Whether the filter keeps each stored row (1) or not (0), where the
    // scan has one.
    std::vector<std::uint8_t> kept;
  };
  std::vector<cs::OpenSegment> segments;
  std::vector<Group> groups;
  std::vector<std::size_t> ends;
  bool filtered = false;

  std::size_t total() const { return ends.empty() ? 0 : ends.back(); }
  void count_rows() {
    ends.clear();
    std::size_t sum = 0;
    for (const Group& g : groups) ends.push_back(sum += g.rows);
  }
};

// What a read that gives way answers: never shown, since the aggregation
// is then redone on the road that reads the scan whole.
ExecutorError given_way() { return ExecutorError(ExecutorError::Columnar{"columnar aggregation gave way"}); }

// Every segment opened and every group the pushdown keeps, with the rows
// its metadata counts; none when a record fails to read.
std::optional<ScanGroups> open_groups(SqlTxn& txn, const catalog::TableMetadata& table,
                                      const cs::ColumnarScan& scan) {
  auto ids = cs::read_segment_index(txn, table.table_id);
  if (!ids) return std::nullopt;
  ScanGroups out;
  out.segments.reserve(ids->size());
  for (const std::uint64_t id : *ids) {
    auto segment = cs::open_segment(txn, table.table_id, id);
    if (!segment) return std::nullopt;
    for (const std::size_t g : cs::kept_row_groups(txn, table.table_id, id, *segment, scan)) {
      const auto rows = segment->record->meta.row_groups[g].row_count;
      out.groups.push_back({out.segments.size(), g, static_cast<std::size_t>(rows), {}});
    }
    out.segments.push_back(std::move(*segment));
  }
  out.count_rows();
  return out;
}

// One row group decoded for the columns the scan reads of it: those asked
// for, and the id column where its segment stores no ids. None where it
// fails to decode, or decodes to other rows than its metadata counts.
struct DecodedGroup {
  quivel_core::columnar::segment_v2::RecordBatch batch;
  const std::vector<std::size_t>* positions = nullptr;
  std::size_t rows = 0;
  // Whether its segment stores the rows' ids; else a Direct table's row
  // takes its id from the id column, which must hold one.
  bool stored_ids = false;
};

// `requested` where the group's segment stores ids, else `with_id_column`.
std::optional<DecodedGroup> decode_group(const ScanGroups& scan_groups, std::size_t g,
                                         const std::vector<std::size_t>& requested,
                                         const std::vector<std::size_t>& with_id_column) {
  const ScanGroups::Group& group = scan_groups.groups[g];
  const cs::OpenSegment& segment = scan_groups.segments[group.segment];
  const auto& meta = segment.record->meta.row_groups[group.index];
  const bool has_ids = segment.row_id_count() >= saturating_add(meta.row_start, meta.row_count);
  DecodedGroup out;
  out.positions = has_ids ? &requested : &with_id_column;
  out.stored_ids = has_ids;
  out.rows = static_cast<std::size_t>(meta.row_count);
  if (out.positions->empty()) return out;
  auto batch = segment.reader.read_row_group_by_index(*out.positions, group.index);
  if (!batch || batch->columns.size() != out.positions->size() || batch->num_rows() != out.rows) return std::nullopt;
  out.batch = std::move(*batch);
  return out;
}

std::optional<DecodedGroup> decode_group(const ScanGroups& scan_groups, std::size_t g, const cs::ScanColumns& columns) {
  return decode_group(scan_groups, g, columns.requested, columns.with_id_column);
}

// Whether the filter keeps each row of a decoded group, as the scan
// decides it: for the whole group at once where the filter allows, else
// row by row over the group's columns; none where the filter fails.
std::optional<std::vector<std::uint8_t>> kept_rows(const DecodedGroup& decoded, const catalog::TableMetadata& table,
                                                   const cs::PreparedFilter& filter) {
  const cs::RowGroupRows rows{decoded.batch, *decoded.positions, table.columns};
  if (std::optional<std::vector<std::uint8_t>> selected = filter.select(rows)) return selected;
  const std::int64_t now = evaluator::context::current_statement_timestamp();
  std::vector<std::uint8_t> kept(decoded.rows);
  std::vector<SqlValue> values(table.columns.size());
  for (std::size_t r = 0; r < decoded.rows; ++r) {
    if (!cs::read_row_values(rows, r, values)) return std::nullopt;
    const auto keep = filter.keeps(values, now);
    if (!keep) return std::nullopt;
    kept[r] = *keep ? 1 : 0;
  }
  return kept;
}

// The rows each group keeps past the filter, found on the workers, the
// filter's columns alone decoded; false where a group fails.
bool find_kept_rows(ScanGroups& scan_groups, const catalog::TableMetadata& table, const cs::ColumnarScan& scan,
                    std::size_t worker_count) {
  std::vector<std::size_t> read;
  {
    const cs::PreparedFilter filter(*scan.residual_filter, table.columns.size());
    read = filter.columns();
  }
  // A filter that reads no column still needs a column whose values
  // count the group's rows.
  const cs::ScanColumns columns = read.empty() ? cs::ScanColumns(table, scan) : cs::ScanColumns(table, std::move(read));
  const std::size_t n = scan_groups.groups.size();
  std::atomic<bool> failed{false};
  aggregate::run_chunks_on_threads(std::min(std::max<std::size_t>(worker_count, 1), std::max<std::size_t>(n, 1)), n,
                                   [&](std::size_t, std::size_t first, std::size_t count) {
                                     const cs::PreparedFilter filter(*scan.residual_filter, table.columns.size());
                                     for (std::size_t g = first; g < first + count && !failed.load(); ++g) {
                                       std::optional<DecodedGroup> decoded = decode_group(scan_groups, g, columns);
                                       std::optional<std::vector<std::uint8_t>> kept;
                                       if (decoded) kept = kept_rows(*decoded, table, filter);
                                       if (!kept || kept->size() != decoded->rows) {
                                         failed.store(true);
                                         return;
                                       }
                                       ScanGroups::Group& group = scan_groups.groups[g];
                                       group.rows = static_cast<std::size_t>(std::ranges::count(*kept, 1));
                                       group.kept = std::move(*kept);
                                     }
                                   });
  if (failed.load()) return false;
  scan_groups.filtered = true;
  scan_groups.count_rows();
  return true;
}

// The scan's columns the aggregation reads of its input rows; every one
// when a call or key holds a subquery, which may read any.
std::vector<std::size_t> aggregation_columns(const cs::ScanColumns& scanned, std::span<const TypedExpr> group_keys,
                                             std::span<const AggregateExpr> aggregates) {
  const std::optional<std::set<std::size_t>> read = positions_read(group_keys, aggregates);
  if (!read) return scanned.requested;
  std::vector<std::size_t> out;
  std::ranges::copy_if(scanned.requested, std::back_inserter(out), [&](std::size_t p) { return read->contains(p); });
  return out;
}

// Rows `first` .. `first + count - 1` of the scan, decoded a row group at a
// time on the thread that pulls them into the one row the fold reads them
// in, the columns of the scan that were not decoded NULL. A group that
// fails, or gives other rows than were counted, sets `failed` and ends the
// rows with given_way().
class ScanChunkIterator final : public ReusedRowIterator {
 public:
  ScanChunkIterator(const ScanGroups& groups, const catalog::TableMetadata& table, const cs::ScanColumns& columns,
                    std::size_t first, std::size_t count, std::atomic<bool>& failed)
      : groups_(groups), table_(table), columns_(columns), left_(count), failed_(failed) {
    next_group_ = static_cast<std::size_t>(std::ranges::upper_bound(groups.ends, first) - groups.ends.begin());
    skip_ = next_group_ < groups.ends.size() ? first - (groups.ends[next_group_] - groups.groups[next_group_].rows) : 0;
  }

  const Schema& schema() const override { return table_.columns; }

 private:
  ExecutorResult<bool> read_into(Row& row) override {
    if (left_ == 0) return false;
    for (;;) {
      while (decoded_ && at_ < decoded_->rows) {
        const std::size_t r = at_++;
        if (groups_.filtered && !(*kept_)[r]) continue;
        if (skip_ > 0) {
          --skip_;
          continue;
        }
        if (row.values.size() != table_.columns.size() || positions_changed_) {
          row.values.assign(table_.columns.size(), SqlValue());
          positions_changed_ = false;
        }
        const cs::RowGroupRows group{decoded_->batch, *decoded_->positions, table_.columns};
        if (!cs::read_row_values(group, r, row.values)) return give_way();
        std::uint64_t counter = 0;
        if (columns_.direct && columns_.id_column && !decoded_->stored_ids &&
            !cs::row_id_of(group, r, row.values, {true, columns_.id_column, &counter})) {
          return give_way();
        }
        --left_;
        return true;
      }
      if (next_group_ == groups_.groups.size()) return give_way();
      const std::vector<std::size_t>* before = decoded_ ? decoded_->positions : nullptr;
      const ScanGroups::Group& group = groups_.groups[next_group_];
      decoded_ = decode_group(groups_, next_group_, columns_);
      if (!decoded_ || (groups_.filtered && group.kept.size() != decoded_->rows) ||
          (!groups_.filtered && group.rows != decoded_->rows)) {
        return give_way();
      }
      positions_changed_ = before != nullptr && *before != *decoded_->positions;
      kept_ = &group.kept;
      ++next_group_;
      at_ = 0;
    }
  }

  std::unexpected<ExecutorError> give_way() {
    failed_.store(true);
    return std::unexpected(given_way());
  }

  const ScanGroups& groups_;
  const catalog::TableMetadata& table_;
  const cs::ScanColumns& columns_;
  std::size_t left_;
  std::size_t next_group_ = 0;
  std::size_t skip_ = 0;  // kept rows of the first group before the chunk's
  std::optional<DecodedGroup> decoded_;
  const std::vector<std::uint8_t>* kept_ = nullptr;
  std::size_t at_ = 0;  // the next stored row of the group
  // The group decoded other columns than the one before, whose values the
  // row still holds.
  bool positions_changed_ = false;
  std::atomic<bool>& failed_;
};

// The columns the fold decodes of each group: those the row fold decodes,
// but for the fold's text keys, which it reads packed, with the checks of
// a decoded chunk, so that it takes no string a row.
struct FoldColumns {
  FoldColumns(const cs::ScanColumns& columns, const columnar_fold::BatchFold& fold) {
    for (const std::size_t c : fold.text_keys()) {
      if (std::ranges::binary_search(columns.requested, c)) text_keys.push_back(c);
    }
    const auto without_texts = [&](const std::vector<std::size_t>& positions) {
      std::vector<std::size_t> out;
      std::ranges::copy_if(positions, std::back_inserter(out),
                           [&](std::size_t c) { return !std::ranges::binary_search(text_keys, c); });
      return out;
    };
    requested = without_texts(columns.requested);
    with_id_column = without_texts(columns.with_id_column);
  }

  std::vector<std::size_t> requested;
  std::vector<std::size_t> with_id_column;
  std::vector<std::size_t> text_keys;  // ascending
};

// Rows `first` .. `first + count - 1` of the scan folded by `fold` a row
// group at a time, each group decoded for `columns` as the row fold
// decodes it; given_way() where a group fails, gives other rows than were
// counted, or gives way in the fold.
ExecutorResult<std::vector<Row>> fold_chunk(const ScanGroups& groups, const columnar_fold::BatchFold& fold,
                                            const cs::ScanColumns& columns, const FoldColumns& fold_columns,
                                            std::size_t first, std::size_t count, std::atomic<std::uint64_t>& made) {
  const auto chunk = fold.start(made);
  std::vector<quivel_core::columnar::PackedBinaryChunk> texts;
  std::vector<columnar_fold::PackedText> packed;
  std::size_t g = static_cast<std::size_t>(std::ranges::upper_bound(groups.ends, first) - groups.ends.begin());
  std::size_t skip = g < groups.ends.size() ? first - (groups.ends[g] - groups.groups[g].rows) : 0;
  std::vector<std::uint32_t> rows;
  for (; count > 0; ++g) {
    if (g == groups.groups.size()) return std::unexpected(given_way());
    const ScanGroups::Group& group = groups.groups[g];
    const std::optional<DecodedGroup> decoded =
        decode_group(groups, g, fold_columns.requested, fold_columns.with_id_column);
    if (!decoded || (groups.filtered ? group.kept.size() != decoded->rows : group.rows != decoded->rows)) {
      return std::unexpected(given_way());
    }
    // Such a row's id is read of its column, which the row fold checks.
    if (columns.direct && columns.id_column && !decoded->stored_ids) return std::unexpected(given_way());
    if (fold.counts_rows_only()) {
      // The group's rows past the skipped ones, up to the chunk's end.
      const std::size_t taken = std::min(count, group.rows - skip);
      chunk->add_rows(taken);
      count -= taken;
      skip = 0;
      continue;
    }
    rows.clear();
    for (std::size_t r = 0; r < decoded->rows && count > 0; ++r) {
      if (groups.filtered && !group.kept[r]) continue;
      if (skip > 0) {
        --skip;
        continue;
      }
      rows.push_back(static_cast<std::uint32_t>(r));
      --count;
    }
    texts.clear();
    for (const std::size_t c : fold_columns.text_keys) {
      auto read = groups.segments[group.segment].reader.read_packed_binary(c, group.index);
      if (!read || read->values.size() != decoded->rows) return std::unexpected(given_way());
      texts.push_back(std::move(*read));
    }
    packed.clear();
    for (std::size_t i = 0; i < texts.size(); ++i) packed.push_back({fold_columns.text_keys[i], &texts[i]});
    if (!chunk->add(decoded->batch, *decoded->positions, rows, packed)) return std::unexpected(given_way());
  }
  return chunk->partial_rows();
}

}  // namespace

ExecutorResult<std::vector<Row>> aggregate_columnar_table(const ExecutionContext& ctx,
                                                          const catalog::TableMetadata& table,
                                                          const cs::ColumnarScan& scan, const TypedExpr* having,
                                                          std::span<const TypedExpr> group_keys,
                                                          std::span<const AggregateExpr> aggregates,
                                                          const Schema& output_schema, std::size_t worker_count) {
  // The road that reads the scan whole, which decides every failure.
  const auto whole = [&]() -> ExecutorResult<std::vector<Row>> {
    QUIVEL_TRY_ASSIGN(auto rows, cs::execute_columnar_scan(ctx.txn, table, scan));
    return aggregate::execute_parallel_aggregate_rows_with_policy(
        VecIterator::borrowing(table.columns, std::move(rows)), having, group_keys, aggregates, output_schema,
        std::nullopt, worker_count);
  };
  if (reads_whole.load()) return whole();
  std::optional<ScanGroups> groups = open_groups(ctx.txn, table, scan);
  if (!groups || groups->groups.size() < kMinGroupsToSpread) return whole();
  const cs::ScanColumns scanned(table, scan);
  // Once the filter's columns have been decoded to find the rows it keeps,
  // the fold decodes only the columns it reads, of the rows it keeps.
  std::optional<cs::ScanColumns> folded;
  if (scan.residual_filter) {
    if (!find_kept_rows(*groups, table, scan, worker_count)) return whole();
    folded.emplace(table, aggregation_columns(scanned, group_keys, aggregates));
  }
  const cs::ScanColumns& decoded = folded ? *folded : scanned;
  // The fold over typed columns first, decoding what the row fold would;
  // where it gives way, the row fold.
  if (folds_batches.load()) {
    const std::optional<columnar_fold::BatchFold> fold =
        columnar_fold::BatchFold::compile(group_keys, aggregates, table.columns);
    if (fold && std::ranges::includes(decoded.requested, fold->columns())) {
      std::atomic<std::uint64_t> made{0};
      const FoldColumns fold_columns(decoded, *fold);
      auto result = aggregate::execute_parallel_aggregate_over_folds(
          groups->total(),
          [&](std::size_t first, std::size_t count) {
            return fold_chunk(*groups, *fold, decoded, fold_columns, first, count, made);
          },
          having, group_keys, aggregates, output_schema, worker_count);
      if (result) {
        batch_folds.fetch_add(1);
        return result;
      }
    }
  }
  std::atomic<bool> failed{false};
  const auto read = [&](std::size_t first, std::size_t count) -> RowIteratorPtr {
    return std::make_unique<ScanChunkIterator>(*groups, table, decoded, first, count, failed);
  };
  auto result = aggregate::execute_parallel_aggregate_over_chunks(groups->total(), read, having, group_keys,
                                                                  aggregates, output_schema, worker_count);
  if (!result || failed.load()) return whole();
  return result;
}

void set_columnar_aggregate_reads_whole(bool whole) { reads_whole.store(whole); }

void set_columnar_aggregate_folds_batches(bool batches) { folds_batches.store(batches); }

std::uint64_t columnar_batch_folds() { return batch_folds.load(); }

}  // namespace quivel_sql::query
