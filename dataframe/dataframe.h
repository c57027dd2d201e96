#pragma once

// The in-memory table of the DataFrame engine: a shared Arrow schema and an
// ordered list of record batches carrying it. Frames are immutable values;
// copies share the schema and the column arrays, never the data's bytes.

#include <cstddef>
#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/expr.h"
#include "dataframe/series.h"

namespace quivel_dataframe {

// What from_batches fails with when batch `batch` is the first whose
// schema differs from batch 0's.
DataFrameError batch_schema_mismatch(std::size_t batch);

class DataFrame {
 public:
  // The empty frame: a schema without fields or metadata, no batches.
  DataFrame();

  // One column per series, in order, as one batch. Checks every name for a
  // repeat first, then every length against the first series', and only
  // then joins each series' chunks into one array.
  static Result<DataFrame> create(std::vector<Series> series);

  // The batches as they are, under batch 0's schema; every later batch
  // must carry an equal schema (metadata included). No batch: the empty frame.
  static Result<DataFrame> from_batches(std::vector<std::shared_ptr<arrow::RecordBatch>> batches);

  // A new batch list sharing every batch's schema and arrays.
  DataFrame clone() const { return *this; }

  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }
  const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches() const { return batches_; }

  // One series per field, in schema order, holding that column of every
  // batch as one chunk per batch (never joined).
  std::vector<Series> columns() const;

  // The eager operations: a copy of the frame under a Filter, a Select or a
  // WithColumns projection, collected through the lazy engine. The frame
  // itself stays as it was.
  Result<DataFrame> filter(Expr predicate) const;
  Result<DataFrame> select(std::vector<Expr> exprs) const;
  Result<DataFrame> with_columns(std::vector<Expr> exprs) const;

 private:
  DataFrame(std::shared_ptr<arrow::Schema> schema, std::vector<std::shared_ptr<arrow::RecordBatch>> batches);

  std::shared_ptr<arrow::Schema> schema_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
};

}  // namespace quivel_dataframe
