#pragma once

// The DataFrame engine's bounded streams over one stored streaming
// (version-8) segment. The provider checks the segment's layout and loads
// its metadata within the caller's byte limit; the cursor then hands out
// one row group per batch, each announced with its memory bounds before
// any of its chunks is fetched, and holds no column data between calls.
// Errors of the columnar layer reach the engine through map_v08_error, so
// a segment that cannot stream is told apart by a stable reason.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "core/columnar/error.h"
#include "core/columnar/kvs_bridge.h"
#include "core/columnar/segment_v08_access.h"
#include "dataframe/error.h"
#include "dataframe/stream/columnar_segment_provider.h"
#include "embedded/columnar_arrow.h"

namespace quivel_embedded::columnar_api {

// "columnar_segment_scan" with a stable reason for the two ways a segment
// is not there to stream (another layout, nothing stored); the columnar
// message under SchemaMismatch for every other failure.
quivel_dataframe::DataFrameError map_v08_error(const quivel_core::columnar::ColumnarError& error);

class EmbeddedV08SegmentCursor final : public quivel_dataframe::ColumnarSegmentCursor {
 public:
  // Streams every column of `access`'s segment in schema order, from row
  // group 0, under `schema` (arrow_schema_of the segment's schema).
  EmbeddedV08SegmentCursor(quivel_core::columnar::segment_v08::ChunkedSegmentAccessV08 access,
                           std::shared_ptr<arrow::Schema> schema);

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  // Per-column and per-chunk allowances over the loaded metadata,
  // saturating.
  std::uint64_t metadata_footprint_upper_bound() const override;
  // The next row group's directory totals; it never moves the cursor.
  quivel_dataframe::Result<std::optional<quivel_dataframe::ColumnarBatchPlan>> next_batch_plan() override;
  // The next row group, one batch of its rows; a failure leaves the
  // cursor on the same row group.
  quivel_dataframe::Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> next_batch() override;
  quivel_dataframe::Result<void> close() override;

  // Tests only: a smaller limit for a Binary column's bytes, so the refusal
  // of an oversized column can be met without gigabytes of data.
  void set_binary_byte_limit(std::uint64_t limit) { binary_byte_limit_ = limit; }

 private:
  std::size_t row_group_count() const { return access_.layout().row_groups.size(); }

  quivel_core::columnar::segment_v08::ChunkedSegmentAccessV08 access_;
  std::vector<std::size_t> projection_;
  std::shared_ptr<arrow::Schema> schema_;
  std::uint64_t next_row_group_ = 0;
  bool closed_ = false;
  std::uint64_t binary_byte_limit_ = kArrowBinaryByteLimit;
};

class EmbeddedV08SegmentProvider final : public quivel_dataframe::ColumnarSegmentProvider {
 public:
  EmbeddedV08SegmentProvider(quivel_core::columnar::kvs_bridge::ColumnarKvsBridge bridge, std::uint64_t segment_id,
                             std::uint32_t table_id)
      : bridge_(std::move(bridge)), segment_id_(segment_id), table_id_(table_id) {}

  std::string_view source_name() const override { return "columnar_segment"; }
  std::vector<quivel_dataframe::StreamingGuarantee> source_limits() const override;
  // Refuses any segment without the chunked layout before reading its
  // metadata, then loads and checks that metadata within the limit.
  quivel_dataframe::Result<std::unique_ptr<quivel_dataframe::ColumnarSegmentCursor>> open(
      std::uint64_t metadata_limit_bytes) const override;

 private:
  quivel_core::columnar::kvs_bridge::ColumnarKvsBridge bridge_;
  std::uint64_t segment_id_;
  std::uint32_t table_id_;
};

}  // namespace quivel_embedded::columnar_api
