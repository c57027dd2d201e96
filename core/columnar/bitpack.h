#pragma once

// Bitpack (code 3), for Bool columns: after the common header,
// ceil(count / 8) bytes, value i in bit (i mod 8) of byte (i div 8), least
// significant bit first, set for true; bits beyond count are zero.

#include <string>
#include <string_view>

#include "core/columnar/bitmap.h"
#include "core/columnar/column.h"
#include "core/columnar/error.h"
#include "core/columnar/logical_type.h"

namespace quivel_core::columnar {

ColumnarResult<std::string> encode_bitpack(const Column& column, const Bitmap* nulls);
ColumnarResult<DecodedChunk> decode_bitpack(std::string_view chunk, const LogicalType& type);

}  // namespace quivel_core::columnar
