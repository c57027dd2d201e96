#pragma once

// String concatenation of a `ConcatStr` expression over its evaluated
// inputs, row by row: the non-null texts joined by the separator, a null
// input handled by the null behaviour (Propagate: the row is null; Ignore:
// skipped; Replace: its text stands in). A row where nothing was joined,
// every input being null under Ignore, is null.

#include <memory>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/expr.h"

namespace quivel_dataframe {

// Every input must be Utf8 (TypeMismatch "Utf8" for the first that is
// not); all have one length.
Result<std::shared_ptr<arrow::Array>> concat_str(const std::vector<std::shared_ptr<arrow::Array>>& inputs,
                                                 std::string_view separator, const ConcatStrNullBehavior& behavior);

}  // namespace quivel_dataframe
