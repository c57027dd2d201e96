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
#include <string_view>
#include <vector>

#include "sql/types/executor_error.h"
#include "sql/types/storage_error.h"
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

// Rows encoded as the row store keeps them, end to end in buffers the
// workers that encoded them made, with the first a storage insert
// refuses. The thread that stores them copies each into the
// transaction's own form: a transaction holds its values until it
// commits, and the commit reuses the room they leave only where the one
// thread that commits allocated it.
struct PreparedRows {
  std::vector<std::shared_ptr<const std::string>> buffers;
  std::vector<std::string_view> values;  // into the buffers
  struct Refusal {
    std::size_t row;
    StorageError error;
  };
  std::optional<Refusal> refused;
};

// Rows of a source as its own columns, one array per column in schema
// order, each of `rows` values. The rows are those of whole batches of
// next_batch, which hands them out `batch_rows` at a time where it is
// asked for more: a window starts where a batch does.
struct ColumnWindow {
  std::vector<std::shared_ptr<arrow::ChunkedArray>> columns;
  std::int64_t rows = 0;
  std::int64_t batch_rows = 1;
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
  // The next rows as columns, at most `max_rows` unless a batch holds
  // more; nullopt once the source is exhausted. A source read this way is read from its start again by
  // next_batch, which meets the failures in the order of the rows.
  virtual ExecutorResult<std::optional<ColumnWindow>> next_columns(std::size_t /*max_rows*/) { return std::nullopt; }

  // Whether the source encodes its rows on its workers as it reads them:
  // a load into a table whose rows need no check beyond their own shape
  // then stores them as they come.
  virtual bool prepares_rows() const { return false; }
  // The next rows, as many as next_batch would hand out in batches of
  // `batch_rows` up to `max_rows` (a multiple of it), encoded, and failing
  // as those batches would: a failure of the source comes before a row's
  // refusal in the same batch, and the rows end with the batch of the
  // first row refused. Nullopt once the source is exhausted; a source
  // read this way is read by next_batch no more.
  virtual ExecutorResult<std::optional<PreparedRows>> next_prepared(std::size_t /*max_rows*/,
                                                                    std::size_t /*batch_rows*/) {
    return std::nullopt;
  }
};

}  // namespace quivel_sql::bulk
