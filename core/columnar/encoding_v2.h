#pragma once

// EncodingV2: the one-byte code that names how a column chunk is laid out,
// and the codecs behind the codes. The segment writer picks a code per
// chunk and calls its encoder; the segment reader calls the decoder of the
// code it finds. Codecs are plain functions of their input: they keep no
// state and may run on any thread at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/columnar/bitmap.h"
#include "core/columnar/column.h"
#include "core/columnar/error.h"
#include "core/columnar/logical_type.h"

namespace quivel_core::columnar {

enum class EncodingV2 : std::uint8_t {
  Plain = 0,
  Dictionary = 1,
  Rle = 2,
  Bitpack = 3,
  Delta = 4,
  Reserved = 5,  // read as Plain; never written
  ByteStreamSplit = 6,
  For = 7,
  Pfor = 8,  // read only
  IncrementalString = 9,
};

// The encoding of a stored code; none for a code above 9.
std::optional<EncodingV2> encoding_v2_from_code(std::uint8_t code);

// Whether any encoder writes the code (all but Reserved and Pfor).
bool has_encoder(EncodingV2 encoding);

// The chunk of `column` with its null bitmap, if any, written unchanged
// (its bit count is not compared with the rows). Asking for an encoding
// that has no encoder is a fault of the caller.
ColumnarResult<std::string> encode_chunk(EncodingV2 encoding, const Column& column, const Bitmap* nulls);

// The column (of `type`, which the chunk does not record) and the null
// bitmap of a chunk; bytes after the last field the encoding needs are
// ignored.
ColumnarResult<DecodedChunk> decode_chunk(EncodingV2 encoding, std::string_view chunk, const LogicalType& type);

// The row count a chunk's header claims, read from its first bytes alone:
// a segment reader compares it with its row group's before decode_chunk,
// which would otherwise size the column from the claim (a chunk of a few
// bytes may claim four billion rows). None when the decoder refuses the
// chunk before the claim matters (a logical type it does not decode, a
// header too short or with a damaged bitmap), so that decode_chunk still
// names that failure with its own message.
std::optional<std::uint32_t> chunk_row_count(EncodingV2 encoding, std::string_view chunk, const LogicalType& type);

}  // namespace quivel_core::columnar
