#include "dataframe/ops/scratch.h"

#include <arrow/buffer.h>

namespace quivel_dataframe {

Result<std::shared_ptr<arrow::Buffer>> allocate_buffer(std::int64_t bytes) {
  auto buffer = arrow::AllocateBuffer(bytes);
  if (!buffer.ok()) return fail(DataFrameError::arrow(buffer.status()));
  return std::shared_ptr<arrow::Buffer>(*std::move(buffer));
}

}  // namespace quivel_dataframe
