/*
 * Allocates buffers from Arrow's default memory pool, turning a failed allocation into a
 * DataFrameError and the unique pointer into a shared one.
 */
#include "dataframe/ops/scratch.h"

#include <arrow/buffer.h>

#include "core/arrow/try.h"

namespace quivel_dataframe {

Result<std::shared_ptr<arrow::Buffer>> allocate_buffer(std::int64_t bytes) {
  QUIVEL_ARROW_TRY_ASSIGN(auto buffer, arrow::AllocateBuffer(bytes), DataFrameError::arrow);
  return std::shared_ptr<arrow::Buffer>(std::move(buffer));
}

}  // namespace quivel_dataframe
