#include "sql/executor/bulk/copy_to.h"

#include <fmt/format.h>

#include <absl/functional/function_ref.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/try.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/bulk/copy_from.h"
#include "sql/executor/bulk/copy_output_file.h"
#include "sql/executor/bulk/csv_render.h"
#include "sql/executor/bulk/output_writer.h"
#include "sql/executor/bulk/parquet_writer.h"
#include "sql/executor/query/columnar_scan.h"
#include "sql/storage/codec.h"
#include "sql/storage/key.h"

namespace quivel_sql::bulk {

namespace {

ExecutorError core_failure(quivel_core::Error error) { return ExecutorError::core(std::move(error)); }

// The names of a table's columns or of a result's, for the header line.
template <class Columns>
std::vector<std::string> column_names(const Columns& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& column : columns) names.push_back(column.name);
  return names;
}

// How a columnar table's rows are read for an export: all of them before
// the first is taken, so that a damaged segment fails before any output
// is seen (on standard output, or by a caller's sink), or a row group at a
// time into a file, which is put in place only whole, so that the export
// holds a row group, not the table.
enum class ColumnarRead : std::uint8_t { Whole, ByGroup };

// Hands the stored bytes of each row of a row table to `take`, by
// ascending row id.
ExecutorResult<void> for_each_stored_row(SqlTxn& txn, const catalog::TableMetadata& table,
                                         absl::FunctionRef<ExecutorResult<void>(std::string_view stored)> take) {
  auto opened = txn.kv().scan_prefix(KeyEncoder::table_prefix(table.table_id));
  if (!opened) return std::unexpected(core_failure(std::move(opened).error()));
  quivel_core::KVScanPtr scan = std::move(*opened);
  for (;;) {
    auto entry = scan->next_view();
    if (!entry) return std::unexpected(core_failure(std::move(entry).error()));
    if (!*entry) return {};
    const std::string_view key = (*entry)->key;
    if (key.size() != kRowKeyLength || key.front() != kRowKeyTag) {
      return std::unexpected(ExecutorError::storage(StorageError::InvalidKeyFormat{}));
    }
    if (read_u32_be(key, 1) != table.table_id) continue;
    QUIVEL_TRY(take((*entry)->value));
  }
}

ExecutorResult<void> decode_stored_row(std::string_view stored, std::vector<SqlValue>& values) {
  if (auto decoded = RowCodec::decode_into(stored, values); !decoded) {
    return std::unexpected(ExecutorError::storage(std::move(decoded).error()));
  }
  return {};
}

// Hands each row of the table to `take` in export order, its values in a
// buffer that `take` may move from; the result is the number of rows.
template <class Take>
ExecutorResult<std::uint64_t> for_each_row(SqlTxn& txn, const catalog::TableMetadata& table, ColumnarRead read,
                                           Take&& take) {
  std::uint64_t count = 0;
  if (table.storage_options.storage_type == catalog::StorageType::Columnar) {
    // Rows live in segments, not under row keys: every column, in segment
    // and row order.
    columnar_scan::ColumnarScan scan;
    scan.table_id = table.table_id;
    const auto take_all = [&](std::vector<Row>& rows) -> ExecutorResult<void> {
      for (Row& row : rows) {
        QUIVEL_TRY(take(row.values));
        ++count;
      }
      return {};
    };
    if (read == ColumnarRead::ByGroup) {
      QUIVEL_TRY(columnar_scan::for_each_columnar_row_group(txn, table, scan, take_all));
    } else {
      QUIVEL_TRY_ASSIGN(std::vector<Row> rows, columnar_scan::execute_columnar_scan(txn, table, scan));
      QUIVEL_TRY(take_all(rows));
    }
    return count;
  }
  std::vector<SqlValue> values;
  QUIVEL_TRY(for_each_stored_row(txn, table, [&](std::string_view stored) -> ExecutorResult<void> {
    QUIVEL_TRY(decode_stored_row(stored, values));
    QUIVEL_TRY(take(values));
    ++count;
    return {};
  }));
  return count;
}

// Rows gathered for the workers: a row table's as stored, row k's bytes
// ending at ends[k], or row groups of a columnar table's segments, which
// the worker decodes (several where they are small: a table loaded from
// Parquet has one for each of the file's batches).
struct RowChunk {
  std::string encoded;
  std::vector<std::size_t> ends;
  struct Group {
    std::shared_ptr<const columnar_scan::OpenSegment> segment;
    std::size_t index = 0;
  };
  std::vector<Group> groups;
  std::size_t group_rows = 0;

