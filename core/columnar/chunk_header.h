#pragma once

// The header every chunk but a Plain one starts with: the value count
// (u32), a bitmap flag (u8) and, when the flag is non-zero, the serialized
// null bitmap. Encoders write flag 1 with a bitmap and 0 without one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/columnar/bitmap.h"
#include "core/columnar/error.h"

namespace quivel_core {
class BinaryWriter;
}

namespace quivel_core::columnar {

struct ChunkHeader {
  std::uint32_t count = 0;
  std::optional<Bitmap> nulls;
  std::size_t end = 0;  // where the encoding's own fields start
};

// Fills `header`. Fails with `too_short` when `in` has 4 bytes or fewer; a
// malformed bitmap fails with the bitmap's own message.
ColumnarResult<void> read_chunk_header(std::string_view in, std::string_view too_short, ChunkHeader& header);

// The count of the header at the start of `in`, read without taking the
// bitmap; none exactly when read_chunk_header fails on `in`.
std::optional<std::uint32_t> chunk_header_count(std::string_view in);

// The length of the serialized bitmap at the start of `in`; none exactly
// when Bitmap::from_bytes fails on `in`.
std::optional<std::size_t> bitmap_field_size(std::string_view in);

void write_chunk_header(BinaryWriter& out, std::uint32_t count, const Bitmap* nulls);
// The optional bitmap as the flag and the serialized form (the order
// inside the header is the caller's).
void write_bitmap_field(BinaryWriter& out, const Bitmap* nulls);

// The row count of a column as a chunk stores it; row groups are far
// smaller than its u32 field, so a larger one is a fault of the writer.
std::uint32_t chunk_count(std::size_t rows);
// The same for the u32 length of one byte-string value.
std::uint32_t stored_length(std::size_t bytes);

}  // namespace quivel_core::columnar
