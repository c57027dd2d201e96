#include "sql/executor/knn/columnar_rows.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "core/try.h"
#include "sql/executor/query/columnar_scan.h"
#include "sql/executor/query/subquery.h"

namespace quivel_sql::knn {

namespace {

namespace cs = columnar_scan;

constexpr int kOffsetBits = 44;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;

std::unexpected<ExecutorError> columnar_failure(std::string text) {
  return std::unexpected(ExecutorError(ExecutorError::Columnar{std::move(text)}));
}

// One kept entry to read again: its place in the result and its offset
// in the segment.
struct Request {
  std::size_t position = 0;
  std::uint64_t row_id = 0;
  std::uint64_t offset = 0;
};

std::optional<std::size_t> group_holding(const std::vector<quivel_core::columnar::RowGroupMeta>& groups,
                                         std::uint64_t offset) {
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::uint64_t start = groups[g].row_start;
    const std::uint64_t count = groups[g].row_count;
    const std::uint64_t end = start > std::numeric_limits<std::uint64_t>::max() - count
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : start + count;
    if (start <= offset && offset < end) return g;
  }
  return std::nullopt;
}

}  // namespace

ExecutorResult<std::vector<Row>> columnar_heap_rows(const query::ExecutionContext& ctx,
                                                    const catalog::TableMetadata& table, const KnnContext& knn,
                                                    std::size_t vector_column) {
  cs::ColumnarScan scan;
  if (!knn.filter) {
    scan.table_id = table.table_id;
    scan.columns = cs::projection_to_columns(knn.projection, table);
  } else if (query::contains_subquery(*knn.filter)) {
    scan = cs::build_columnar_scan_for_external_filter(table, knn.projection, *knn.filter);
  } else {
    scan = cs::build_columnar_scan_for_filter(table, knn.projection, *knn.filter);
  }
  if (std::ranges::find(scan.columns, vector_column) == scan.columns.end()) scan.columns.push_back(vector_column);
  std::ranges::sort(scan.columns);
  return cs::execute_columnar_scan(ctx.txn, table, scan);
}

ExecutorResult<std::vector<Row>> fetch_columnar_rows_by_id(SqlTxn& txn, const catalog::TableMetadata& table,
                                                           const Projection& projection,
                                                           const std::vector<HeapEntry>& entries) {
  const std::vector<std::size_t> columns = cs::projection_to_columns(projection, table);
  std::map<std::uint64_t, std::vector<Request>> by_segment;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint64_t id = entries[i].row_id;
    by_segment[id >> kOffsetBits].push_back(Request{i, id, id & kOffsetMask});
  }
  std::vector<std::optional<Row>> found(entries.size());
  for (const auto& [segment_id, requests] : by_segment) {
    QUIVEL_TRY_ASSIGN(const cs::OpenSegment segment, cs::open_segment(txn, table.table_id, segment_id));
    const auto& groups = segment.record->meta.row_groups;
    std::map<std::size_t, std::vector<const Request*>> by_group;
    for (const Request& request : requests) {
      const auto group = group_holding(groups, request.offset);
      if (!group) return columnar_failure(fmt::format("row_id {} out of range", request.row_id));
      by_group[*group].push_back(&request);
    }
    for (const auto& [g, in_group] : by_group) {
      auto batch = segment.reader.read_row_group_by_index(columns, g);
      if (!batch) return columnar_failure(batch.error().message());
      for (const Request* request : in_group) {
        QUIVEL_TRY_ASSIGN(auto values,
                          build_row_from_batch(*batch, columns, request->offset - groups[g].row_start, table.columns));
        found[request->position] = Row{request->row_id, std::move(values)};
      }
    }
  }
  std::vector<Row> rows;
  rows.reserve(found.size());
  for (auto& row : found) {
    if (!row) return columnar_failure("failed to materialize some row_ids");
    rows.push_back(std::move(*row));
  }
  return rows;
}

ExecutorResult<std::vector<SqlValue>> build_row_from_batch(const quivel_core::columnar::segment_v2::RecordBatch& batch,
                                                           std::span<const std::size_t> positions, std::size_t row,
                                                           const std::vector<catalog::ColumnMetadata>& columns) {
  if (batch.columns.size() != positions.size()) {
    return columnar_failure(fmt::format("projected column count mismatch: expected {}, got {}", positions.size(),
                                        batch.columns.size()));
  }
  std::vector<SqlValue> values(columns.size());
  QUIVEL_TRY(cs::read_row_values(cs::RowGroupRows{batch, positions, columns}, row, values));
  return values;
}

}  // namespace quivel_sql::knn