  std::size_t size() const { return groups.empty() ? ends.size() : group_rows; }
  bool empty() const { return groups.empty() && ends.empty(); }
  // Empty again, its room kept for the next window's rows.
  void clear() {
    encoded.clear();
    ends.clear();
    groups.clear();
    group_rows = 0;
  }

  // Hands each row's values to `take` in order; a row that does not decode
  // ends the visit with its failure.
  template <class Take>
  ExecutorResult<void> visit(const catalog::TableMetadata& table, const columnar_scan::ScanColumns& columns,
                             Take&& take) const {
    for (const Group& group : groups) {
      QUIVEL_TRY(columnar_scan::visit_row_group(*group.segment, group.index, table, columns, take));
    }
    std::vector<SqlValue> values;
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
      QUIVEL_TRY(decode_stored_row(std::string_view(encoded).substr(begin, end - begin), values));
      take(values);
      begin = end;
    }
    return {};
  }
};

// Rows a chunk holds: a Parquet row group is a whole number of chunks.
constexpr std::size_t kChunkRows = 16'384;
static_assert(ParquetExport::kRowGroupRows % kChunkRows == 0);

// The table's rows a window of chunks at a time, one chunk a worker: the
// scan, which reads in order, gathers them on this thread, `work` makes
// each chunk's output on the workers, and `take` takes the outputs here in
// row order. A failure of the scan comes once every chunk before it has
// been taken, as it would row by row.
template <class Output>
ExecutorResult<void> for_each_chunk(SqlTxn& txn, const catalog::TableMetadata& table,
                                    absl::FunctionRef<Output(const RowChunk&)> work,
                                    absl::FunctionRef<ExecutorResult<void>(Output&)> take) {
  const std::size_t window = std::max<std::size_t>(1, quivel_core::usable_processors().value_or(1));
  // The window's chunks, chunks[used - 1] the one filling; their buffers
  // are kept from window to window, since memory this thread touches
  // for the first time costs more than copying the rows into it.
  std::vector<RowChunk> chunks(1);
  std::size_t used = 1;
  const auto run = [&]() -> ExecutorResult<void> {
    const std::size_t n = chunks[used - 1].empty() ? used - 1 : used;
    std::vector<std::optional<Output>> outputs(n);
    aggregate::run_chunks_on_threads(n, n, [&](std::size_t, std::size_t first, std::size_t count) {
      for (std::size_t k = first; k < first + count; ++k) outputs[k] = work(chunks[k]);
    });
    for (std::size_t k = 0; k < used; ++k) chunks[k].clear();
    used = 1;
    for (auto& output : outputs) QUIVEL_TRY(take(*output));
    return {};
  };
  // Where the current chunk is full, the next one; where the window is,
  // its chunks worked and taken first.
  const auto room = [&]() -> ExecutorResult<void> {
    if (chunks[used - 1].size() < kChunkRows) return {};
    if (used == window) {
      QUIVEL_TRY(run());
    } else if (used++ == chunks.size()) {
      chunks.emplace_back();
    }
    return {};
  };
  const auto scanned = [&]() -> ExecutorResult<void> {
    if (table.storage_options.storage_type == catalog::StorageType::Columnar) {
      // Every row group of every segment in order, a chunk's groups
      // together holding at least kChunkRows rows where they can.
      QUIVEL_TRY_ASSIGN(const std::vector<std::uint64_t> segment_ids,
                        columnar_scan::read_segment_index(txn, table.table_id));
      for (const std::uint64_t segment_id : segment_ids) {
        QUIVEL_TRY_ASSIGN(columnar_scan::OpenSegment opened,
                          columnar_scan::open_segment(txn, table.table_id, segment_id));
        auto segment = std::make_shared<const columnar_scan::OpenSegment>(std::move(opened));
        const auto& groups = segment->record->meta.row_groups;
        for (std::size_t g = 0; g < groups.size(); ++g) {
          QUIVEL_TRY(room());
          RowChunk& chunk = chunks[used - 1];
          chunk.groups.push_back(RowChunk::Group{segment, g});
          chunk.group_rows += static_cast<std::size_t>(groups[g].row_count);
        }
      }
      return {};
    }
    return for_each_stored_row(txn, table, [&](std::string_view stored) -> ExecutorResult<void> {
      QUIVEL_TRY(room());
      RowChunk& chunk = chunks[used - 1];
      chunk.encoded.append(stored);
      chunk.ends.push_back(chunk.encoded.size());
      return {};
    });
  }();
  QUIVEL_TRY(run());
  return scanned;
}

