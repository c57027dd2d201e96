#include "sql/executor/bulk/bulk_load_columnar.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>

#include "core/columnar/error.h"
#include "core/columnar/segment_records.h"
#include "core/columnar/segment_v2_reader.h"
#include "core/columnar/segment_v2_source.h"
#include "core/columnar/segment_v2_writer.h"
#include "core/kv/kv.h"
#include "core/parallel.h"
#include "core/try.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/bulk/arrow_value.h"
#include "sql/executor/bulk/columnar_batch.h"
#include "sql/executor/bulk/columnar_unique_keys.h"
#include "sql/executor/query/columnar_scan.h"
#include "sql/executor/query/columnar_value.h"

namespace quivel_sql::bulk {

namespace {

namespace col = quivel_core::columnar;

constexpr std::uint64_t kMaxSegmentId = (std::uint64_t{1} << 20) - 1;
constexpr std::uint64_t kMaxRowOffset = (std::uint64_t{1} << 44) - 1;
// Above this a row group is halved by the writer until it fits.
constexpr std::uint64_t kMaxRowGroupBytes = 16 * 1024 * 1024;
constexpr std::int32_t kZstdLevel = 3;

std::unexpected<ExecutorError> columnar_failure(std::string text) {
  return std::unexpected(ExecutorError(ExecutorError::Columnar{std::move(text)}));
}

std::unexpected<ExecutorError> invalid_row_id(std::string reason) {
  return columnar_failure(col::ColumnarError(col::ColumnarError::InvalidFormat{std::move(reason)}).message());
}

// The version-2 writer compresses with zstd alone, so an LZ4 table's
// segments are stored uncompressed.
quivel_core::CompressionV2 segment_compression(catalog::Compression compression) {
  if (compression == catalog::Compression::Zstd) return quivel_core::CompressionV2::zstd(kZstdLevel);
  return quivel_core::CompressionV2::none();
}

// One source batch of the load: the segment rows it holds and their
// statistics.
struct LoadedBatch {
  std::uint64_t start = 0;
  std::uint64_t rows = 0;
  RowGroupStatistics statistics;
};

// The statistics of a row group the writer cut out of a larger batch,
// from the group's own values as the segment stores them.
ExecutorResult<RowGroupStatistics> statistics_of_group(const col::ColumnSegmentV2& segment,
                                                       const std::vector<catalog::ColumnMetadata>& columns,
                                                       std::size_t group) {
  auto reader = col::SegmentReaderV2::open(std::make_unique<col::InMemorySegmentSource>(segment.data));
  if (!reader) return columnar_failure(reader.error().message());
  std::vector<std::size_t> all(columns.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  auto batch = reader->read_row_group_by_index(all, group);
  if (!batch) return columnar_failure(batch.error().message());
  static const std::optional<col::Bitmap> kNoBitmap;
  RowBatch rows(batch->num_rows(), std::vector<SqlValue>(columns.size()));
  for (std::size_t c = 0; c < columns.size(); ++c) {
    const auto& nulls = c < batch->null_bitmaps.size() ? batch->null_bitmaps[c] : kNoBitmap;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      QUIVEL_TRY_ASSIGN(rows[r][c], columnar_scan::cell_value(batch->columns[c], nulls, r, columns[c].data_type));
    }
  }
  return compute_row_group_statistics(rows);
}

// One entry per row group of the finished segment. A group is mostly one
// source batch, whose statistics were taken as it arrived; a batch too
// large for one group was halved by the writer, and its groups are read
// back from the segment instead.
ExecutorResult<std::vector<RowGroupStatistics>> group_statistics(const col::ColumnSegmentV2& segment,
                                                                 const std::vector<catalog::ColumnMetadata>& columns,
                                                                 std::vector<LoadedBatch>& batches) {
  std::vector<RowGroupStatistics> out;
  const auto& groups = segment.meta.row_groups;
  out.reserve(groups.size());
  std::size_t b = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    while (b < batches.size() && batches[b].start + batches[b].rows <= groups[g].row_start) ++b;
    if (b < batches.size() && batches[b].start == groups[g].row_start && batches[b].rows == groups[g].row_count) {
      out.push_back(std::move(batches[b].statistics));
      continue;
    }
    QUIVEL_TRY_ASSIGN(RowGroupStatistics s, statistics_of_group(segment, columns, g));
    out.push_back(std::move(s));
  }
  return out;
}

ExecutorResult<void> assign_row_ids(std::uint64_t segment_id, col::ColumnSegmentV2& segment,
                                    std::vector<RowGroupStatistics>& statistics) {
  const std::uint64_t rows = segment.meta.row_count;
  if (rows == 0) return {};
  // Every position below the last fits when the last one does.
  QUIVEL_TRY(direct_row_id(segment_id, 0));
  QUIVEL_TRY(direct_row_id(segment_id, rows - 1));
  std::vector<std::uint64_t> ids(static_cast<std::size_t>(rows));
  const std::uint64_t base = segment_id << 44;
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = base + i;
  const auto& groups = segment.meta.row_groups;
  for (std::size_t g = 0; g < groups.size() && g < statistics.size(); ++g) {
    const std::uint64_t start = groups[g].row_start;
    const std::uint64_t count = groups[g].row_count;
    if (count == 0) continue;
    if (start > std::numeric_limits<std::uint64_t>::max() - count) return columnar_failure("row_id range overflow");
    if (start + count > ids.size()) return columnar_failure("row_ids length is smaller than row_group range");
    statistics[g].row_id_min = ids[static_cast<std::size_t>(start)];
    statistics[g].row_id_max = ids[static_cast<std::size_t>(start + count - 1)];
  }
  segment.row_ids = std::move(ids);
  return {};
}

// A window of whole columns as the batches next_batch would hand out when
// asked for `group_rows` at a time, their values made on the workers.
std::vector<RowBatch> window_batches(const ColumnWindow& window, const std::vector<catalog::ColumnMetadata>& columns,
                                     std::uint64_t group_rows, std::size_t processors) {
  struct Piece {
    std::int64_t first;
    std::int64_t rows;
  };
  std::vector<Piece> pieces;
  const auto most = static_cast<std::int64_t>(std::min<std::uint64_t>(group_rows, std::numeric_limits<std::int32_t>::max()));
  for (std::int64_t batch = 0; batch < window.rows; batch += window.batch_rows) {
    const std::int64_t end = std::min(window.rows, batch + window.batch_rows);
    for (std::int64_t at = batch; at < end; at += most) pieces.push_back(Piece{at, std::min(most, end - at)});
  }
  std::vector<RowBatch> out(pieces.size());
  aggregate::run_chunks_on_threads(std::min(processors, pieces.size()), pieces.size(),
                                   [&](std::size_t, std::size_t first, std::size_t n) {
                                     for (std::size_t i = first; i < first + n; ++i) {
                                       RowBatch& rows = out[i];
                                       rows.resize(static_cast<std::size_t>(pieces[i].rows));
                                       for (auto& row : rows) row.reserve(columns.size());
                                       append_window_rows(window, columns, pieces[i].first, pieces[i].rows, rows);
                                     }
                                   });
  return out;
}

// A source batch as a record batch of the segment schema, and its
// statistics.
struct ConvertedBatch {
  ExecutorResult<col::segment_v2::RecordBatch> batch;
  RowGroupStatistics statistics;
};

// Each batch of a window as a record batch of the segment schema (every
// row checked for its width, then each column built, the first failing
// column failing the batch) with its compute_row_group_statistics, a
// column of a batch a part on the workers: a window holds a few row
// groups, fewer than there are workers.
std::vector<ConvertedBatch> convert_window(const col::Schema& schema,
                                           const std::vector<catalog::ColumnMetadata>& columns,
                                           const std::vector<RowBatch>& window) {
  const std::size_t width = columns.size();
  struct Cell {
    std::optional<ExecutorResult<std::pair<col::Column, std::optional<col::Bitmap>>>> built;
    ColumnStatistics statistics;
  };
  std::vector<Cell> cells(window.size() * width);
  std::vector<ExecutorResult<void>> widths(window.size());
  quivel_core::run_parts(cells.size(), [&](std::size_t part) {
    const std::size_t i = part / width;
    const std::size_t c = part % width;
    if (c == 0) widths[i] = check_row_widths(columns, window[i]);
    cells[part].statistics = compute_column_statistics(window[i], c);
    cells[part].built = build_column(c, columns[c], window[i]);
  });
  std::vector<ConvertedBatch> out;
  out.reserve(window.size());
  for (std::size_t i = 0; i < window.size(); ++i) {
    ConvertedBatch& converted = out.emplace_back();
    converted.statistics.row_count = window[i].size();
    // The widths first, then the columns in order.
    if (!widths[i]) {
      converted.batch = std::unexpected(std::move(widths[i]).error());
      continue;
    }
    col::segment_v2::RecordBatch batch;
    batch.schema = schema;
    batch.columns.reserve(width);
    batch.null_bitmaps.reserve(width);
    for (std::size_t c = 0; c < width && converted.batch; ++c) {
      Cell& cell = cells[i * width + c];
      if (!*cell.built) {
        converted.batch = std::unexpected(std::move(*cell.built).error());
        break;
      }
      batch.columns.push_back(std::move((*cell.built)->first));
      batch.null_bitmaps.push_back(std::move((*cell.built)->second));
      converted.statistics.columns.push_back(std::move(cell.statistics));
    }
    if (converted.batch) converted.batch = std::move(batch);
  }
  return out;
}

// Reads past the first `rows` rows of the source batch by batch.
ExecutorResult<void> skip_rows(BulkReader& reader, std::uint64_t group_rows, std::uint64_t rows) {
  for (std::uint64_t skipped = 0; skipped < rows;) {
    QUIVEL_TRY_ASSIGN(std::optional<RowBatch> batch, reader.next_batch(static_cast<std::size_t>(group_rows)));
    if (!batch) break;
    skipped += batch->size();
  }
  return {};
}

}  // namespace

