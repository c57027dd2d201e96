/*
 * Copies a range of rows out of a column or a null bitmap into a new one. The two treat a range
 * past the end differently: for a column it is an internal fault, while a bitmap is filled up with
 * unset bits.
 */
#include "core/columnar/segment_v2_slice.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <vector>

#include "core/internal_fault.h"

namespace quivel_core::columnar {

namespace {

template <class T>
std::vector<T> slice_values(const std::vector<T>& values, std::size_t start, std::size_t count) {
  // Compared by subtraction, since start + count could wrap. In a column of 10, start 8 leaves 2
  // rows, so a count of 3 faults.
  if (start > values.size() || count > values.size() - start) {
    internal_fault(fmt::format("rows [{}, +{}) sliced from a column of {}", start, count, values.size()));
  }
  const auto first = values.begin() + static_cast<std::ptrdiff_t>(start);
  return std::vector<T>(first, first + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

Column slice_column(const Column& column, std::size_t start, std::size_t count) {
  return std::visit(
      [&](const auto& c) -> Column {
        using Values = std::decay_t<decltype(c)>;
        Values sliced;
        // Only a Fixed column has a width beside its values; without it the copied values would
        // lose their size.
        if constexpr (std::is_same_v<Values, Column::Fixed>) sliced.width = c.width;
        sliced.values = slice_values(c.values, start, count);
        return sliced;
      },
      column.variant());
}

Bitmap slice_bitmap(const Bitmap& bitmap, std::size_t start, std::size_t count) {
  // Must come first, as the sum is formed below.
  if (count > std::numeric_limits<std::size_t>::max() - start) return Bitmap();
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    internal_fault(fmt::format("a bitmap of {} bits exceeds its u32 count", count));
  }
  std::vector<std::uint8_t> bytes(bitmap_bytes(count), 0);
  const std::size_t end = std::min<std::size_t>(start + count, bitmap.len());
  for (std::size_t source = start; source < end; ++source) {
    if (!bitmap.is_set(source)) continue;
    const std::size_t i = source - start;
    // Bits are packed lowest first: with start 3, source bit 13 becomes bit 10, which is bit 2 of
    // byte 1.
    bytes[i >> 3] = static_cast<std::uint8_t>(bytes[i >> 3] | (1u << (i & 7)));
  }
  return Bitmap(std::move(bytes), static_cast<std::uint32_t>(count));
}

}  // namespace quivel_core::columnar
