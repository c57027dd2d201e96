#include "dataframe/compute.h"

#include <arrow/compute/initialize.h>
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

}  // namespace quivel_dataframe
