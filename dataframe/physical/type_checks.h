#pragma once

// The evaluator's checks of an operand's type, and the TypeMismatch they
// fail with: no column, the expected text, the operand type's name.

#include <string>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"

namespace quivel_dataframe {

std::unexpected<DataFrameError> type_mismatch(std::string expected, const arrow::DataType& got);

// A Boolean array: "Boolean" for an array of another type, "BooleanArray"
// for a Boolean-typed one that is not that array class.
Result<void> require_boolean(const arrow::Array& array);

}  // namespace quivel_dataframe
