#pragma once

// The row operations produce their output by gathering: they decide which
// input rows go where as positions, make them one UInt32 array, and let
// the take kernel move every column at once instead of rebuilding columns
// value by value. The kernel's positions are 32 bits wide, so a position
// beyond that fails with "row index exceeds u32 range".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/ops/scratch.h"

namespace quivel_dataframe {

namespace join {

// The positions of one join side, appended as the join finds them; an
// absent position gathers a null. A position beyond 32 bits fails only at
// finish, so that whatever else the join would report comes first.
class IndexBuilder {
 public:
  void reserve(std::size_t positions) { values_.reserve(positions); }
  void append(std::size_t row) {
    fits_ = fits_ && row <= UINT32_MAX;
    values_.push_back(static_cast<std::uint32_t>(row));
  }
  void append_absent() {
    absent_.push_back(values_.size());
    values_.push_back(0);
  }
  // The builder is empty afterwards.
  Result<std::shared_ptr<arrow::Array>> finish();

 private:
  ScratchVector<std::uint32_t> values_;
  ScratchVector<std::size_t> absent_;
  bool fits_ = true;
};

}  // namespace join

namespace sort {

// Positions without absent entries, in output order.
Result<std::shared_ptr<arrow::Array>> build_indices(std::span<const std::size_t> rows);

}  // namespace sort

// The positions of the rows `mask` keeps (true and not null), in order,
// found in parts of rows on the worker pool. The mask has at most 2^32
// rows.
Result<std::shared_ptr<arrow::Array>> kept_positions(const arrow::BooleanArray& mask);

// The take kernel over one column; its failure is Arrow. Every position
// must lie within the column.
Result<std::shared_ptr<arrow::Array>> take_column(const arrow::Array& column, const arrow::Array& indices);

// Every column of `batch` gathered by `indices`, under the batch's schema
// unchanged (metadata included).
Result<std::shared_ptr<arrow::RecordBatch>> take_rows(const arrow::RecordBatch& batch, const arrow::Array& indices);

}  // namespace quivel_dataframe
