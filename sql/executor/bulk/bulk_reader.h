#pragma once

// The interface every COPY FROM source implements, so that the loaders
// take rows without knowing where they come from: the source's own
// description of its columns, then batches of rows converted to the target
// table's column types, in table column order.

#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/types/executor_error.h"
#include "sql/types/resolved_type.h"
#include "sql/storage/value.h"

namespace quivel_sql::bulk {

// One column as the source describes it. A CSV file names its columns only
// in a header; a Parquet file names and types every column.
struct CopyField {
  std::optional<std::string> name;
  std::optional<ResolvedType> type;
  friend bool operator==(const CopyField&, const CopyField&) = default;
};

using RowBatch = std::vector<std::vector<SqlValue>>;

// Rows of a source as its own columns, one array per column in schema
// order, each of `rows` values.
struct ColumnWindow {
  std::vector<std::shared_ptr<arrow::ChunkedArray>> columns;
  std::int64_t rows = 0;
};

class BulkReader {
 public:
  virtual ~BulkReader() = default;

  // Fixed when the reader is opened.
  virtual const std::vector<CopyField>& schema() const = 0;
  // At most `max_rows` rows in source order; nullopt once the source is
  // exhausted. After an error the caller stops asking.
  virtual ExecutorResult<std::optional<RowBatch>> next_batch(std::size_t max_rows) = 0;

  // Whether the source is read as columns too, each of whose values loads
  // into its table column without a failure of its own: a row load then
  // converts the rows of a window of them on the workers.
  virtual bool reads_columns() const { return false; }
  // The next at most `max_rows` rows as columns; nullopt once the source is
  // exhausted. A source read this way is read from its start again by
  // next_batch, which meets the failures in the order of the rows.
  virtual ExecutorResult<std::optional<ColumnWindow>> next_columns(std::size_t /*max_rows*/) { return std::nullopt; }
};

}  // namespace quivel_sql::bulk
