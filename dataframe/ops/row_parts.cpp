/*
 * Cuts a row range into contiguous parts on 64-row borders and runs a callback for each, directly
 * for a single part and otherwise through the worker pool.
 */
#include "dataframe/ops/row_parts.h"

#include <algorithm>

#include "core/parallel.h"

namespace quivel_dataframe {

std::size_t row_part_count(std::int64_t rows) {
  // Too few rows for two parts asks the system nothing.
  if (rows < 2 * kRowPartRows) return 1;
  // Rounds down, so 200,000 rows allow at most 3 parts.
  const auto most = static_cast<std::size_t>(rows / kRowPartRows);
  return std::min(most, quivel_core::usable_processors().value_or(1));
}

std::int64_t row_part_start(std::size_t k, std::size_t parts, std::int64_t rows) {
  if (k >= parts) return rows;
  // Dividing whole words keeps the borders aligned: 200 rows are 4 words, so two parts start at 0
  // and 128. The 128-bit product cannot overflow.
  const std::int64_t words = (rows + 63) / 64;
  const auto start = static_cast<std::int64_t>(static_cast<__int128>(words) * static_cast<__int128>(k) /
                                               static_cast<__int128>(parts));
  return std::min(start * 64, rows);
}

void run_row_parts(std::size_t parts, std::int64_t rows,
                   absl::FunctionRef<void(std::size_t part, std::int64_t begin, std::int64_t end)> work) {
  const auto part = [&](std::size_t k) { work(k, row_part_start(k, parts, rows), row_part_start(k + 1, parts, rows)); };
  if (parts <= 1) {
    part(0);
    return;
  }
  quivel_core::run_parts(parts, part);
}

}  // namespace quivel_dataframe
