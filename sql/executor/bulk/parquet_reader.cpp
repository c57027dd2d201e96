#include "sql/executor/bulk/parquet_reader.h"

#include <arrow/chunked_array.h>
#include <arrow/io/file.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/properties.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "core/arrow/try.h"
#include "core/internal_fault.h"
#include "core/parallel.h"
#include "core/try.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/bulk/arrow_value.h"

namespace quivel_sql::bulk {

namespace {

constexpr std::int64_t kRecordBatchRows = 1024;

// A failed status of the library, as `what` and the status's message.
auto failure(std::string_view what) {
  return [what](const arrow::Status& status) -> ExecutorError {
    return ExecutorError::BulkLoad{fmt::format("{}: {}", what, status.message())};
  };
}

}  // namespace

// The record-batch reader reads through the file reader, so both live as
// long as the ParquetReader.
struct ParquetReader::Batches {
  std::unique_ptr<parquet::arrow::FileReader> file;
  std::unique_ptr<arrow::RecordBatchReader> batches;
  // The readers of the columns, made at the first window, and the rows
  // they have not read yet.
  std::vector<std::unique_ptr<parquet::arrow::ColumnReader>> columns;
  std::int64_t unread = 0;
};

ParquetReader::ParquetReader(std::vector<CopyField> schema, std::vector<ResolvedType> targets,
                             std::unique_ptr<Batches> batches, bool reads_columns)
    : schema_(std::move(schema)),
      targets_(std::move(targets)),
      batches_(std::move(batches)),
      reads_columns_(reads_columns) {}

ParquetReader::~ParquetReader() = default;

ExecutorResult<std::unique_ptr<ParquetReader>> ParquetReader::open(
    SourceFile file, const std::vector<catalog::ColumnMetadata>& columns) {
  QUIVEL_ARROW_TRY_ASSIGN(auto readable, arrow::io::ReadableFile::Open(file.fd()), failure("failed to open parquet"));
  // Only a file that opened owns the descriptor; on failure `file` still
  // closes it.
  file.release();

  // Decoding runs on this thread: no thread pool decodes columns and no
  // I/O threads prefetch column chunks.
  parquet::ArrowReaderProperties properties(/*use_threads=*/false);
  properties.set_batch_size(kRecordBatchRows);
  properties.set_pre_buffer(false);

  parquet::arrow::FileReaderBuilder builder;
  auto batches = std::make_unique<Batches>();
  std::shared_ptr<arrow::Schema> arrow_schema;
  QUIVEL_ARROW_TRY(builder.Open(std::move(readable)), failure("failed to read parquet metadata"));
  builder.properties(properties);
  QUIVEL_ARROW_TRY(builder.Build(&batches->file), failure("failed to read parquet metadata"));
  QUIVEL_ARROW_TRY(batches->file->GetSchema(&arrow_schema), failure("failed to read parquet metadata"));

  std::vector<CopyField> schema;
  schema.reserve(static_cast<std::size_t>(arrow_schema->num_fields()));
  for (const auto& field : arrow_schema->fields()) {
    QUIVEL_TRY_ASSIGN(ResolvedType type, sql_type_of_arrow(*field->type()));
    schema.push_back(CopyField{field->name(), std::move(type)});
  }

  QUIVEL_ARROW_TRY_ASSIGN(batches->batches, batches->file->GetRecordBatchReader(),
                          failure("failed to build parquet reader"));
  batches->unread = batches->file->parquet_reader()->metadata()->num_rows();

  std::vector<ResolvedType> targets;
  targets.reserve(columns.size());
  for (const catalog::ColumnMetadata& column : columns) targets.push_back(column.data_type);
  bool reads_columns = targets.size() == schema.size();
  for (std::size_t j = 0; j < targets.size() && reads_columns; ++j) {
    reads_columns = loads_without_failure(*arrow_schema->field(static_cast<int>(j))->type(), targets[j]);
  }
  return std::unique_ptr<ParquetReader>(
      new ParquetReader(std::move(schema), std::move(targets), std::move(batches), reads_columns));
}

ExecutorResult<std::optional<ColumnWindow>> ParquetReader::next_columns(std::size_t max_rows) {
  if (!reads_columns_) quivel_core::internal_fault("parquet columns read where a value may fail to load");
  Batches& b = *batches_;
  const std::size_t width = schema_.size();
  if (b.columns.empty() && width > 0) {
    b.columns.resize(width);
    for (std::size_t j = 0; j < width; ++j) {
      QUIVEL_ARROW_TRY(b.file->GetColumn(static_cast<int>(j), &b.columns[j]), failure("failed to build parquet reader"));
    }
  }
  const std::int64_t batches = std::max<std::int64_t>(1, static_cast<std::int64_t>(max_rows) / kRecordBatchRows);
  const std::int64_t rows = std::min(b.unread, batches * kRecordBatchRows);
  if (rows <= 0 || width == 0) return std::nullopt;
  ColumnWindow window;
  window.rows = rows;
  window.batch_rows = kRecordBatchRows;
  window.columns.resize(width);
  std::vector<arrow::Status> read(width);
  // A column a task: each reader reads its own pages of the file.
  const std::size_t threads = std::min(width, quivel_core::usable_processors().value_or(1));
  aggregate::run_chunks_on_threads(threads, width, [&](std::size_t, std::size_t first, std::size_t count) {
    for (std::size_t j = first; j < first + count; ++j) {
      try {
        read[j] = b.columns[j]->NextBatch(rows, &window.columns[j]);
      } catch (const parquet::ParquetException& e) {
        read[j] = arrow::Status::IOError(e.what());
      }
      if (read[j].ok() && (!window.columns[j] || window.columns[j]->length() != rows)) {
        read[j] = arrow::Status::IOError(fmt::format("column {} holds fewer rows than the file", j));
      }
    }
  });
  for (const arrow::Status& status : read) QUIVEL_ARROW_TRY(status, failure("failed to read parquet batch"));
  b.unread -= rows;
  return window;
}

ExecutorResult<std::optional<RowBatch>> ParquetReader::next_batch(std::size_t max_rows) {
  const std::size_t limit = std::max<std::size_t>(max_rows, 1);
  if (pending_next_ == pending_.size()) {
    pending_.clear();
    pending_next_ = 0;
    QUIVEL_TRY_ASSIGN(std::optional<RowBatch> rows, read_batch());
    if (!rows || rows->size() <= limit) return rows;
    pending_ = *std::move(rows);
  }
  const std::size_t take = std::min(limit, pending_.size() - pending_next_);
  const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(pending_next_);
  RowBatch out(std::make_move_iterator(first), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(take)));
  pending_next_ += take;
  if (pending_next_ == pending_.size()) {
    pending_.clear();
    pending_next_ = 0;
  }
  return out;
}

