#include "sql/executor/query/columnar_aggregate.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/try.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/query/columnar_filter.h"
#include "sql/executor/query/row_iterator.h"

namespace quivel_sql::query {

namespace {

namespace cs = columnar_scan;

std::atomic<bool> reads_whole{false};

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
  };
  std::vector<cs::OpenSegment> segments;
  std::vector<Group> groups;
  std::vector<std::size_t> ends;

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
      const auto rows = segment->record.meta.row_groups[g].row_count;
      out.groups.push_back({out.segments.size(), g, static_cast<std::size_t>(rows)});
    }
    out.segments.push_back(std::move(*segment));
  }
  out.count_rows();
  return out;
}

// The rows of group `g` as the scan gives them, into `rows` (emptied
// first); false where they fail to decode or to pass the filter, or do
// not come to `expected` rows when that is given.
bool read_group(const ScanGroups& scan_groups, std::size_t g, const catalog::TableMetadata& table,
                const cs::ScanColumns& columns, const cs::PreparedFilter* filter, std::vector<Row>& rows,
                std::optional<std::size_t> expected) {
  rows.clear();
  const ScanGroups::Group& group = scan_groups.groups[g];
  std::uint64_t counter = 0;
  const auto appended =
      cs::append_row_group(rows, scan_groups.segments[group.segment], group.index, table, columns, filter, counter);
  return appended && (!expected || rows.size() == *expected);
}

// The rows each group keeps past the filter, counted on the workers, the
// filter's columns alone decoded; false where a group fails.
bool count_kept_rows(ScanGroups& scan_groups, const catalog::TableMetadata& table, const cs::ColumnarScan& scan,
                     std::size_t worker_count) {
  cs::ColumnarScan counting = scan;
  {
    const cs::PreparedFilter filter(*scan.residual_filter, table.columns.size());
    // A filter that reads no column still needs a column whose values
    // count the group's rows.
    if (!filter.columns().empty()) counting.columns = filter.columns();
  }
  const cs::ScanColumns columns(table, counting);
  const std::size_t n = scan_groups.groups.size();
  std::atomic<bool> failed{false};
  aggregate::run_chunks_on_threads(std::min(std::max<std::size_t>(worker_count, 1), std::max<std::size_t>(n, 1)), n,
                                   [&](std::size_t, std::size_t first, std::size_t count) {
                                     const cs::PreparedFilter filter(*scan.residual_filter, table.columns.size());
                                     std::vector<Row> rows;
                                     for (std::size_t g = first; g < first + count && !failed.load(); ++g) {
                                       if (!read_group(scan_groups, g, table, columns, &filter, rows, std::nullopt)) {
                                         failed.store(true);
                                         return;
                                       }
                                       scan_groups.groups[g].rows = rows.size();
                                     }
                                   });
  if (failed.load()) return false;
  scan_groups.count_rows();
  return true;
}

// Rows `first` .. `first + count - 1` of the scan, decoded a row group at a
// time on the thread that pulls them. A group that fails, or gives other
// rows than were counted, sets `failed` and ends the rows with given_way().
class ScanChunkIterator final : public RowIterator {
 public:
  ScanChunkIterator(const ScanGroups& groups, const catalog::TableMetadata& table, const cs::ColumnarScan& scan,
                    std::size_t first, std::size_t count, std::atomic<bool>& failed)
      : groups_(groups), table_(table), columns_(table, scan), left_(count), failed_(failed) {
    // Each chunk's filter evaluates the predicate's constant parts for itself.
    if (scan.residual_filter) filter_.emplace(*scan.residual_filter, table.columns.size());
    next_group_ = static_cast<std::size_t>(std::ranges::upper_bound(groups.ends, first) - groups.ends.begin());
    skip_ = next_group_ < groups.ends.size() ? first - (groups.ends[next_group_] - groups.groups[next_group_].rows) : 0;
  }

  RowResult next_row() override {
    if (left_ == 0) return std::optional<Row>();
    while (at_ == rows_.size()) {
      if (next_group_ == groups_.groups.size() ||
          !read_group(groups_, next_group_, table_, columns_, filter_ ? &*filter_ : nullptr, rows_,
                      groups_.groups[next_group_].rows)) {
        failed_.store(true);
        return std::unexpected(given_way());
      }
      ++next_group_;
      at_ = std::exchange(skip_, 0);
    }
    --left_;
    return std::optional<Row>(std::move(rows_[at_++]));
  }

  const Schema& schema() const override { return table_.columns; }

 private:
  const ScanGroups& groups_;
  const catalog::TableMetadata& table_;
  const cs::ScanColumns columns_;
  std::optional<cs::PreparedFilter> filter_;
  std::size_t left_;
  std::size_t next_group_ = 0;
  std::size_t skip_ = 0;  // rows of the first group before the chunk's
  std::vector<Row> rows_;
  std::size_t at_ = 0;
  std::atomic<bool>& failed_;
};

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
  if (scan.residual_filter && !count_kept_rows(*groups, table, scan, worker_count)) return whole();
  std::atomic<bool> failed{false};
  const auto read = [&](std::size_t first, std::size_t count) -> RowIteratorPtr {
    return std::make_unique<ScanChunkIterator>(*groups, table, scan, first, count, failed);
  };
  auto result = aggregate::execute_parallel_aggregate_over_chunks(groups->total(), read, having, group_keys,
                                                                  aggregates, output_schema, worker_count);
  if (!result || failed.load()) return whole();
  return result;
}

void set_columnar_aggregate_reads_whole(bool whole) { reads_whole.store(whole); }

}  // namespace quivel_sql::query
