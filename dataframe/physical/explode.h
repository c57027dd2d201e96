#pragma once

// Explode turns a list-of-strings column into one row per item, repeating
// every other column's value; implode collapses every row of every batch
// into one row whose columns hold the lists of their values. Both handle
// strings only, as list items and as imploded values. Their schemas are
// rebuilt without schema metadata.

#include <memory>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"

namespace quivel_dataframe::operators {

// One output batch per input batch; the exploded field becomes Utf8 and
// nullable in place, the other fields are kept exactly.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> explode_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, const std::string& column);

// One batch of one row, or none for an empty input.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> implode_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches);

}  // namespace quivel_dataframe::operators