ExecutorResult<std::optional<RowBatch>> ParquetReader::read_batch() {
  std::shared_ptr<arrow::RecordBatch> batch;
  arrow::Status status;
  try {
    status = batches_->batches->ReadNext(&batch);
  } catch (const parquet::ParquetException& e) {
    // Decoding paths of the library that throw instead of returning a status.
    status = arrow::Status::IOError(e.what());
  }
  QUIVEL_ARROW_TRY(status, failure("failed to read parquet batch"));
  if (!batch) return std::nullopt;

  const std::size_t width = schema_.size();
  if (static_cast<std::size_t>(batch->num_columns()) != width) {
    quivel_core::internal_fault(
        fmt::format("parquet record batch of {} columns for a schema of {}", batch->num_columns(), width));
  }
  const std::int64_t length = batch->num_rows();
  RowBatch rows(static_cast<std::size_t>(length));
  for (auto& row : rows) row.reserve(width);

  // Column by column, each column converting only the rows before the
  // first failure found so far: a later column can only matter where it
  // fails on an earlier row, so the failure kept is the first in row
  // order, and within a row the first in column order.
  std::int64_t end = length;
  std::optional<ColumnFailure> first;
  for (std::size_t j = 0; j < width && end > 0; ++j) {
    if (j >= targets_.size()) {
      first = ColumnFailure{0, ExecutorError::BulkLoad{"missing target type"}};
      break;
    }
    const int column = static_cast<int>(j);
    if (auto failed = append_column(*batch->column(column), *batch->schema()->field(column)->type(), targets_[j], rows,
                                    end)) {
      end = failed->row;
      first = std::move(failed);
    }
  }
  if (first) return std::unexpected(std::move(first->error));
  return rows;
}

}  // namespace quivel_sql::bulk
