#pragma once

// A stream's settings, chosen by its caller. The byte limit and the batch
// limit become the stream's resource budget; the row count bounds each
// batch a scan source builds. A byte limit of 0 refuses every plan.

#include <cstddef>
#include <cstdint>

namespace quivel_dataframe {

struct StreamOptions {
  std::size_t max_in_flight_batches;
  std::size_t batch_rows;
  std::uint64_t resource_limit_bytes;
};

}  // namespace quivel_dataframe
