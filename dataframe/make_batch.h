#pragma once

// The one assembly of an output record batch. arrow::RecordBatch::Make
// checks nothing; this checks what a batch must satisfy (a row count or at
// least one column, one column per field, equal lengths, each column of its
// field's type, no nulls in a non-nullable field), so that no operator
// hands on a malformed batch. A failure is SchemaMismatch
// "failed to build RecordBatch: {}".

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"

namespace quivel_dataframe {

// `num_rows`, when given, is the row count even for a batch without
// columns; otherwise the first column's length is.
Result<std::shared_ptr<arrow::RecordBatch>> make_batch(std::shared_ptr<arrow::Schema> schema,
                                                       std::vector<std::shared_ptr<arrow::Array>> columns,
                                                       std::optional<std::int64_t> num_rows = std::nullopt);

}  // namespace quivel_dataframe
