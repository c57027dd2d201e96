/*
 * Packs Int64 columns as unsigned distances from their minimum and unpacks them again, with a
 * second decoder that also patches listed rows. All distances are computed in uint64_t, where
 * wraparound is defined, so a column spanning the whole signed range still round-trips. The
 * decoders check the remaining length before each read, since the row count, width and exception
 * count all come from the chunk.
 */
#include "core/columnar/frame_of_reference.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/bit_packed_stream.h"
#include "core/columnar/chunk_cursor.h"
#include "core/columnar/chunk_header.h"
#include "core/try.h"

namespace quivel_core::columnar {

ColumnarResult<std::string> encode_for(const Column& column, const Bitmap* nulls) {
  const auto* ints = column.get_if<Column::Int64>();
  if (!ints) return invalid_format("FOR encoding requires Int64");
  const std::vector<std::int64_t>& values = ints->values;
  // Decoding stops at a zero count, before it looks for a reference or width, so none are written.
  if (values.empty()) return std::string(5, '\0');
  const auto [min_it, max_it] = std::minmax_element(values.begin(), values.end());
  const std::uint64_t reference = static_cast<std::uint64_t>(*min_it);
  // Values -5 to 10 give a range of 15, although -5 is a huge number once unsigned; the
  // subtraction wraps back to the true distance.
  const std::uint64_t range = static_cast<std::uint64_t>(*max_it) - reference;
  // The bits needed for the largest distance: 15 has 60 leading zeros, so 4 bits. A constant
  // column has range 0 and still gets 1 bit per value.
  const unsigned width = range == 0 ? 1 : 64 - static_cast<unsigned>(std::countl_zero(range));
  std::vector<std::uint64_t> fields;
  fields.reserve(values.size());
  // Values in null rows are packed like the others, and they also count towards the minimum and
  // the range.
  for (const std::int64_t v : values) fields.push_back(static_cast<std::uint64_t>(v) - reference);
  BinaryWriter out;
  write_chunk_header(out, chunk_count(values.size()), nulls);
  out.u64(reference);
  out.u8(static_cast<std::uint8_t>(width));
  pack_bits(out, fields, width);
  return out.take();
}

ColumnarResult<DecodedChunk> decode_for(std::string_view chunk, const LogicalType& type) {
  if (type.kind != LogicalType::Kind::Int64) return invalid_format("FOR decoding requires Int64");
  ChunkHeader header;
  QUIVEL_TRY(read_chunk_header(chunk, "FOR header too short", header));
  if (header.count == 0) return DecodedChunk{Column::Int64{}, std::move(header.nulls)};
  ChunkCursor at(chunk, header.end);
  // 8 bytes of reference and 1 of width.
  if (!at.has(9)) return invalid_format("FOR reference truncated");
  const std::uint64_t reference = at.u64();
  const unsigned width = at.u8();
  if (width > 64) return invalid_format("FOR width out of range");
  if (!at.has(bit_packed_bytes(header.count, width))) return invalid_format("FOR data truncated");
  std::vector<std::int64_t> values;
  unpack_bits(at.rest(), header.count, width, reference, values);
  return DecodedChunk{Column::Int64{std::move(values)}, std::move(header.nulls)};
}

ColumnarResult<DecodedChunk> decode_pfor(std::string_view chunk, const LogicalType& type) {
  if (type.kind != LogicalType::Kind::Int64) return invalid_format("PFOR decoding requires Int64");
  ChunkHeader header;
  QUIVEL_TRY(read_chunk_header(chunk, "PFOR header too short", header));
  if (header.count == 0) return DecodedChunk{Column::Int64{}, std::move(header.nulls)};
  ChunkCursor at(chunk, header.end);
  // 8 bytes of reference, 1 of width and 4 of exception count.
  if (!at.has(13)) return invalid_format("PFOR header truncated");
  const std::uint64_t reference = at.u64();
  const unsigned width = at.u8();
  const std::uint32_t exceptions = at.u32();
  if (width > 64) return invalid_format("PFOR width out of range");
  const std::uint64_t stream_bytes = bit_packed_bytes(header.count, width);
  if (!at.has(stream_bytes)) return invalid_format("PFOR data truncated");
  std::vector<std::int64_t> values;
  // Taking exactly the stream's bytes leaves the cursor on the first exception.
  unpack_bits(at.take(static_cast<std::size_t>(stream_bytes)), header.count, width, reference, values);
  // An exception is 4 bytes of row and 8 of difference. The product is widened first, as
  // 400,000,000 exceptions need 4.8 billion bytes, which 32 bits cannot hold.
  if (!at.has(std::uint64_t{exceptions} * 12)) return invalid_format("PFOR exception truncated");
  for (std::uint32_t e = 0; e < exceptions; ++e) {
    const std::uint32_t row = at.u32();
    const std::uint64_t difference = at.u64();
    // The difference counts from the reference, not from the unpacked value: with reference 100
    // and difference 1000 the row becomes 1100, whatever the stream held. A row past the end is
    // skipped after its bytes are consumed, and of two exceptions for one row the later wins.
    if (row < header.count) values[row] = static_cast<std::int64_t>(reference + difference);
  }
  return DecodedChunk{Column::Int64{std::move(values)}, std::move(header.nulls)};
}

}  // namespace quivel_core::columnar
