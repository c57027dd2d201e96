#pragma once

// The eager duplicate-row removal: of all rows of all batches, the first
// row of each distinct key, in input order, as one batch under the input
// schema exactly. The key is the row's values in the subset's columns (all
// columns without a subset), matched as join keys are: nulls match nulls,
// floats match by bit pattern.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"

namespace quivel_dataframe {

// Exactly one batch. An input without rows is returned combined before the
// subset is looked at; an empty subset fails with "unique subset must be
// non-empty", a name repeated in it changes nothing. A key column's type is
// judged at its first non-null value ("unsupported unique key type {}").
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> unique_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, const std::optional<std::vector<std::string>>& subset);

}  // namespace quivel_dataframe
