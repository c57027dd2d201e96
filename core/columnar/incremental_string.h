#pragma once

// IncrementalString (code 9), for Binary columns of sorted or similar
// values: after the common header, the first value (u32 length and bytes),
// then per further value the length of the prefix it shares with the value
// before (u16), its suffix length (u16) and the suffix. Both fields are 16
// bits wide, so the encoder refuses a column holding a value longer than
// 65,535 bytes rather than write lengths that decode to other values.

#include <string>
#include <string_view>

#include "core/columnar/bitmap.h"
#include "core/columnar/column.h"
#include "core/columnar/error.h"
#include "core/columnar/logical_type.h"

namespace quivel_core::columnar {

ColumnarResult<std::string> encode_incremental_string(const Column& column, const Bitmap* nulls);
ColumnarResult<DecodedChunk> decode_incremental_string(std::string_view chunk, const LogicalType& type);

}  // namespace quivel_core::columnar
