#pragma once

// The Parquet source of COPY FROM. A Parquet file types its own columns,
// so the reader describes each column with the SQL type its Arrow type
// maps to (the caller compares them with the table's), and loads each
// value into the type of the table column at the same position.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "sql/catalog/metadata.h"
#include "sql/executor/bulk/bulk_reader.h"
#include "sql/executor/bulk/source_file.h"
#include "sql/types/executor_error.h"
#include "sql/types/resolved_type.h"

namespace quivel_sql::bulk {

class ParquetReader final : public BulkReader {
 public:
  // Reads the footer and the schema of the open file; every failure is
  // BulkLoad. `columns` are the target table's, in column order.
  static ExecutorResult<std::unique_ptr<ParquetReader>> open(SourceFile file,
                                                             const std::vector<catalog::ColumnMetadata>& columns);

  ~ParquetReader() override;
  ParquetReader(const ParquetReader&) = delete;
  ParquetReader& operator=(const ParquetReader&) = delete;

  const std::vector<CopyField>& schema() const override { return schema_; }
  // The file is decoded in record batches of at most 1,024 rows; rows of a
  // batch beyond `max_rows` (0 counts as 1) wait for the next calls.
  ExecutorResult<std::optional<RowBatch>> next_batch(std::size_t max_rows) override;
  // Each column decoded by a reader of its own, the columns of a window on
  // the workers at once; the record batches above read on independently.
  bool reads_columns() const override { return reads_columns_; }
  ExecutorResult<std::optional<ColumnWindow>> next_columns(std::size_t max_rows) override;

 private:
  // The library's readers, kept out of this header.
  struct Batches;

  ParquetReader(std::vector<CopyField> schema, std::vector<ResolvedType> targets, std::unique_ptr<Batches> batches,
                bool reads_columns);

  // Converts the next record batch; nullopt at the end of the file.
  ExecutorResult<std::optional<RowBatch>> read_batch();

  std::vector<CopyField> schema_;
  std::vector<ResolvedType> targets_;
  std::unique_ptr<Batches> batches_;
  bool reads_columns_ = false;
  // Converted rows not returned yet: those of pending_ from pending_next_ on.
  RowBatch pending_;
  std::size_t pending_next_ = 0;
};

}  // namespace quivel_sql::bulk
