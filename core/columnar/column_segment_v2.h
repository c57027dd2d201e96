#pragma once

// ColumnSegmentV2: one bulk load's segment as the columnar table stores
// it under its segment key: the header (with the full compression
// setting), the metadata, the segment bytes and the rows' row ids (empty
// when the table assigns none). The record form rejects trailing bytes and
// checks neither magic nor version: the segment bytes inside are checked
// when a reader opens them.

#include <absl/functional/function_ref.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/segment_v2_header.h"
#include "core/columnar/segment_v2_meta.h"

namespace quivel_core::columnar {

struct ColumnSegmentV2 {
  SegmentHeader header;
  SegmentMetaV2 meta;
  std::string data;
  std::vector<std::uint64_t> row_ids;

  std::string encode_record() const;
  // The same bytes, made in the buffer of the segment bytes, which is
  // given up for it: where its spare room takes the header and the row
  // ids, the bytes are moved within it rather than copied, so that the
  // segment of a whole load is not held twice.
  static std::string into_record(ColumnSegmentV2&& segment);
  static RecordResult<ColumnSegmentV2> decode_record(std::string_view bytes);

  friend bool operator==(const ColumnSegmentV2&, const ColumnSegmentV2&) = default;
};

// A stored segment record read in place: the segment bytes and the row
// ids stay in the record's buffer, which must outlive the view. A scan
// that reads a few row groups of a large segment copies and decodes no
// more than it reads.
struct ColumnSegmentV2View {
  SegmentHeader header;
  SegmentMetaV2 meta;
  std::string_view data;
  std::string_view row_id_bytes;  // 8 little-endian bytes per row id

  std::size_t row_id_count() const { return row_id_bytes.size() / 8; }
  std::uint64_t row_id(std::size_t i) const;

  // Accepts exactly the records ColumnSegmentV2::decode_record accepts.
  static RecordResult<ColumnSegmentV2View> decode(std::string_view record);
};

// Where the parts of a stored segment record lie, for a record too long
// to read whole for the few row groups a reader wants: its header and
// metadata, read from its first bytes, and where its segment bytes and
// its row ids are.
struct SegmentRecordLayout {
  SegmentHeader header;
  SegmentMetaV2 meta;
  std::uint64_t data_offset = 0;
  std::uint64_t data_length = 0;
  std::uint64_t ids_offset = 0;
  std::uint64_t id_count = 0;

  // The layout of a record of `size` bytes that `read(offset, length)`
  // reads stretches of: from as few of its first bytes as the metadata
  // takes, and the 8 bytes after its segment. None where
  // ColumnSegmentV2View::decode would refuse the record, which then says
  // why.
  static std::optional<SegmentRecordLayout> locate(
      std::uint64_t size, absl::FunctionRef<std::string(std::uint64_t offset, std::uint64_t length)> read);
};

}  // namespace quivel_core::columnar
