#pragma once

// For (code 7) and Pfor (code 8), for Int64 columns whose values lie in a
// narrow range: a reference value and every value's wrapping distance from
// it, bit-packed at one width. After the common header, For holds the
// reference (i64), the width (u8) and the stream; Pfor adds an exception
// count (u32) after the width and, after the stream, that many exceptions
// of a row index (u32) and a difference (i64) that replace their row's
// value. Pfor is only read: no encoder writes it. An empty For column is
// exactly five zero bytes, without its bitmap.

#include <string>
#include <string_view>

#include "core/columnar/bitmap.h"
#include "core/columnar/column.h"
#include "core/columnar/error.h"
#include "core/columnar/logical_type.h"

namespace quivel_core::columnar {

ColumnarResult<std::string> encode_for(const Column& column, const Bitmap* nulls);
ColumnarResult<DecodedChunk> decode_for(std::string_view chunk, const LogicalType& type);
ColumnarResult<DecodedChunk> decode_pfor(std::string_view chunk, const LogicalType& type);

}  // namespace quivel_core::columnar
