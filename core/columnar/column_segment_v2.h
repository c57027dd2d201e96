#pragma once

// ColumnSegmentV2: one bulk load's segment as the columnar table stores
// it under its segment key: the header (with the full compression
// setting), the metadata, the segment bytes and the rows' row ids (empty
// when the table assigns none). The record form rejects trailing bytes and
// checks neither magic nor version: the segment bytes inside are checked
// when a reader opens them.

#include <cstdint>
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
  static RecordResult<ColumnSegmentV2> decode_record(std::string_view bytes);

  friend bool operator==(const ColumnSegmentV2&, const ColumnSegmentV2&) = default;
};

}  // namespace quivel_core::columnar
