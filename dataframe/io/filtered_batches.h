#pragma once

// A file read with a predicate keeps, of each batch it decodes, the rows
// the predicate keeps and then the columns asked for, as the batch comes:
// the file's rows are never all held at once, and the memory one decoded
// batch leaves serves the next. The frame is the one the whole read gave
// when it filtered the whole frame and then selected from it, batch for
// batch, and so is the failure: a schema that differs between batches
// first, then the first batch's filter failure, then the first batch's
// selection failure. A failure of the reading itself comes before them
// all, as the reader stops there. Batches are filtered a group of about
// kFilteredRows rows at a time (the filter takes a group's batches side by
// side), so that a reader of small batches does not pay the filter's setup
// at each.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/dataframe.h"
#include "dataframe/error.h"
#include "dataframe/expr.h"

namespace quivel_dataframe {

class FilteredBatches {
 public:
  // Without a predicate the batches are kept as they come, and the
  // selection is not made.
  FilteredBatches(std::optional<Expr> predicate, std::optional<std::vector<std::string>> selection)
      : predicate_(std::move(predicate)), selection_(std::move(selection)) {}

  void add(std::shared_ptr<arrow::RecordBatch> batch);
  Result<DataFrame> finish() &&;

 private:
  static constexpr std::int64_t kFilteredRows = std::int64_t{1} << 16;

  void filter_pending();
  // The selection's columns of a filtered frame, or the frame as it is.
  Result<DataFrame> select(DataFrame filtered) const;

  std::optional<Expr> predicate_;
  std::optional<std::vector<std::string>> selection_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> kept_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> pending_;  // not filtered yet
  std::int64_t pending_rows_ = 0;
  std::shared_ptr<arrow::Schema> first_schema_;
  std::size_t added_ = 0;
  std::optional<DataFrameError> mismatch_;
  std::optional<DataFrameError> filter_failure_;
  std::optional<DataFrameError> selection_failure_;
};

}  // namespace quivel_dataframe
