/*
 * Sends kernel calls through one helper that registers Arrow's compute functions before looking
 * one up by name, and turns Arrow failures into DataFrameError values.
 */
#include "dataframe/compute.h"

#include <arrow/array.h>
#include <arrow/compute/exec.h>
#include <arrow/compute/initialize.h>
#include <arrow/datum.h>
#include <arrow/status.h>

#include <mutex>

#include "core/arrow/try.h"

namespace quivel_dataframe {

Result<void> ensure_compute_kernels() {
  static std::once_flag once;
  static arrow::Status status;
  // Threads racing here block until the first finishes, so status is read without a lock; a failed
  // registration is kept, not retried.
  std::call_once(once, [] { status = arrow::compute::Initialize(); });
  QUIVEL_ARROW_TRY(status, DataFrameError::arrow);
  return {};
}

Result<std::shared_ptr<arrow::Array>> call_kernel(const std::string& name, const std::vector<arrow::Datum>& args) {
  QUIVEL_TRY(ensure_compute_kernels());
  QUIVEL_ARROW_TRY_ASSIGN(auto result, arrow::compute::CallFunction(name, args), DataFrameError::arrow);
  return result.make_array();
}

Result<std::shared_ptr<arrow::Array>> call_array_kernel(const std::string& name,
                                                        const std::vector<std::shared_ptr<arrow::Array>>& args) {
  return call_kernel(name, std::vector<arrow::Datum>(args.begin(), args.end()));
}

}  // namespace quivel_dataframe