// The columns an export reads: every one.
columnar_scan::ScanColumns all_columns(const catalog::TableMetadata& table) {
  columnar_scan::ColumnarScan scan;
  scan.table_id = table.table_id;
  return columnar_scan::ScanColumns(table, scan);
}

// A chunk's CSV lines, line k ending at line_ends[k], and the failure that
// ended them early.
struct RenderedLines {
  std::string text;
  std::vector<std::size_t> line_ends;
  std::optional<ExecutorError> failed;
};

RenderedLines render_lines(const RowChunk& chunk, const catalog::TableMetadata& table,
                           const columnar_scan::ScanColumns& columns) {
  RenderedLines out;
  out.line_ends.reserve(chunk.size());
  auto visited = chunk.visit(table, columns, [&](const std::vector<SqlValue>& values) {
    append_csv_line(values, out.text);
    out.line_ends.push_back(out.text.size());
  });
  if (!visited) out.failed = std::move(visited).error();
  return out;
}

ExecutorResult<std::uint64_t> write_csv_chunks(SqlTxn& txn, const catalog::TableMetadata& table,
                                               BufferedOutput& out) {
  const columnar_scan::ScanColumns columns = all_columns(table);
  std::uint64_t count = 0;
  QUIVEL_TRY(for_each_chunk<RenderedLines>(
      txn, table, [&](const RowChunk& chunk) { return render_lines(chunk, table, columns); },
      [&](RenderedLines& lines) -> ExecutorResult<void> {
        QUIVEL_TRY(out.append_lines(lines.text, lines.line_ends));
        count += lines.line_ends.size();
        if (lines.failed) return std::unexpected(std::move(*lines.failed));
        return {};
      }));
  return count;
}

ExecutorResult<std::uint64_t> write_parquet_chunks(SqlTxn& txn, const catalog::TableMetadata& table,
                                                   ParquetExport& exported) {
  using Built = std::pair<ParquetExport::Slice, std::optional<ExecutorError>>;
  const columnar_scan::ScanColumns columns = all_columns(table);
  std::uint64_t count = 0;
  QUIVEL_TRY(for_each_chunk<Built>(
      txn, table,
      [&](const RowChunk& chunk) {
        ParquetExport::SliceBuilder builder = exported.slice_builder(chunk.size());
        auto visited = chunk.visit(table, columns, [&](const std::vector<SqlValue>& values) { builder.add(values); });
        return Built{builder.finish(), visited ? std::nullopt : std::optional(std::move(visited).error())};
      },
      [&](Built& built) -> ExecutorResult<void> {
        // A row that fails to decode ends the export before its slice counts.
        if (built.second) return std::unexpected(std::move(*built.second));
        count += built.first.rows;
        exported.add_slice(std::move(built.first));
        return {};
      }));
  return count;
}

ExecutorError stdout_parquet() {
  return ExecutorError::UnsupportedFormat{"COPY TO STDOUT currently supports CSV only"};
}

// Anything the C library still buffers for standard output goes first, so
// the export's lines follow it.
void flush_stdio() { std::fflush(stdout); }

