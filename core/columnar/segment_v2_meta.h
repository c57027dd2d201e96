#pragma once

// SegmentMetaV2: what a version-2 segment holds, told without its bytes:
// the schema, the row counts and sizes, and per row group every chunk's
// encoding, compression, place, lengths and null count. The writer returns
// it with the segment, and the loader stores it both inside the segment
// record and alone under the segment's statistics key.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/encoding_v2.h"
#include "core/columnar/segment_v2_schema.h"
#include "core/storage/compression.h"

namespace quivel_core::columnar {

struct ColumnSegmentV2;

struct ColumnChunkMeta {
  std::uint16_t column_index = 0;
  EncodingV2 encoding = EncodingV2::Plain;
  CompressionV2 compression;
  std::uint64_t offset = 0;  // in the segment
  std::uint64_t length = 0;  // stored bytes
  std::uint64_t uncompressed_length = 0;
  std::uint64_t null_count = 0;
  std::optional<std::uint64_t> dictionary_offset;  // the offset, for a Dictionary chunk

  friend bool operator==(const ColumnChunkMeta&, const ColumnChunkMeta&) = default;
};

struct RowGroupMeta {
  std::uint64_t row_start = 0;
  std::uint64_t row_count = 0;
  std::uint64_t data_length = 0;
  std::vector<ColumnChunkMeta> chunks;  // schema order
  std::optional<std::uint32_t> checksum;

  friend bool operator==(const RowGroupMeta&, const RowGroupMeta&) = default;
};

struct SegmentMetaV2 {
  std::uint16_t version = 2;
  Schema schema;
  std::uint64_t row_count = 0;
  std::uint64_t reserved = 0;
  std::uint64_t uncompressed_size = 0;  // encoded bytes of every chunk before compression
  std::uint64_t segment_size = 0;       // the whole segment, trailer included
  std::vector<RowGroupMeta> row_groups;

  // The fields in the binary record layout, as both stored records hold them.
  void serialize(BinaryWriter& out) const;
  // At least the bytes serialize writes, so a record is built in one buffer.
  std::size_t serialized_size_bound() const;
  // Bytes after the metadata are left to the caller.
  static RecordResult<SegmentMetaV2> deserialize(BinaryReader& in);
  // The value stored under the segment's statistics key: its metadata alone.
  static std::string encode_record(const ColumnSegmentV2& segment);

  friend bool operator==(const SegmentMetaV2&, const SegmentMetaV2&) = default;
};

}  // namespace quivel_core::columnar
