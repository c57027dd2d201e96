#pragma once

// What COPY TO in the Parquet format makes of rows: one Arrow record batch
// whose schema follows the SQL columns, and the Parquet file written from
// it. Seven SQL types have a Parquet column (INTEGER, BIGINT, FLOAT,
// DOUBLE, TEXT, BLOB, BOOLEAN); a column of any other type refuses the
// export before a value is looked at. Values are taken as they are: an
// INTEGER value in a BIGINT column is a mismatch, never widened.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <arrow/io/type_fwd.h>
#include <arrow/type_fwd.h>

#include "sql/catalog/metadata.h"
#include "sql/executor/bulk/bulk_reader.h"
#include "sql/types/executor_error.h"
#include "sql/types/resolved_type.h"

namespace parquet::arrow {
class FileWriter;
}  // namespace parquet::arrow

namespace quivel_sql::bulk {

using NamedType = std::pair<std::string, ResolvedType>;

// The batch of a table's rows, its columns in declaration order.
ExecutorResult<std::shared_ptr<arrow::RecordBatch>> parquet_batch(const std::vector<catalog::ColumnMetadata>& columns,
                                                                  const RowBatch& rows);

// One nullable field per column, named as the column, without metadata; an
// unexportable type fails with UnsupportedFormat "COPY TO Parquet does not
// support {name} columns". A missing value (a short row) or NULL is a null
// entry, values past the columns are ignored, and a value of another
// variant than the column's is BulkLoad "{type} value mismatch", the first
// in column order and then in row order.
ExecutorResult<std::shared_ptr<arrow::RecordBatch>> parquet_batch_from_columns(const std::vector<NamedType>& columns,
                                                                               const RowBatch& rows);

// Writes `batch` as a Parquet file into the open file `fd` with the
// writer's default properties and the Arrow schema stored in the file. The
// writer works on a duplicate of the descriptor, so `fd` stays open (and
// any lock on it held) when it closes. Failures are BulkLoad with the
// writer's text.
ExecutorResult<void> write_parquet_file(int fd, const arrow::RecordBatch& batch);

// The column kinds the export writes.
enum class ParquetColumnKind : std::uint8_t;

// A Parquet file being written into the open file `fd` as
// write_parquet_file writes it, a record batch at a time. The writer cuts
// row groups by its row count whatever the batches, but breaks a column's
// pages where the batches meet: only batches of whole row groups make the
// file that one batch of all their rows makes.
class ParquetFileWriter {
 public:
  static ExecutorResult<ParquetFileWriter> open(int fd, const std::shared_ptr<arrow::Schema>& schema);
  ParquetFileWriter(ParquetFileWriter&&) noexcept;
  ParquetFileWriter& operator=(ParquetFileWriter&&) noexcept;
  // Closes a file not closed, its failure unseen.
  ~ParquetFileWriter();

  ExecutorResult<void> write(const arrow::RecordBatch& batch);
  // Writes the footer and closes the duplicate; the first failure counts.
  ExecutorResult<void> close();

 private:
  ParquetFileWriter();

  class ColumnTasks;
  // Declared first: the writer holds it and must go first.
  std::unique_ptr<ColumnTasks> tasks_;
  std::shared_ptr<arrow::io::FileOutputStream> sink_;
  std::unique_ptr<parquet::arrow::FileWriter> writer_;
};

// Rows exported as Parquet into the open file `fd`, built into Arrow
// columns a slice at a time (kSliceRows of the rows taken here, on the
// workers; or slices a caller built with slice_builder) and written a row
// group at a time, so that slices and a row group's columns are held,
// never all the rows. The file and the failure are those of
// write_parquet_file over parquet_batch_from_columns of all the rows: a
// mismatch in the first column that has one, wherever its row, and a
// failure to write only where no value mismatches.
class ParquetExport {
 public:
  // Fails as parquet_batch_from_columns does on a column it cannot export.
  static ExecutorResult<ParquetExport> open(int fd, std::vector<NamedType> columns);
  ParquetExport(ParquetExport&&) noexcept;
  ParquetExport& operator=(ParquetExport&&) noexcept;
  ~ParquetExport();

  void add(std::vector<SqlValue>&& row);
  // Rows held elsewhere, written from where they are, their slices built
  // on the workers; no row may have been added before.
  void add_all(std::span<const std::vector<SqlValue>> rows);

  // What the export keeps of a slice of rows: its columns, or the first
  // column in which one of its values mismatches, or the failure to build.
  struct Slice {
    std::size_t rows = 0;
    std::optional<std::size_t> mismatch;
    std::optional<ExecutorError> failed;
    std::shared_ptr<arrow::RecordBatch> batch;
  };
  // Builds a slice row by row, off the export's thread (on a worker) if
  // need be: it reads only what the export fixed when it opened.
  class SliceBuilder {
   public:
    SliceBuilder(SliceBuilder&&) noexcept;
    SliceBuilder& operator=(SliceBuilder&&) noexcept;
    ~SliceBuilder();
    void add(const std::vector<SqlValue>& row);
    Slice finish();

   private:
    friend class ParquetExport;
    SliceBuilder(const ParquetExport& exported, std::size_t rows_hint);
    const ParquetExport* export_;
    std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders_;
    Slice slice_;
  };
  SliceBuilder slice_builder(std::size_t rows_hint) const;
  // Takes the slices in row order, whichever thread built them, of any
  // number of rows.
  void add_slice(Slice&& slice);
  // Writes what is left and the footer; the export's failure, if any.
  ExecutorResult<void> finish();

  // Rows built at once; a row group of the writer's (its default length)
  // is a whole number of them.
  static constexpr std::size_t kSliceRows = 65'536;
  static constexpr std::size_t kRowGroupRows = 1'048'576;

 private:
  ParquetExport();
  void write_slices(std::span<const std::vector<SqlValue>> rows);
  void write_pending();

  int fd_ = -1;
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<ParquetColumnKind> kinds_;
  RowBatch slice_;
  std::uint64_t rows_ = 0;
  std::optional<std::size_t> mismatch_;   // the first column found with a mismatch
  std::optional<ExecutorError> failed_;   // the first failure to build or write
  std::optional<ParquetFileWriter> writer_;
  // The slices built of the row group being gathered.
  std::vector<std::shared_ptr<arrow::RecordBatch>> pending_;
  std::size_t pending_rows_ = 0;
};

}  // namespace quivel_sql::bulk
