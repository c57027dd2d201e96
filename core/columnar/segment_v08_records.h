#pragma once

// The metadata objects of a streaming (version-8) segment: a 32-byte
// header, the schema and the row-group directory, each a record in the
// binary record layout followed by the CRC-32 of that record. The header
// names the checksums of the schema and directory objects that belong with
// it, and each directory entry the length and CRC-32 of its chunk, so a
// segment whose objects were read at different moments is still caught.
// This build only reads the layout: nothing in it writes these objects.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/columnar/encoding_v2.h"
#include "core/columnar/error.h"
#include "core/columnar/segment_v2_schema.h"
#include "core/storage/compression.h"

namespace quivel_core::columnar::segment_v08 {

inline constexpr std::string_view kMagic = "QVS8";
inline constexpr std::uint16_t kVersion = 8;
// The header object, its own CRC-32 included.
inline constexpr std::size_t kHeaderObjectSize = 32;

// The header's fields before its CRC-32 (bytes 0 to 27).
struct StreamingSegmentHeaderV08 {
  std::string magic;  // 4 bytes
  std::uint16_t version = 0;
  std::uint64_t row_count = 0;
  std::uint16_t column_count = 0;
  std::uint32_t row_group_count = 0;
  std::uint32_t schema_checksum = 0;
  std::uint32_t directory_checksum = 0;

  friend bool operator==(const StreamingSegmentHeaderV08&, const StreamingSegmentHeaderV08&) = default;
};

// One column's chunk of a row group: 30 bytes, 34 with zstd.
struct StreamingColumnChunkV08 {
  std::uint16_t column_index = 0;
  EncodingV2 encoding = EncodingV2::Plain;
  CompressionV2 compression;
  std::uint64_t encoded_len = 0;  // of the stored chunk object
  std::uint64_t decoded_len = 0;  // after decompression
  std::uint32_t checksum = 0;     // CRC-32 of the stored chunk object

  friend bool operator==(const StreamingColumnChunkV08&, const StreamingColumnChunkV08&) = default;
};

// One row group: 48 bytes, then its chunk entries (one per schema column,
// in any order). The byte totals let a reader reserve its memory before
// any chunk is fetched.
struct StreamingRowGroupV08 {
  std::uint64_t row_start = 0;
  std::uint64_t row_count = 0;
  std::uint64_t encoded_bytes = 0;
  std::uint64_t decoded_bytes = 0;
  std::uint64_t arrow_upper_bound_bytes = 0;
  std::vector<StreamingColumnChunkV08> chunks;

  friend bool operator==(const StreamingRowGroupV08&, const StreamingRowGroupV08&) = default;
};

struct StreamingSegmentDirectoryV08 {
  std::vector<StreamingRowGroupV08> row_groups;  // in row order

  friend bool operator==(const StreamingSegmentDirectoryV08&, const StreamingSegmentDirectoryV08&) = default;
};

// A decoded metadata object: its value and the CRC-32 stored after it.
template <class T>
struct ChecksummedMetadataV08 {
  T value;
  std::uint32_t checksum = 0;
};

// Succeeds when an object of `length` bytes is within `limit`; otherwise
// "V08 {name} exceeds metadata limit".
ColumnarResult<void> ensure_metadata_limit(std::string_view name, std::uint64_t length, std::uint64_t limit);

// Decodes the whole of `object` as the record of T and its CRC-32. A
// malformed object (short, or with bytes left over) fails with
// "invalid V08 {name}: {reader's message}"; a stored CRC-32 that differs
// from the record's is ChecksumMismatch. Defined for
// StreamingSegmentHeaderV08, Schema and StreamingSegmentDirectoryV08.
template <class T>
ColumnarResult<ChecksummedMetadataV08<T>> decode_metadata(std::string_view name, std::string_view object);

}  // namespace quivel_core::columnar::segment_v08
