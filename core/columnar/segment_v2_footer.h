#pragma once

// The footer of a version-2 segment: where every chunk lies. One table
// entry per row group (its rows, its data range and one chunk offset per
// column) and one descriptor per schema column. Each chunk offset records
// the chunk's own encoding: the writer picks an encoding per chunk, so one
// column's chunks in different row groups may differ, and a reader of the
// segment bytes alone must decode each with its own. The descriptor's
// encoding is that of the column's chunk in the last row group.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/encoding_v2.h"
#include "core/columnar/logical_type.h"
#include "core/storage/compression.h"

namespace quivel_core::columnar {

struct ColumnChunkOffset {
  std::uint16_t column_index = 0;
  std::uint64_t offset = 0;  // from the row group's data_offset
  std::uint64_t length = 0;  // stored bytes
  std::uint64_t uncompressed_length = 0;
  std::optional<std::uint32_t> checksum;  // present exactly at ChecksumScope::Chunk
  EncodingV2 encoding = EncodingV2::Plain;

  friend bool operator==(const ColumnChunkOffset&, const ColumnChunkOffset&) = default;
};

struct RowGroupTableEntry {
  std::uint64_t row_start = 0;
  std::uint64_t row_count = 0;
  std::uint64_t data_offset = 0;  // segment offset of the first chunk
  std::uint64_t data_length = 0;
  std::vector<ColumnChunkOffset> chunks;  // schema order
  std::optional<std::uint32_t> checksum;  // of the data range; the writer leaves it absent

  friend bool operator==(const RowGroupTableEntry&, const RowGroupTableEntry&) = default;
};

// Starts with everything zero or absent but the writer's compression, and
// stays so in a segment without row groups.
struct ColumnDescriptor {
  std::uint16_t column_index = 0;
  LogicalType logical_type;
  EncodingV2 encoding = EncodingV2::Plain;
  CompressionV2 compression;
  bool nullable = false;
  std::optional<std::uint32_t> fixed_len;
  std::optional<std::uint64_t> dictionary_offset;  // of the last Dictionary chunk
  std::uint64_t data_offset = 0;                   // of the chunk in row group 0
  std::uint64_t total_length = 0;

  friend bool operator==(const ColumnDescriptor&, const ColumnDescriptor&) = default;
};

struct SegmentFooter {
  std::vector<RowGroupTableEntry> row_groups;
  std::vector<ColumnDescriptor> columns;

  void write_to(BinaryWriter& out) const;
  // Bytes after the footer are left to the caller.
  static RecordResult<SegmentFooter> read_from(BinaryReader& in);

  friend bool operator==(const SegmentFooter&, const SegmentFooter&) = default;
};

}  // namespace quivel_core::columnar