// The CSV file road of both exports: `lines` appends the data lines to the
// output and returns the count.
template <class Lines>
ExecutorResult<ExecutionResult> csv_file(std::string_view destination, const std::vector<std::string>* header,
                                         Lines&& lines) {
  QUIVEL_TRY_ASSIGN(CopyTempFile temp, create_copy_temp_file(destination));
  BufferedOutput out(temp.fd());
  if (header) append_csv_header(*header, out.buffer());
  QUIVEL_TRY_ASSIGN(std::uint64_t count, lines(out));
  QUIVEL_TRY(out.flush());
  QUIVEL_TRY(temp.place(destination));
  return ExecutionResult(ExecutionResult::RowsAffected{count});
}

std::vector<NamedType> named_types(const std::vector<catalog::ColumnMetadata>& columns) {
  std::vector<NamedType> named;
  named.reserve(columns.size());
  for (const catalog::ColumnMetadata& column : columns) named.emplace_back(column.name, column.data_type);
  return named;
}

}  // namespace

ExecutorResult<ExecutionResult> execute_copy_to(SqlTxn& txn, const catalog::Catalog& catalog,
                                                std::string_view table_name, std::string_view destination,
                                                CopyFormat format, bool header, const CopySecurityConfig& config) {
  QUIVEL_TRY_ASSIGN(const catalog::TableMetadata table, copy_table(catalog, table_name, ast::CopyDirection::To));
  const std::vector<std::string> names = column_names(table.columns);
  const auto write_lines = [&](BufferedOutput& out, ColumnarRead read) {
    return for_each_row(txn, table, read, [&](std::vector<SqlValue>& values) -> ExecutorResult<void> {
      append_csv_line(values, out.buffer());
      return out.written();
    });
  };

  if (destination == kStandardStream) {
    if (format == CopyFormat::Parquet) return std::unexpected(stdout_parquet());
    std::lock_guard lock(standard_output_lock());
    flush_stdio();
    BufferedOutput out(kStandardOutputFd);
    if (header) append_csv_header(names, out.buffer());
    QUIVEL_TRY_ASSIGN(std::uint64_t count, write_lines(out, ColumnarRead::Whole));
    QUIVEL_TRY(out.flush());
    return ExecutionResult(ExecutionResult::RowsAffected{count});
  }

  QUIVEL_TRY(validate_output_path(destination, config));
  if (format == CopyFormat::Csv) {
    return csv_file(destination, header ? &names : nullptr,
                    [&](BufferedOutput& out) { return write_csv_chunks(txn, table, out); });
  }

  // The descriptor keeps the file locked through the rename: the writer
  // closes only its own duplicate.
  QUIVEL_TRY_ASSIGN(CopyTempFile temp, create_copy_temp_file(destination));
  auto exported = ParquetExport::open(temp.fd(), named_types(table.columns));
  if (!exported) {
    // A column it cannot export fails once the rows are read: a failure to
    // read them comes first.
    QUIVEL_TRY(for_each_row(txn, table, ColumnarRead::ByGroup,
                            [](std::vector<SqlValue>&) { return ExecutorResult<void>{}; }));
    return std::unexpected(std::move(exported).error());
  }
  QUIVEL_TRY_ASSIGN(std::uint64_t count, write_parquet_chunks(txn, table, *exported));
  QUIVEL_TRY(exported->finish());
  QUIVEL_TRY(temp.place(destination));
  return ExecutionResult(ExecutionResult::RowsAffected{count});
}

ExecutorResult<std::uint64_t> export_table_csv(SqlTxn& txn, const catalog::TableMetadata& table, bool header,
                                               ByteSink& sink) {
  const auto sunk = [](std::expected<void, std::string> done) -> ExecutorResult<void> {
    if (!done) return std::unexpected(ExecutorError::BulkLoad{std::move(done).error()});
    return {};
  };
  std::string line;
  // The rendering ends every line with its line feed; the sink gets it apart.
  const auto put = [&]() -> ExecutorResult<void> {
    line.pop_back();
    if (!line.empty()) QUIVEL_TRY(sunk(sink.write_all(line)));
    line.clear();
    return sunk(sink.write_all("\n"));
  };
  if (header) {
    append_csv_header(column_names(table.columns), line);
    QUIVEL_TRY(put());
  }
  QUIVEL_TRY_ASSIGN(std::uint64_t count,
                    for_each_row(txn, table, ColumnarRead::Whole, [&](std::vector<SqlValue>& values) {
                      append_csv_line(values, line);
                      return put();
                    }));
  QUIVEL_TRY(sunk(sink.flush()));
  return count;
}

