#include "dataframe/ops/take_rows.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/compute/api_vector.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/arrow/try.h"
#include "dataframe/compute.h"
#include "dataframe/make_batch.h"
#include "dataframe/ops/validity.h"

namespace quivel_dataframe {

namespace {

constexpr std::size_t kMaxPosition = std::numeric_limits<std::uint32_t>::max();

DataFrameError beyond_u32() { return DataFrameError::InvalidOperation{"row index exceeds u32 range"}; }

}  // namespace

namespace join {

Result<std::shared_ptr<arrow::Array>> IndexBuilder::finish() {
  if (!fits_) return fail(beyond_u32());
  const auto length = static_cast<std::int64_t>(values_.size());
  std::shared_ptr<arrow::Buffer> validity;
  if (!absent_.empty()) {
    QUIVEL_TRY_ASSIGN(auto bitmap, allocate_buffer(arrow::bit_util::BytesForBits(length)));
    validity = std::move(bitmap);
    arrow::bit_util::SetBitsTo(validity->mutable_data(), 0, length, true);
    for (std::size_t i : absent_) arrow::bit_util::ClearBit(validity->mutable_data(), static_cast<std::int64_t>(i));
  }
  const auto nulls = static_cast<std::int64_t>(absent_.size());
  QUIVEL_TRY_ASSIGN(auto values, allocate_buffer(length * static_cast<std::int64_t>(sizeof(std::uint32_t))));
  std::copy(values_.begin(), values_.end(), reinterpret_cast<std::uint32_t*>(values->mutable_data()));
  values_ = {};
  absent_ = {};
  return arrow::MakeArray(
      arrow::ArrayData::Make(arrow::uint32(), length, {std::move(validity), std::move(values)}, nulls));
}

}  // namespace join

namespace sort {

Result<std::shared_ptr<arrow::Array>> build_indices(std::span<const std::size_t> rows) {
  const auto length = static_cast<std::int64_t>(rows.size());
  QUIVEL_TRY_ASSIGN(auto values, allocate_buffer(length * static_cast<std::int64_t>(sizeof(std::uint32_t))));
  auto* out = reinterpret_cast<std::uint32_t*>(values->mutable_data());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] > kMaxPosition) return fail(beyond_u32());
    out[i] = static_cast<std::uint32_t>(rows[i]);
  }
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::uint32(), length, {nullptr, std::move(values)}, 0));
}

}  // namespace sort

namespace {

// The library's string take appends value by value through a builder that
// checks and grows at each one, which makes a gather in random order (a
// sort's) several times slower than the two passes here: the output
// offsets first, then the bytes, into buffers sized once.
template <class IndexArray>
Result<std::shared_ptr<arrow::Array>> gather_strings(const arrow::StringArray& strings, const IndexArray& indices) {
  const std::int64_t n = indices.length();
  const std::int32_t* from = strings.raw_value_offsets();
  const std::uint8_t* bytes = strings.value_data() ? strings.value_data()->data() : nullptr;
  const bool nullable = bitmap_null_count(strings) > 0 || bitmap_null_count(indices) > 0;
  const auto valid = [&](std::int64_t i) {
    return !null_at(indices, i) && !null_at(strings, static_cast<std::int64_t>(indices.Value(i)));
  };

  QUIVEL_TRY_ASSIGN(auto offsets, allocate_buffer((n + 1) * static_cast<std::int64_t>(sizeof(std::int32_t))));
  auto* to = reinterpret_cast<std::int32_t*>(offsets->mutable_data());
  std::shared_ptr<arrow::Buffer> validity;
  std::uint8_t* bits = nullptr;
  if (nullable) {
    QUIVEL_TRY_ASSIGN(auto bitmap, allocate_buffer(arrow::bit_util::BytesForBits(n)));
    validity = std::move(bitmap);
    bits = validity->mutable_data();
  }
  std::int64_t total = 0;
  std::int64_t nulls = 0;
  to[0] = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const bool present = !nullable || valid(i);
    if (bits != nullptr) arrow::bit_util::SetBitTo(bits, i, present);
    if (present) {
      const auto row = static_cast<std::int64_t>(indices.Value(i));
      total += from[row + 1] - from[row];
    } else {
      ++nulls;
    }
    if (total > std::numeric_limits<std::int32_t>::max()) {
      return fail(DataFrameError::arrow(arrow::Status::CapacityError("gathered strings exceed 2 GiB")));
    }
    to[i + 1] = static_cast<std::int32_t>(total);
  }
  QUIVEL_TRY_ASSIGN(auto data, allocate_buffer(total));
  std::uint8_t* out = data->mutable_data();
  for (std::int64_t i = 0; i < n; ++i) {
    if (to[i + 1] == to[i]) continue;
    const auto row = static_cast<std::int64_t>(indices.Value(i));
    std::memcpy(out + to[i], bytes + from[row], static_cast<std::size_t>(to[i + 1] - to[i]));
  }
  return arrow::MakeArray(
      arrow::ArrayData::Make(arrow::utf8(), n, {std::move(validity), std::move(offsets), std::move(data)}, nulls));
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> take_column(const arrow::Array& column, const arrow::Array& indices) {
  if (const auto* strings = dynamic_cast<const arrow::StringArray*>(&column)) {
    if (indices.type_id() == arrow::Type::UINT32) {
      return gather_strings(*strings, static_cast<const arrow::UInt32Array&>(indices));
    }
    if (indices.type_id() == arrow::Type::INT64) {
      return gather_strings(*strings, static_cast<const arrow::Int64Array&>(indices));
    }
  }
  QUIVEL_TRY(ensure_compute_kernels());
  // Every caller builds its positions from the rows it gathers from, so
  // the kernel's own bounds pass would find nothing.
  QUIVEL_ARROW_TRY_ASSIGN(auto taken,
                          arrow::compute::Take(column, indices, arrow::compute::TakeOptions::NoBoundsCheck()),
                          DataFrameError::arrow);
  return taken;
}

Result<std::shared_ptr<arrow::RecordBatch>> take_rows(const arrow::RecordBatch& batch, const arrow::Array& indices) {
  std::vector<std::shared_ptr<arrow::Array>> columns;
  columns.reserve(static_cast<std::size_t>(batch.num_columns()));
  for (const auto& column : batch.columns()) {
    QUIVEL_TRY_ASSIGN(auto taken, take_column(*column, indices));
    columns.push_back(std::move(taken));
  }
  return make_batch(batch.schema(), std::move(columns));
}

}  // namespace quivel_dataframe
