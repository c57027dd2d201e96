#pragma once

// Dictionary (code 1), for Binary and Fixed columns: each distinct value
// once, in the order it first appears, and one u32 index into that list per
// row. After the common header: the width (u16, Fixed only), the
// dictionary size (u32), the entries (Binary: u32 length and bytes; Fixed:
// width bytes each), then count indexes.

#include <string>
#include <string_view>

#include "core/columnar/bitmap.h"
#include "core/columnar/column.h"
#include "core/columnar/error.h"
#include "core/columnar/logical_type.h"

namespace quivel_core::columnar {

ColumnarResult<std::string> encode_dictionary(const Column& column, const Bitmap* nulls);
ColumnarResult<std::string> encode_dict_binary(const Column::Binary& column, const Bitmap* nulls);
ColumnarResult<std::string> encode_dict_fixed(const Column::Fixed& column, const Bitmap* nulls);
ColumnarResult<DecodedChunk> decode_dictionary(std::string_view chunk, const LogicalType& type);

}  // namespace quivel_core::columnar
