#pragma once

// Cutting rows out of a column and its null bitmap: how the segment writer
// splits batches into row groups, and a row group that came out too large
// into halves.

#include <cstddef>

#include "core/columnar/bitmap.h"
#include "core/columnar/column.h"

namespace quivel_core::columnar {

// Rows [start, start + count) of `column`, of its variant (a Fixed column
// keeps its width). The range must lie inside the column.
Column slice_column(const Column& column, std::size_t start, std::size_t count);

// A bitmap of `count` bits: bit i is the source's bit start + i, unset
// where that lies past the source's end. Empty when start + count
// overflows.
Bitmap slice_bitmap(const Bitmap& bitmap, std::size_t start, std::size_t count);

}  // namespace quivel_core::columnar
