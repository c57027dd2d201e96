/*
 * Turns an Int64 column into its first value plus varint-coded differences, and back by a running
 * sum. Both directions compute in unsigned 64-bit arithmetic, where wrapping is defined, so the
 * decoder's additions undo the encoder's subtractions for any pair of values. The decoder walks
 * raw pointers for the varints, and read_varint tests for the end before each byte.
 */
#include "core/columnar/delta.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/chunk_cursor.h"
#include "core/columnar/chunk_header.h"
#include "core/try.h"

namespace quivel_core::columnar {

namespace {

// Writes seven bits per byte, lowest first, with the high bit set while more follow. 300 becomes
// 0xAC 0x02: the cast keeps the low byte of 0x1AC, then 300 >> 7 leaves 2.
void write_varint(BinaryWriter& out, std::uint64_t z) {
  while (z >= 0x80) {
    out.u8(static_cast<std::uint8_t>(z | 0x80));
    z >>= 7;
  }
  out.u8(static_cast<std::uint8_t>(z));
}

enum class VarintStatus : std::uint8_t { Ok, Truncated, Overflow };

// One varint from `p` on, no further than `end`: at most ten bytes, and of
// a tenth byte only bit 0 counts, as bit 63. Advances `p` past it.
inline VarintStatus read_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& z) {
  z = 0;
  // Nine bytes fill bits 0 to 62, which leaves just bit 63 for a tenth.
  for (int i = 0; i < 9; ++i) {
    if (p == end) return VarintStatus::Truncated;
    const std::uint8_t b = *p++;
    z |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (!(b & 0x80)) return VarintStatus::Ok;
  }
  if (p == end) return VarintStatus::Truncated;
  const std::uint8_t b = *p++;
  if (b & 0x80) return VarintStatus::Overflow;
  z |= std::uint64_t{b & 1u} << 63;
  return VarintStatus::Ok;
}

}  // namespace

ColumnarResult<std::string> encode_delta(const Column& column, const Bitmap* nulls) {
  const auto* ints = column.get_if<Column::Int64>();
  if (!ints) return invalid_format("delta encoding requires Int64");
  const std::vector<std::int64_t>& values = ints->values;
  // Returned before the header is written, so `nulls` is dropped. The five bytes read back as
  // count 0 and flag 0.
  if (values.empty()) return std::string(5, '\0');
  BinaryWriter out;
  write_chunk_header(out, chunk_count(values.size()), nulls);
  out.i64(values[0]);
  for (std::size_t i = 1; i < values.size(); ++i) {
    const std::uint64_t d = static_cast<std::uint64_t>(values[i]) - static_cast<std::uint64_t>(values[i - 1]);
    // Zigzag keeps small negative differences short: 3 becomes 6 and -3 becomes 5. The arithmetic
    // shift gives all ones for a negative difference and zero otherwise.
    write_varint(out, (d << 1) ^ static_cast<std::uint64_t>(static_cast<std::int64_t>(d) >> 63));
  }
  return out.take();
}

ColumnarResult<DecodedChunk> decode_delta(std::string_view chunk, const LogicalType& type) {
  if (type.kind != LogicalType::Kind::Int64) return invalid_format("delta decoding requires Int64");
  ChunkHeader header;
  QUIVEL_TRY(read_chunk_header(chunk, "delta header too short", header));
  // Leaves before the first value is asked for, which an empty chunk does not have.
  if (header.count == 0) return DecodedChunk{Column::Int64{}, std::move(header.nulls)};
  ChunkCursor at(chunk, header.end);
  if (!at.has(8)) return invalid_format("delta first value truncated");
  std::uint64_t value = at.u64();
  const std::string_view rest = at.rest();
  const auto* p = reinterpret_cast<const std::uint8_t*>(rest.data());
  const std::uint8_t* const end = p + rest.size();
  // Every further value takes at least one byte, so a count beyond that
  // fails on reading before a value is stored past the room made here.
  std::vector<std::int64_t> values(std::min<std::size_t>(header.count, 1 + rest.size()));
  values[0] = static_cast<std::int64_t>(value);
  for (std::uint32_t i = 1; i < header.count; ++i) {
    std::uint64_t z;
    const VarintStatus status = read_varint(p, end, z);
    if (status == VarintStatus::Truncated) return invalid_format("varint truncated");
    if (status == VarintStatus::Overflow) return invalid_format("varint overflow");
    // Undoes the zigzag: 5 gives 2 with all bits flipped, which is -3, and 6 gives 3. The sum
    // stays unsigned so that it may wrap.
    value += (z >> 1) ^ (0 - (z & 1));
    values[i] = static_cast<std::int64_t>(value);
  }
  return DecodedChunk{Column::Int64{std::move(values)}, std::move(header.nulls)};
}

}  // namespace quivel_core::columnar