ExecutorResult<ExecutionResult> execute_copy_query_to(const QueryResult& result, std::string_view destination,
                                                      CopyFormat format, bool header,
                                                      const CopySecurityConfig& config) {
  const std::uint64_t count = result.rows.size();
  const std::vector<std::string> names = column_names(result.columns);

  if (destination == kStandardStream) {
    if (format == CopyFormat::Parquet) return std::unexpected(stdout_parquet());
    // One line per write and the lock per line: other output may come
    // between two lines, never inside one.
    std::string line;
    const auto put = [&]() -> ExecutorResult<void> {
      std::lock_guard lock(standard_output_lock());
      flush_stdio();
      auto written = write_fully(kStandardOutputFd, line);
      line.clear();
      return written;
    };
    if (header) {
      append_csv_header(names, line);
      QUIVEL_TRY(put());
    }
    for (const auto& row : result.rows) {
      append_csv_line(row, line);
      QUIVEL_TRY(put());
    }
    return ExecutionResult(ExecutionResult::RowsAffected{count});
  }

  QUIVEL_TRY(validate_output_path(destination, config));
  if (format == CopyFormat::Csv) {
    return csv_file(destination, header ? &names : nullptr, [&](BufferedOutput& out) -> ExecutorResult<std::uint64_t> {
      // A window of chunks of the rows rendered at a time, one a worker.
      const std::span<const std::vector<SqlValue>> rows(result.rows);
      const std::size_t window = std::max<std::size_t>(1, quivel_core::usable_processors().value_or(1));
      std::vector<RenderedLines> rendered(window);
      for (std::size_t first = 0; first < rows.size(); first += window * kChunkRows) {
        const std::size_t chunks = std::min(window, (rows.size() - first + kChunkRows - 1) / kChunkRows);
        aggregate::run_chunks_on_threads(chunks, chunks, [&](std::size_t, std::size_t from, std::size_t n) {
          for (std::size_t k = from; k < from + n; ++k) {
            const std::size_t begin = first + k * kChunkRows;
            RenderedLines& lines = rendered[k];
            lines.text.clear();
            lines.line_ends.clear();
            for (const auto& row : rows.subspan(begin, std::min(kChunkRows, rows.size() - begin))) {
              append_csv_line(row, lines.text);
              lines.line_ends.push_back(lines.text.size());
            }
          }
        });
        for (std::size_t k = 0; k < chunks; ++k) QUIVEL_TRY(out.append_lines(rendered[k].text, rendered[k].line_ends));
      }
      return count;
    });
  }

  QUIVEL_TRY_ASSIGN(CopyTempFile temp, create_copy_temp_file(destination));
  std::vector<NamedType> columns;
  columns.reserve(result.columns.size());
  for (const auto& column : result.columns) columns.emplace_back(column.name, column.type);
  QUIVEL_TRY_ASSIGN(ParquetExport exported, ParquetExport::open(temp.fd(), std::move(columns)));
  exported.add_all(result.rows);
  QUIVEL_TRY(exported.finish());
  QUIVEL_TRY(temp.place(destination));
  return ExecutionResult(ExecutionResult::RowsAffected{count});
}

ExecutorResult<ExecutionResult> export_query_source(const ExecutionResult& source, const logical_plan::Copy& plan,
                                                    CopyFormat format) {
  const QueryResult* result = source.query();
  if (!result) return std::unexpected(ExecutorError::invalid_operation("COPY TO", "query source did not return rows"));
  return execute_copy_query_to(*result, plan.path, format, copy_header(plan.options), CopySecurityConfig{});
}

}  // namespace quivel_sql::bulk
