#pragma once

// The eager sort: every row of every batch ordered by the sort columns, as
// one batch under the input schema exactly (metadata included). The sort
// is stable, also in descending columns; nulls come last in both
// directions; floats follow the IEEE 754 total order (negative NaNs first,
// -0.0 before 0.0, positive NaNs last); strings compare by unsigned bytes.
// Boolean, the integers, Float32, Float64 and Utf8 can be sort columns.

#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/ops/sort_options.h"

namespace quivel_dataframe {

// Exactly one batch. An input without rows is returned combined before the
// options are looked at. Then: "sort requires columns", "descending length
// must match sort columns", each column found and of a sortable type, in
// order, and only then "duplicate sort column".
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> sort_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, const SortOptions& options);

}  // namespace quivel_dataframe
