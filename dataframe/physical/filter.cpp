#include "dataframe/physical/filter.h"

#include <arrow/array.h>
#include <arrow/compute/api_vector.h>
#include <arrow/datum.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "dataframe/compute.h"
#include "dataframe/physical/expr_eval.h"
#include "dataframe/physical/type_checks.h"

namespace quivel_dataframe::operators {

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

Result<BatchPtr> filter_batch(const BatchPtr& batch, const Expr& predicate) {
  const Expr* exprs[] = {&predicate};
  auto evaluator = BatchExprEvaluator::for_expressions(*batch, exprs);
  auto mask = evaluator.evaluate(predicate);
  if (!mask) return fail(std::move(mask).error());
  if (auto checked = require_boolean(**mask); !checked) return fail(std::move(checked).error());
  if (auto ready = ensure_compute_kernels(); !ready) return fail(std::move(ready).error());
  // Drops the rows whose predicate is false or null.
  auto filtered = arrow::compute::Filter(arrow::Datum(batch), arrow::Datum(*mask),
                                         arrow::compute::FilterOptions(arrow::compute::FilterOptions::DROP));
  if (!filtered.ok()) return fail(DataFrameError::arrow(filtered.status()));
  return filtered->record_batch();
}

}  // namespace

Result<std::vector<BatchPtr>> filter_batches(std::vector<BatchPtr> batches, const Expr& predicate) {
  std::vector<BatchPtr> out;
  out.reserve(batches.size());
  for (BatchPtr& batch : batches) {
    auto filtered = filter_batch(batch, predicate);
    if (!filtered) return fail(std::move(filtered).error());
    out.push_back(*std::move(filtered));
    batch.reset();
  }
  return out;
}

}  // namespace quivel_dataframe::operators
