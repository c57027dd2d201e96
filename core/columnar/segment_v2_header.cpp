/*
 * Stores the segment header in two forms that share their first 20 bytes. The fixed form,
 * write_header and read_header, gives the checksum scope and compression one byte each, so fields
 * sit at known offsets. The record form writes both as record fields, compression through
 * write_compression, and is read in sequence. The two are not interchangeable: each reader must be
 * given bytes from its own writer.
 */
#include "core/columnar/segment_v2_header.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/bytes.h"
#include "core/try.h"

namespace quivel_core::columnar {

namespace {

// Highest valid values, not counts: read_header refuses anything above them before casting to the
// enumerations.
constexpr std::uint8_t kHighestScope = static_cast<std::uint8_t>(ChecksumScope::Chunk);
constexpr std::uint8_t kHighestCompressionTag = static_cast<std::uint8_t>(CompressionV2::Kind::Zstd);

// The result points into `bytes`, so it must not outlive them.
std::string_view view(const auto& bytes) { return std::string_view(bytes.data(), bytes.size()); }

// The fields both forms open with, up to the checksum scope.
void write_counts(BinaryWriter& out, const SegmentHeader& header) {
  out.raw(view(header.magic));
  out.u16(header.version);
  out.u16(header.column_count);
  out.u64(header.row_count);
  out.u32(header.row_group_size);
}

}  // namespace

void write_header(BinaryWriter& out, const SegmentHeader& header) {
  write_counts(out, header);
  out.u8(static_cast<std::uint8_t>(header.checksum_scope));
  // Only the kind fits in this byte, so a zstd level is lost here; read_header fills in
  // kHeaderZstdLevel whatever level was written.
  out.u8(static_cast<std::uint8_t>(header.compression.kind));
  out.raw(view(header.reserved));
}

ColumnarResult<SegmentHeader> read_header(std::string_view bytes) {
  // Must come first, since the fixed offsets below are read without further length checks. Bytes
  // past the header are ignored, and the version is returned unchecked.
  if (bytes.size() < kSegmentHeaderSize) return invalid_format("header too short");
  if (bytes.substr(0, 4) != kSegmentMagic) return invalid_format("invalid segment magic");
  // The cast to an unsigned byte matters where char is signed: a stored 0xFF becomes 255 and is
  // refused, not a negative number that would pass the comparison.
  const auto scope = static_cast<std::uint8_t>(bytes[20]);
  if (scope > kHighestScope) return invalid_format(fmt::format("unknown checksum scope: {}", scope));
  const auto tag = static_cast<std::uint8_t>(bytes[21]);
  if (tag > kHighestCompressionTag) return invalid_format(fmt::format("unknown compression id: {}", tag));
  SegmentHeader header;
  header.version = load_u16(bytes, 4);
  header.column_count = load_u16(bytes, 6);
  header.row_count = load_u64(bytes, 8);
  header.row_group_size = load_u32(bytes, 16);
  header.checksum_scope = static_cast<ChecksumScope>(scope);
  header.compression = tag == 2 ? CompressionV2::zstd(kHeaderZstdLevel)
                                : CompressionV2{static_cast<CompressionV2::Kind>(tag), 0};
  header.reserved = {bytes[22], bytes[23]};
  return header;
}

void write_header_record(BinaryWriter& out, const SegmentHeader& header) {
  write_counts(out, header);
  out.variant(static_cast<std::uint32_t>(header.checksum_scope));
  write_compression(out, header.compression);
  out.raw(view(header.reserved));
}

RecordResult<SegmentHeader> read_header_record(BinaryReader& in) {
  SegmentHeader header;
  // Unlike read_header, this form copies the magic as stored and does not compare it with
  // kSegmentMagic.
  QUIVEL_TRY_ASSIGN(const std::string_view magic, in.raw(4));
  std::copy(magic.begin(), magic.end(), header.magic.begin());
  QUIVEL_TRY_ASSIGN(header.version, in.u16());
  QUIVEL_TRY_ASSIGN(header.column_count, in.u16());
  QUIVEL_TRY_ASSIGN(header.row_count, in.u64());
  QUIVEL_TRY_ASSIGN(header.row_group_size, in.u32());
  // variant takes the number of valid tags, hence the highest scope plus one.
  QUIVEL_TRY_ASSIGN(const std::uint32_t scope, in.variant(kHighestScope + 1));
  header.checksum_scope = static_cast<ChecksumScope>(scope);
  QUIVEL_TRY_ASSIGN(header.compression, read_compression(in));
  QUIVEL_TRY_ASSIGN(const std::string_view reserved, in.raw(2));
  header.reserved = {reserved[0], reserved[1]};
  return header;
}

}  // namespace quivel_core::columnar
