#include "dataframe/compute.h"

#include <arrow/array.h>
#include <arrow/compute/exec.h>
#include <arrow/compute/initialize.h>
#include <arrow/datum.h>
#include <arrow/status.h>

#include <mutex>

namespace quivel_dataframe {

Result<void> ensure_compute_kernels() {
  static std::once_flag once;
  static arrow::Status status;
  std::call_once(once, [] { status = arrow::compute::Initialize(); });
  if (!status.ok()) return fail(DataFrameError::arrow(status));
  return {};
}

Result<std::shared_ptr<arrow::Array>> call_array_kernel(const std::string& name,
                                                        const std::vector<std::shared_ptr<arrow::Array>>& args) {
  if (auto ready = ensure_compute_kernels(); !ready) return fail(std::move(ready).error());
  std::vector<arrow::Datum> datums(args.begin(), args.end());
  auto result = arrow::compute::CallFunction(name, datums);
  if (!result.ok()) return fail(DataFrameError::arrow(result.status()));
  return result->make_array();
}

}  // namespace quivel_dataframe
