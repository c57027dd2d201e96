#include "dataframe/physical/filter.h"

#include <arrow/array.h>
#include <arrow/compute/api_vector.h>
#include <arrow/datum.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bitmap_ops.h>

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "core/arrow/try.h"
#include "core/try.h"
#include "dataframe/compute.h"
#include "dataframe/ops/row_parts.h"
#include "dataframe/ops/scratch.h"
#include "dataframe/ops/take_rows.h"
#include "dataframe/physical/expr_eval.h"
#include "dataframe/physical/type_checks.h"

namespace quivel_dataframe::operators {

namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// The positions of the rows `mask` keeps (true and not null), in order. The
// library's own filter finds them from runs of set bits, which costs far
// more than the rows' words when about every other row passes.
Result<std::shared_ptr<arrow::Array>> kept_positions(const arrow::BooleanArray& mask) {
  const std::int64_t n = mask.length();
  const std::int64_t words = (n + 63) / 64;
  ScratchVector<std::uint64_t> bits(static_cast<std::size_t>(words), 0);
  auto* bytes = reinterpret_cast<std::uint8_t*>(bits.data());
  if (n > 0) {
    const std::uint8_t* values = mask.values()->data();
    if (const std::uint8_t* validity = mask.null_bitmap_data()) {
      arrow::internal::BitmapAnd(values, mask.offset(), validity, mask.offset(), n, 0, bytes);
    } else {
      arrow::internal::CopyBitmap(values, mask.offset(), n, bytes, 0);
    }
    // Bits past the last row may hold whatever the copy left there.
    if (n % 64 != 0) bits.back() &= (std::uint64_t{1} << (n % 64)) - 1;
  }
  // Each part of the rows counts its kept rows, then writes their
  // positions after those of the parts before it.
  const std::size_t parts = row_part_count(n);
  std::vector<std::int64_t> part_start(parts + 1, 0);
  const auto words_of = [&](std::int64_t begin, std::int64_t end) {
    return std::span(bits).subspan(static_cast<std::size_t>(begin / 64),
                                   static_cast<std::size_t>((end + 63) / 64 - begin / 64));
  };
  run_row_parts(parts, n, [&](std::size_t part, std::int64_t begin, std::int64_t end) {
    std::int64_t count = 0;
    for (const std::uint64_t word : words_of(begin, end)) count += std::popcount(word);
    part_start[part + 1] = count;
  });
  for (std::size_t k = 0; k < parts; ++k) part_start[k + 1] += part_start[k];
  const std::int64_t kept = part_start[parts];

  QUIVEL_TRY_ASSIGN(auto buffer, allocate_buffer(kept * static_cast<std::int64_t>(sizeof(std::uint32_t))));
  auto* positions = reinterpret_cast<std::uint32_t*>(buffer->mutable_data());
  run_row_parts(parts, n, [&](std::size_t part, std::int64_t begin, std::int64_t end) {
    std::uint32_t* out = positions + part_start[part];
    auto base = static_cast<std::uint32_t>(begin);
    for (std::uint64_t word : words_of(begin, end)) {
      if (word == ~std::uint64_t{0}) {
        for (std::uint32_t j = 0; j < 64; ++j) *out++ = base + j;
      } else {
        for (; word != 0; word &= word - 1) *out++ = base + static_cast<std::uint32_t>(std::countr_zero(word));
      }
      base += 64;
    }
  });
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::uint32(), kept, {nullptr, std::move(buffer)}, 0));
}

Result<BatchPtr> filter_batch(const BatchPtr& batch, const Expr& predicate) {
  const Expr* exprs[] = {&predicate};
  auto evaluator = BatchExprEvaluator::for_expressions(*batch, exprs);
  QUIVEL_TRY_ASSIGN(auto mask, evaluator.evaluate(predicate));
  QUIVEL_TRY(require_boolean(*mask));
  return keep_rows(batch, *mask);
}

}  // namespace

Result<BatchPtr> keep_rows(const BatchPtr& batch, const arrow::Array& mask) {
  // The positions are 32 bits wide; a batch without columns has nothing to
  // gather and a mask of another length is the library's error to report.
  const bool gather = mask.type_id() == arrow::Type::BOOL && mask.length() == batch->num_rows() &&
                      batch->num_columns() > 0 && batch->num_rows() <= std::int64_t{UINT32_MAX} + 1;
  if (gather) {
    QUIVEL_TRY_ASSIGN(auto positions, kept_positions(static_cast<const arrow::BooleanArray&>(mask)));
    return take_rows(*batch, *positions);
  }
  QUIVEL_TRY(ensure_compute_kernels());
  // Drops the rows whose mask is false or null.
  QUIVEL_ARROW_TRY_ASSIGN(auto filtered,
                          arrow::compute::Filter(arrow::Datum(batch), arrow::Datum(mask.data()),
                                                 arrow::compute::FilterOptions(arrow::compute::FilterOptions::DROP)),
                          DataFrameError::arrow);
  return filtered.record_batch();
}

Result<std::vector<BatchPtr>> filter_batches(std::vector<BatchPtr> batches, const Expr& predicate) {
  std::vector<BatchPtr> out;
  out.reserve(batches.size());
  for (BatchPtr& batch : batches) {
    QUIVEL_TRY_ASSIGN(auto filtered, filter_batch(batch, predicate));
    out.push_back(std::move(filtered));
    batch.reset();
  }
  return out;
}

}  // namespace quivel_dataframe::operators
