#pragma once

// The row operations that see their whole input at once (join, sort,
// unique, null filling) and the executor's slice first combine the batch
// list into one batch, so each works over a single set of columns and
// values cross the input's batch borders.

#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"

namespace quivel_dataframe::join {

// No batch: a batch without fields or rows. One batch: that batch itself.
// Several: their rows in order under the first batch's schema; a batch that
// does not fit it fails as Arrow.
Result<std::shared_ptr<arrow::RecordBatch>> concat_batches(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

}  // namespace quivel_dataframe::join
