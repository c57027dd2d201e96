#pragma once

// The string, date-time and list functions of a `Function` expression over
// its evaluated input. Each family checks the input's type, takes the
// values out for the storage core's kernels (core/dataframe/) and builds
// the result array; list length and membership are counted here. A null
// row gives a null row, and a kernel failure (a bad pattern or offset, a
// timestamp overflow) is InvalidOperation carrying the kernel error's text.

#include <memory>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/expr_function.h"

namespace quivel_dataframe {

Result<std::shared_ptr<arrow::Array>> eval_function(const ExprFunction& function,
                                                    const std::shared_ptr<arrow::Array>& input);

}  // namespace quivel_dataframe