ExecutorResult<std::uint64_t> direct_row_id(std::uint64_t segment_id, std::uint64_t position) {
  if (segment_id > kMaxSegmentId) {
    return invalid_row_id(fmt::format("segment_id overflow for RowID: {} > {}", segment_id, kMaxSegmentId));
  }
  if (position > kMaxRowOffset) {
    // The first position that does not fit is the one reported.
    return invalid_row_id(fmt::format("row offset overflow for RowID: {} > {}", kMaxRowOffset + 1, kMaxRowOffset));
  }
  return (segment_id << 44) + position;
}

ExecutorResult<void> persist_segment(SqlTxn& txn, std::uint32_t table_id, std::uint64_t segment_id,
                                     col::ColumnSegmentV2&& segment,
                                     const std::vector<RowGroupStatistics>& statistics,
                                     std::vector<std::uint64_t> segment_index) {
  auto written = col::put_segment_records(txn.kv(), table_id, segment_id, std::move(segment),
                                          RowGroupStatistics::encode_list(statistics), std::move(segment_index));
  if (!written) return std::unexpected(ExecutorError::core(std::move(written).error()));
  return {};
}

ExecutorResult<std::uint64_t> bulk_load_columnar(SqlTxn& txn, const catalog::Catalog& catalog,
                                                 const catalog::TableMetadata& table, BulkReader& reader,
                                                 std::size_t window_rows) {
  const catalog::StorageOptions& options = table.storage_options;
  const std::uint64_t group_rows = options.row_group_size == 0 ? 1 : options.row_group_size;
  QUIVEL_TRY_ASSIGN(const col::Schema schema, build_segment_schema(table.columns));
  col::SegmentWriterV2 writer(segment_compression(options.compression), group_rows, kMaxRowGroupBytes,
                              col::ChecksumScope::Segment);
  ColumnarUniqueKeys keys(catalog, table);
  std::vector<LoadedBatch> batches;
  std::uint64_t total = 0;
  const std::size_t processors = std::max<std::size_t>(1, quivel_core::usable_processors().value_or(1));
  // The source's batches a window at a time: read in order here, their
  // statistics and columns made on the workers, then their keys checked
  // and the batches written (encoded on the workers) in order. The first
  // failure in source order ends the load, a failure to read once the
  // batches before it are in. A source read as whole columns has its
  // windows decoded and converted on the workers too; one of them failing
  // to read, the batches take over from where the windows before ended.
  bool by_columns = reader.reads_columns();
  std::size_t largest_window = 0;
  for (bool ended = false; !ended;) {
    std::vector<RowBatch> window;
    std::size_t read_rows = 0;
    std::optional<ExecutorError> read_failure;
    if (by_columns) {
      auto columns = reader.next_columns(window_rows);
      if (!columns) {
        by_columns = false;
        QUIVEL_TRY(skip_rows(reader, group_rows, total));
        continue;
      }
      if (*columns) {
        window = window_batches(**columns, table.columns, group_rows, processors);
        read_rows = static_cast<std::size_t>((*columns)->rows);
      } else {
        ended = true;
      }
    }
    while (!by_columns && read_rows < window_rows) {
      auto rows = reader.next_batch(static_cast<std::size_t>(group_rows));
      if (!rows) {
        read_failure = std::move(rows).error();
        break;
      }
      if (!*rows) {
        ended = true;
        break;
      }
      if ((*rows)->empty()) continue;
      read_rows += (*rows)->size();
      window.push_back(std::move(**rows));
    }
    if (window.empty()) {
      if (read_failure) return std::unexpected(std::move(*read_failure));
      continue;
    }
    largest_window = std::max(largest_window, read_rows);
    std::vector<ConvertedBatch> converted = convert_window(schema, table.columns, window);
    std::vector<col::segment_v2::RecordBatch> ready;
    ready.reserve(window.size());
    for (std::size_t i = 0; i < window.size(); ++i) {
      if (!converted[i].batch) return std::unexpected(std::move(converted[i].batch).error());
      QUIVEL_TRY(keys.add_batch(*converted[i].batch));
      const std::uint64_t count = window[i].size();
      ready.push_back(std::move(*converted[i].batch));
      batches.push_back(LoadedBatch{total, count, std::move(converted[i].statistics)});
      total += count;
    }
    writer.write_batches(std::move(ready));
    if (read_failure) return std::unexpected(std::move(*read_failure));
  }
  if (total == 0) return 0;
  // The windows' rows went back to the workers' heaps, which would keep
  // them through the commit, the statement's peak.
  quivel_core::return_freed_memory(largest_window * table.columns.size() * sizeof(SqlValue));
  QUIVEL_TRY(keys.check_stored_rows(txn));

  auto finished = std::move(writer).finish();
  if (!finished) return columnar_failure(finished.error().message());
  col::ColumnSegmentV2 segment = std::move(*finished);
  QUIVEL_TRY_ASSIGN(std::vector<RowGroupStatistics> statistics, group_statistics(segment, table.columns, batches));

  QUIVEL_TRY_ASSIGN(std::vector<std::uint64_t> segment_index, columnar_scan::read_segment_index(txn, table.table_id));
  std::uint64_t segment_id = 0;
  if (!segment_index.empty()) {
    const std::uint64_t last = segment_index.back();
    segment_id = last == std::numeric_limits<std::uint64_t>::max() ? last : last + 1;
  }
  if (options.row_id_mode == catalog::RowIdMode::Direct) QUIVEL_TRY(assign_row_ids(segment_id, segment, statistics));
  QUIVEL_TRY(
      persist_segment(txn, table.table_id, segment_id, std::move(segment), statistics, std::move(segment_index)));
  return total;
}

}  // namespace quivel_sql::bulk
