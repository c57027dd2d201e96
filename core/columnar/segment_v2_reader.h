#pragma once

// SegmentReaderV2: a version-2 segment opened over a source. Opening reads
// and checks the trailer, the footer (its CRC-32 before it is decoded), the
// header and the schema once; each row-group read then fetches just the
// chunks of the columns asked for. A reader changes nothing after it is
// opened, so one reader serves any number of reads, and a failed read
// leaves it usable for other row groups and columns.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/columnar/error.h"
#include "core/columnar/packed_binary.h"
#include "core/columnar/segment_v2_footer.h"
#include "core/columnar/segment_v2_header.h"
#include "core/columnar/segment_v2_record_batch.h"
#include "core/columnar/segment_v2_schema.h"
#include "core/columnar/segment_v2_source.h"

namespace quivel_core::columnar {

class SegmentReaderV2 {
 public:
  // Takes the source; it goes with the reader, or at once when opening fails.
  static ColumnarResult<SegmentReaderV2> open(std::unique_ptr<SegmentSource> source);

  // The listed columns of one row group, in the order listed; an index may
  // repeat. The batch has no row ids.
  ColumnarResult<segment_v2::RecordBatch> read_row_group_by_index(std::span<const std::size_t> columns,
                                                                  std::size_t row_group) const;
  // One Binary column of one row group, packed, with the checks of a
  // row-group read; a column of another type fails.
  ColumnarResult<PackedBinaryChunk> read_packed_binary(std::size_t column, std::size_t row_group) const;

  const Schema& schema() const { return parsed_->schema; }
  const SegmentFooter& footer() const { return parsed_->footer; }
  // As the segment's first bytes hold it: a zstd level of 3, since they keep none.
  const SegmentHeader& header() const { return parsed_->header; }

  // What open read of the segment, shared by every reader of its bytes.
  struct Parsed {
    Schema schema;
    SegmentFooter footer;
    SegmentHeader header;
  };
  const std::shared_ptr<const Parsed>& parsed() const { return parsed_; }
  // A reader of the segment `parsed` was read of, through `source`, which
  // must hold the same bytes: a segment read again needs no second parse.
  static SegmentReaderV2 over(std::shared_ptr<const Parsed> parsed, std::unique_ptr<SegmentSource> source) {
    return SegmentReaderV2(std::move(parsed), std::move(source));
  }

 private:
  // A chunk as it is decoded: its encoded bytes, in the source or in
  // `copied` or `raw`, which the caller keeps while it reads them.
  struct Fetched {
    EncodingV2 encoding;
    const ColumnDescriptor* descriptor;
    std::string_view view;
  };
  // Fetches, checks and unpacks column `c`'s chunk in `row_group`; the
  // row group's own checksum is checked once, where `group_checked` is
  // still false.
  ColumnarResult<Fetched> fetch_chunk(std::size_t c, std::size_t row_group, bool& group_checked, std::string& copied,
                                      std::string& raw) const;

  SegmentReaderV2(std::shared_ptr<const Parsed> parsed, std::unique_ptr<SegmentSource> source)
      : parsed_(std::move(parsed)), source_(std::move(source)) {}

  std::shared_ptr<const Parsed> parsed_;
  std::unique_ptr<SegmentSource> source_;
};

}  // namespace quivel_core::columnar
