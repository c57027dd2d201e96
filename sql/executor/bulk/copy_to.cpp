#include "sql/executor/bulk/copy_to.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/try.h"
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
  auto opened = txn.kv().scan_prefix(KeyEncoder::table_prefix(table.table_id));
  if (!opened) return std::unexpected(core_failure(std::move(opened).error()));
  quivel_core::KVScanPtr scan = std::move(*opened);
  std::vector<SqlValue> values;
  for (;;) {
    auto entry = scan->next_view();
    if (!entry) return std::unexpected(core_failure(std::move(entry).error()));
    if (!*entry) break;
    const std::string_view key = (*entry)->key;
    if (key.size() != kRowKeyLength || key.front() != kRowKeyTag) {
      return std::unexpected(ExecutorError::storage(StorageError::InvalidKeyFormat{}));
    }
    if (read_u32_be(key, 1) != table.table_id) continue;
    if (auto decoded = RowCodec::decode_into((*entry)->value, values); !decoded) {
      return std::unexpected(ExecutorError::storage(std::move(decoded).error()));
    }
    QUIVEL_TRY(take(values));
    ++count;
  }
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
                    [&](BufferedOutput& out) { return write_lines(out, ColumnarRead::ByGroup); });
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
  QUIVEL_TRY_ASSIGN(std::uint64_t count,
                    for_each_row(txn, table, ColumnarRead::ByGroup, [&](std::vector<SqlValue>& values) {
                      exported->add(std::move(values));
                      values.clear();
                      return ExecutorResult<void>{};
                    }));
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
      for (const auto& row : result.rows) {
        append_csv_line(row, out.buffer());
        QUIVEL_TRY(out.written());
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
