#pragma once

// The compute kernels live in their own library and must be registered once
// per process before the first kernel call. Every user of a kernel passes
// through here first; the first call registers them, later calls return
// that call's outcome.

#include <memory>
#include <string>
#include <vector>

#include <arrow/datum.h>
#include <arrow/type_fwd.h>

#include "dataframe/error.h"

namespace quivel_dataframe {

Result<void> ensure_compute_kernels();

// The element-wise compute function `name` over `args` (arrays, or arrays
// and scalars; the result is an array), with its default
// options; a failure of the kernel (or of the registration) is `Arrow`.
Result<std::shared_ptr<arrow::Array>> call_kernel(const std::string& name, const std::vector<arrow::Datum>& args);
Result<std::shared_ptr<arrow::Array>> call_array_kernel(const std::string& name,
                                                        const std::vector<std::shared_ptr<arrow::Array>>& args);

}  // namespace quivel_dataframe
