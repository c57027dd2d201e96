#pragma once

// Delta (code 4), for Int64 columns whose neighbouring values lie close:
// after the common header, the first value (i64) and then, per further
// value, its wrapping difference from the value before as a zigzag LEB128
// varint. An empty column is exactly five zero bytes, without its bitmap.

#include <string>
#include <string_view>

#include "core/columnar/bitmap.h"
#include "core/columnar/column.h"
#include "core/columnar/error.h"
#include "core/columnar/logical_type.h"

namespace quivel_core::columnar {

ColumnarResult<std::string> encode_delta(const Column& column, const Bitmap* nulls);
ColumnarResult<DecodedChunk> decode_delta(std::string_view chunk, const LogicalType& type);

}  // namespace quivel_core::columnar
