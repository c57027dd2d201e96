/*
 * Reads and writes the prefix that carries a chunk's value count and optional null bitmap. The
 * full read parses the bitmap and records the offset where the encoding's own fields begin, while
 * the count-only read just measures the bitmap through bitmap_field_size. The writers take a null
 * pointer to mean no bitmap. Sizes are narrowed to u32 by two helpers that fault rather than cut a
 * value short.
 */
#include "core/columnar/chunk_header.h"

#include <fmt/format.h>

#include <limits>
#include <string>

#include "core/binary_record.h"
#include "core/bytes.h"
#include "core/columnar/chunk_cursor.h"
#include "core/internal_fault.h"
#include "core/try.h"

namespace quivel_core::columnar {

ColumnarResult<void> read_chunk_header(std::string_view in, std::string_view too_short, ChunkHeader& header) {
  // Five bytes are the least that hold the u32 count and the flag, so neither read below can reach
  // the cursor's own fault.
  if (in.size() <= 4) return invalid_format(std::string(too_short));
  ChunkCursor at(in);
  // The count is stored before the bitmap is parsed, so a failed call can leave `header` partly
  // filled. `nulls` is not reset when the flag is 0, so callers pass a fresh header.
  header.count = at.u32();
  if (at.u8() != 0) {
    QUIVEL_TRY_ASSIGN(Bitmap nulls, Bitmap::from_bytes(at.rest()));
    at.take(nulls.serialized_size());
    header.nulls = std::move(nulls);
  }
  header.end = at.position();
  return {};
}

std::optional<std::uint32_t> chunk_header_count(std::string_view in) {
  if (in.size() <= 4) return std::nullopt;
  ChunkCursor at(in);
  const std::uint32_t count = at.u32();
  // The flag has to be read first: it moves the cursor, so that rest() starts at the bitmap.
  if (at.u8() != 0 && !bitmap_field_size(at.rest())) return std::nullopt;
  return count;
}

std::optional<std::size_t> bitmap_field_size(std::string_view in) {
  if (in.size() < 4) return std::nullopt;
  const std::size_t size = 4 + bitmap_bytes(load_u32(in, 0));
  if (in.size() < size) return std::nullopt;
  return size;
}

void write_bitmap_field(BinaryWriter& out, const Bitmap* nulls) {
  out.u8(nulls ? 1 : 0);
  if (nulls) nulls->write_to(out);
}

void write_chunk_header(BinaryWriter& out, std::uint32_t count, const Bitmap* nulls) {
  out.u32(count);
  write_bitmap_field(out, nulls);
}

std::uint32_t chunk_count(std::size_t rows) {
  if (rows > std::numeric_limits<std::uint32_t>::max()) {
    internal_fault(fmt::format("a chunk of {} rows exceeds its u32 count", rows));
  }
  return static_cast<std::uint32_t>(rows);
}

std::uint32_t stored_length(std::size_t bytes) {
  if (bytes > std::numeric_limits<std::uint32_t>::max()) {
    internal_fault(fmt::format("a columnar value of {} bytes exceeds its u32 length", bytes));
  }
  return static_cast<std::uint32_t>(bytes);
}

}  // namespace quivel_core::columnar
