#pragma once

// The eager filter operator: each input batch keeps the rows where the
// predicate is true (null counts as false). A batch where no row passes
// stays, with no rows, so the output has as many batches as the input.

#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/expr.h"

namespace quivel_dataframe::operators {

// The rows of `batch` where `mask` is true (null counts as false), under
// the batch's schema; a mask that is not Boolean or not of the batch's
// length fails as the library's filter kernel fails, `Arrow`.
Result<std::shared_ptr<arrow::RecordBatch>> keep_rows(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                      const arrow::Array& mask);

// The predicate must evaluate to Boolean (TypeMismatch "Boolean"
// otherwise); a failure of the filter kernel is `Arrow`.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> filter_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, const Expr& predicate);

}  // namespace quivel_dataframe::operators
