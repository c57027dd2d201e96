#pragma once

// The header of a version-2 segment. In the segment bytes it is a fixed
// 24-byte block: "QVSG", u16 version, u16 column count, u64 row count, u32
// row-group size, one byte each for the checksum scope and the compression
// tag (the zstd level is not kept there), and two reserved zero bytes. The
// stored segment record keeps it in the binary record layout instead, with
// the scope as a u32 enumeration index and the full compression setting.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/binary_record.h"
#include "core/columnar/error.h"
#include "core/storage/compression.h"

namespace quivel_core::columnar {

inline constexpr std::string_view kSegmentMagic = "QVSG";
inline constexpr std::uint16_t kSegmentVersion = 2;
inline constexpr std::size_t kSegmentHeaderSize = 24;
// The zstd level a reader assumes, as the header bytes carry none.
inline constexpr std::int32_t kHeaderZstdLevel = 3;

// What the chunk checksums cover. The footer always carries its CRC-32;
// only Chunk adds one per chunk, which the reader then checks.
enum class ChecksumScope : std::uint8_t { None = 0, Segment = 1, Chunk = 2 };

struct SegmentHeader {
  std::array<char, 4> magic = {'Q', 'V', 'S', 'G'};
  std::uint16_t version = kSegmentVersion;
  std::uint16_t column_count = 0;
  std::uint64_t row_count = 0;
  std::uint32_t row_group_size = 0;
  ChecksumScope checksum_scope = ChecksumScope::None;
  CompressionV2 compression;
  std::array<char, 2> reserved = {0, 0};

  friend bool operator==(const SegmentHeader&, const SegmentHeader&) = default;
};

// The 24 header bytes at the start of a segment.
void write_header(BinaryWriter& out, const SegmentHeader& header);
// Parses the first 24 bytes of `bytes` and checks magic, scope and
// compression tag; the version is the opener's to check.
ColumnarResult<SegmentHeader> read_header(std::string_view bytes);

// The record form: 30 bytes, 34 with zstd. Decoding checks neither magic
// nor version.
void write_header_record(BinaryWriter& out, const SegmentHeader& header);
RecordResult<SegmentHeader> read_header_record(BinaryReader& in);

}  // namespace quivel_core::columnar
