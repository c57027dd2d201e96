#pragma once

// Plain (code 0): the values as they are, for every logical type. Its
// header puts the bitmap before the count: flag (u8), serialized bitmap when
// the flag is set, count (u32), then the values. Int64 and the floats take
// their 8 or 4 little-endian bytes, Bool one byte 1 or 0, Binary a u32
// length and the bytes per value, Fixed its width (u16) once and then the
// values back to back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/columnar/bitmap.h"
#include "core/columnar/column.h"
#include "core/columnar/error.h"
#include "core/columnar/logical_type.h"
#include "core/columnar/packed_binary.h"

namespace quivel_core::columnar {

ColumnarResult<std::string> encode_plain(const Column& column, const Bitmap* nulls);
ColumnarResult<DecodedChunk> decode_plain(std::string_view chunk, const LogicalType& type);
// A Plain chunk's Binary values, packed, with decode_plain's checks.
ColumnarResult<PackedBinaryChunk> decode_plain_packed(std::string_view chunk);
// The count of a Plain chunk, read without taking the bitmap; none when
// decode_plain fails before it reads the count.
std::optional<std::uint32_t> plain_chunk_count(std::string_view chunk);

}  // namespace quivel_core::columnar
