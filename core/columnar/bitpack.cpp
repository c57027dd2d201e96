/*
 * Turns a Bool column into a header plus one bit per value, and back. The encoder packs through
 * Bitmap::from_bools while the decoder unpacks with its own shift and mask, so the two bit orders
 * must change together.
 */
#include "core/columnar/bitpack.h"

#include <cstdint>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/chunk_cursor.h"
#include "core/columnar/chunk_header.h"
#include "core/try.h"

namespace quivel_core::columnar {

ColumnarResult<std::string> encode_bitpack(const Column& column, const Bitmap* nulls) {
  const auto* bools = column.get_if<Column::Bool>();
  if (!bools) return invalid_format("Bitpack encoding requires Bool");
  const std::uint32_t count = chunk_count(bools->values.size());
  const Bitmap packed = Bitmap::from_bools(bools->values);
  BinaryWriter out;
  write_chunk_header(out, count, nulls);
  // Writes the bare bytes rather than calling write_to, which would repeat the count already in
  // the header.
  out.raw(std::string_view(reinterpret_cast<const char*>(packed.bytes().data()), packed.bytes().size()));
  return out.take();
}

ColumnarResult<DecodedChunk> decode_bitpack(std::string_view chunk, const LogicalType& type) {
  if (type.kind != LogicalType::Kind::Bool) return invalid_format("Bitpack decoding requires Bool");
  ChunkHeader header;
  QUIVEL_TRY(read_chunk_header(chunk, "Bitpack header too short", header));
  if (header.count == 0) return DecodedChunk{Column::Bool{}, std::move(header.nulls)};
  ChunkCursor at(chunk, header.end);
  const std::size_t n = bitmap_bytes(header.count);
  // Tested before the values are allocated, so a large count in a short chunk fails first. Ten
  // values need two bytes.
  if (!at.has(n)) return invalid_format("Bitpack data truncated");
  const std::string_view bits = at.take(n);
  std::vector<bool> values(header.count);
  for (std::uint32_t i = 0; i < header.count; ++i) values[i] = (static_cast<std::uint8_t>(bits[i >> 3]) >> (i & 7)) & 1;
  return DecodedChunk{Column::Bool{std::move(values)}, std::move(header.nulls)};
}

}  // namespace quivel_core::columnar
