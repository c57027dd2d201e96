#pragma once

// ByteStreamSplit (code 6), for Int64, Float32 and Float64 columns: the
// bytes of the values regrouped by position into w streams (w = 8, or 4
// for Float32), so that each stream compresses on its own. The chunk
// holds count (u32), a layout byte (bits 0-6: w; bit 7: the framed
// layout), the bitmap flag and bitmap, and in the framed layout a stream
// header byte (bits 0-6: the stream count, equal to w; bit 7: a sign
// bitmap follows), the sign bitmap, then w streams of a codec byte, the raw
// length (u32, equal to count), the stored length (u32) and the stored
// bytes. Stream k holds byte w - 1 - k of every value, so stream 0 holds
// the most significant bytes. Float values keep their signs in the sign
// bitmap and only their magnitudes in the streams. The encoder stores
// every stream as it is (codec 0); the decoder also reads zstd streams
// (codec 2) and the legacy layout, whose streams lie back to back, least
// significant byte first, without headers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/columnar/bitmap.h"
#include "core/columnar/column.h"
#include "core/columnar/error.h"
#include "core/columnar/logical_type.h"

namespace quivel_core::columnar {

ColumnarResult<std::string> encode_byte_stream_split(const Column& column, const Bitmap* nulls);
ColumnarResult<DecodedChunk> decode_byte_stream_split(std::string_view chunk, const LogicalType& type);
// The count of a ByteStreamSplit chunk, read without taking the bitmap;
// none when decode_byte_stream_split fails before it uses the count.
std::optional<std::uint32_t> byte_stream_split_count(std::string_view chunk);

}  // namespace quivel_core::columnar
