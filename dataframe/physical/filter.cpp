/*
 * Runs the predicate over each batch to get a Boolean mask, then keeps the rows the mask marks
 * true. A batch that meets the gather conditions goes through row positions; what those conditions
 * turn away goes to Arrow's Filter kernel, which also reports a mask of the wrong type or length.
 */
#include "dataframe/physical/filter.h"

#include <arrow/array.h>
#include <arrow/compute/api_vector.h>
#include <arrow/datum.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <cstdint>

#include "core/arrow/try.h"
#include "core/try.h"
#include "dataframe/compute.h"
#include "dataframe/ops/row_parts.h"
#include "dataframe/ops/take_rows.h"
#include "dataframe/physical/expr_eval.h"
#include "dataframe/physical/type_checks.h"

namespace quivel_dataframe::operators {

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

Result<BatchPtr> filter_batch(const BatchPtr& batch, const Expr& predicate) {
  const Expr* exprs[] = {&predicate};
  auto evaluator = BatchExprEvaluator::for_expressions(*batch, exprs);
  QUIVEL_TRY_ASSIGN(auto mask, evaluator.evaluate(predicate));
  // Checked before keep_rows, so a predicate of another type fails here and not with the kernel's
  // own error.
  QUIVEL_TRY(require_boolean(*mask));
  return keep_rows(batch, *mask);
}

}  // namespace

Result<BatchPtr> keep_rows(const BatchPtr& batch, const arrow::Array& mask) {
  // The positions are 32 bits wide; a batch without columns has nothing to
  // gather and a mask of another length is the library's error to report.
  const bool gather = mask.type_id() == arrow::Type::BOOL && mask.length() == batch->num_rows() &&
                      batch->num_columns() > 0 && batch->num_rows() <= std::int64_t{UINT32_MAX} + 1;
  // A batch of 4294967296 rows still passes, since its last position is 4294967295, the largest
  // 32-bit value; one row more takes the kernel.
  if (gather) {
    // The cast relies on the type check in `gather`.
    QUIVEL_TRY_ASSIGN(auto positions, kept_positions(static_cast<const arrow::BooleanArray&>(mask)));
    return take_rows(*batch, *positions);
  }
  QUIVEL_TRY(ensure_compute_kernels());
  // Drops the rows whose mask is false or null.
  QUIVEL_ARROW_TRY_ASSIGN(auto filtered,
                          arrow::compute::Filter(arrow::Datum(batch), arrow::Datum(mask.data()),
                                                 arrow::compute::FilterOptions(arrow::compute::FilterOptions::DROP)),
                          DataFrameError::arrow);
  return filtered.record_batch();
}

Result<std::vector<BatchPtr>> filter_batches(std::vector<BatchPtr> batches, const Expr& predicate) {
  return each_batch(std::move(batches), [&](const BatchPtr& batch) { return filter_batch(batch, predicate); });
}

}  // namespace quivel_dataframe::operators
