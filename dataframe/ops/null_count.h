#pragma once

// The null count of a frame: one row holding, for every column of the first
// batch's schema, the number of nulls over all batches, as non-nullable
// UInt64 columns of the same names without metadata. The counts are the
// ones kept with each array's validity bitmap, so no entry is visited; an
// array without a bitmap (the Null type's too) counts none.

#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"

namespace quivel_dataframe {

// Exactly one batch; no batch gives one without fields or rows. Columns are
// counted by position: a later batch with fewer columns adds to its own
// positions, one with more columns than the first fails with
// "schema mismatch between batches: batch 0 != batch {}" rather than go
// partly uncounted.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> null_count_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches);

}  // namespace quivel_dataframe
