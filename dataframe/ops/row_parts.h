#pragma once

// An operation over the rows of one large column runs on the worker pool in
// parts of contiguous rows, each part writing its own range of the output.
// Parts start at whole 64-row words so that no two parts write one byte
// of a validity bitmap. What each part computes does not depend on the cut,
// so the output is the same on one thread and on many.

#include <absl/functional/function_ref.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <arrow/record_batch.h>

#include "core/parallel.h"
#include "dataframe/error.h"

namespace quivel_dataframe {

// The parts `rows` rows are cut into: one per usable processor, but none
// smaller than kRowPartRows (below it, handing a part over costs more than
// it saves), and at least one.
inline constexpr std::int64_t kRowPartRows = std::int64_t{1} << 16;
std::size_t row_part_count(std::int64_t rows);

// Where part k of `parts` starts, a multiple of 64 (or `rows` itself).
std::int64_t row_part_start(std::size_t k, std::size_t parts, std::int64_t rows);

// work(part, begin, end) for each of the `parts` parts of [0, rows), on the
// pool; the calling thread runs the parts no worker is free for.
void run_row_parts(std::size_t parts, std::int64_t rows,
                   absl::FunctionRef<void(std::size_t part, std::int64_t begin, std::int64_t end)> work);

// op(batch) for each batch, side by side on the pool in parts of
// contiguous batches (as many parts as row_part_count gives the rows, so
// that small batches do not each pay a hand-over), each input let go once
// its output is made: the outputs in order, or the failure of the first
// batch in order that failed.
template <class Op>
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> each_batch(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, Op&& op) {
  std::vector<std::int64_t> starts{0};
  for (const auto& batch : batches) starts.push_back(starts.back() + batch->num_rows());
  const std::size_t parts = std::min(batches.size(), row_part_count(starts.back()));
  std::vector<std::optional<Result<std::shared_ptr<arrow::RecordBatch>>>> made(batches.size());
  const auto run = [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      made[k] = op(batches[k]);
      batches[k].reset();
    }
  };
  if (parts <= 1) {
    run(0, batches.size());
  } else {
    // Part p takes the batches that start in its share of the rows.
    std::vector<std::size_t> bounds{0};
    for (std::size_t p = 1; p < parts; ++p) {
      const std::int64_t from = row_part_start(p, parts, starts.back());
      std::size_t k = bounds.back();
      while (k < batches.size() && starts[k] < from) ++k;
      bounds.push_back(k);
    }
    bounds.push_back(batches.size());
    quivel_core::run_parts(parts, [&](std::size_t p) { run(bounds[p], bounds[p + 1]); });
  }
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  out.reserve(made.size());
  for (auto& result : made) {
    if (!*result) return std::unexpected(std::move(*result).error());
    out.push_back(**std::move(result));
  }
  return out;
}

}  // namespace quivel_dataframe
