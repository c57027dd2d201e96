#pragma once

// Which entries the row operations treat as null: those whose bit in the
// array's validity bitmap is clear. An array without a bitmap has no nulls,
// and that includes an array of the Null type, which the library itself
// reports as all null; the row operations refuse such a column as a key or
// a fill target rather than treat it as nulls of no type.

#include <cstdint>

#include <arrow/array.h>
#include <arrow/util/bit_util.h>

namespace quivel_dataframe {

inline bool null_at(const arrow::Array& array, std::int64_t row) {
  const std::uint8_t* bitmap = array.null_bitmap_data();
  return bitmap != nullptr && !arrow::bit_util::GetBit(bitmap, array.offset() + row);
}

// The number of entries null_at finds, from the count kept with the bitmap.
inline std::int64_t bitmap_null_count(const arrow::Array& array) {
  return array.null_bitmap_data() != nullptr ? array.null_count() : 0;
}

}  // namespace quivel_dataframe
