#pragma once

// SegmentWriterV2: builds one version-2 segment in memory from buffered
// record batches. Each batch is cut into row groups of at most
// `row_group_size` rows (a row group never holds rows of two batches);
// each chunk gets the encoding its own values suit, is optionally
// compressed, and a row group whose stored bytes exceed
// `max_row_group_bytes` (0: no limit) is halved until it fits. The writer
// holds every batch and the whole segment until finish returns.

#include <cstdint>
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

  // Buffers the batch unchecked; finish checks the batches.
  void write_batch(segment_v2::RecordBatch batch) { batches_.push_back(std::move(batch)); }

  // The segment of every buffered batch, its row ids empty. The schema is
  // the first batch's; a batch with another number of columns is "schema
  // mismatch". The batches are gone afterwards, whatever the outcome.
  ColumnarResult<ColumnSegmentV2> finish() &&;

 private:
  std::vector<segment_v2::RecordBatch> batches_;
  CompressionV2 compression_;
  std::uint64_t row_group_size_;
  std::uint64_t max_row_group_bytes_;
  ChecksumScope checksum_scope_;
};

}  // namespace quivel_core::columnar
