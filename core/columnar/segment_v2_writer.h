#pragma once

// SegmentWriterV2: builds one version-2 segment in memory from record
// batches. Each batch is cut into row groups of at most `row_group_size`
// rows (a row group never holds rows of two batches); each chunk gets the
// encoding its own values suit, is optionally compressed, and a row group
// whose stored bytes exceed `max_row_group_bytes` (0: no limit) is halved
// until it fits. A batch is encoded as it arrives, so that the writer
// holds the segment's stored bytes rather than every batch's decoded
// values, several times as many (a text a string object); what finish
// returns, segment and errors alike, is what encoding every batch at the
// end would give.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/columnar/column_segment_v2.h"
#include "core/columnar/error.h"
#include "core/columnar/segment_v2_header.h"
#include "core/columnar/segment_v2_record_batch.h"
#include "core/storage/compression.h"

namespace quivel_core::columnar {

class SegmentWriterV2 {
 public:
  // `row_group_size` is at least 1.
  SegmentWriterV2(CompressionV2 compression, std::uint64_t row_group_size, std::uint64_t max_row_group_bytes,
                  ChecksumScope checksum_scope);
  ~SegmentWriterV2();
  SegmentWriterV2(SegmentWriterV2&&) noexcept;
  SegmentWriterV2& operator=(SegmentWriterV2&&) noexcept;

  // Takes the batch; whatever is wrong with it is finish's to report.
  void write_batch(segment_v2::RecordBatch batch);
  // Takes the batches as write_batch would one after another, encoding
  // them on the workers at once.
  void write_batches(std::vector<segment_v2::RecordBatch> batches);

  // The segment of every batch written, its row ids empty. The schema is
  // the first batch's; a batch with another number of columns is "schema
  // mismatch", reported before any failure to encode a batch.
  ColumnarResult<ColumnSegmentV2> finish() &&;

  struct Assembly;

 private:
  // The header of the segment of `row_count` rows.
  SegmentHeader header(std::uint64_t row_count) const;
  struct EncodedGroup;
  // The batch's row groups as the segment stores them; reads the
  // assembly alone, so that batches are encoded on several threads.
  ColumnarResult<std::vector<EncodedGroup>> encode(segment_v2::RecordBatch& batch) const;

  std::unique_ptr<Assembly> assembly_;  // made at the first batch
  std::size_t batches_ = 0;
  bool mismatch_ = false;
  // The first failure met on the way, which stops the encoding.
  std::optional<ColumnarError> failure_;
  CompressionV2 compression_;
  std::uint64_t row_group_size_;
  std::uint64_t max_row_group_bytes_;
  ChecksumScope checksum_scope_;
};

}  // namespace quivel_core::columnar
