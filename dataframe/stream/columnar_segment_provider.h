#pragma once

// How the engine reads columnar segments that the database stores itself.
// The database implements both interfaces; the engine only drives them. A
// cursor declares the memory of each batch before it fetches any of the
// batch's data, so the stream can reserve that memory first and refuse a
// batch that would not fit without reading it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/stream/streaming_guarantee.h"

namespace quivel_dataframe {

// What a cursor declares for its next batch.
struct ColumnarBatchPlan {
  // The most bytes fetching and decoding the batch's stored data may take.
  std::uint64_t decoded_bytes_upper_bound;
  // The most memory the resulting record batch may take, as the sum of its
  // arrays' memory sizes (array_memory_size.h).
  std::uint64_t arrow_bytes_upper_bound;
};

// One opened segment, owned by one holder and called from one thread at a
// time: schema and footprint first, then plan, batch, plan, batch, ...,
// and close last.
class ColumnarSegmentCursor {
 public:
  virtual ~ColumnarSegmentCursor() = default;

  virtual std::shared_ptr<arrow::Schema> schema() const = 0;
  // The most bytes the open cursor keeps for the segment's metadata.
  virtual std::uint64_t metadata_footprint_upper_bound() const = 0;
  // The next batch's bounds, nothing when no batch is left (and after
  // close). It fetches none of the batch's stored data.
  virtual Result<std::optional<ColumnarBatchPlan>> next_batch_plan() = 0;
  // The batch just planned, no larger than its declared Arrow bound. After
  // a plan it must deliver a batch.
  virtual Result<std::optional<std::shared_ptr<arrow::RecordBatch>>> next_batch() = 0;
  virtual Result<void> close() = 0;
};

// Something that opens a segment as a cursor; held shared and used
// read-only.
class ColumnarSegmentProvider {
 public:
  virtual ~ColumnarSegmentProvider() = default;

  // The kind of source, a static text.
  virtual std::string_view source_name() const = 0;
  // The ordering and bound guarantees of the streams this provider feeds.
  virtual std::vector<StreamingGuarantee> source_limits() const = 0;
  // Opens the segment, loading at most `metadata_limit_bytes` of its
  // metadata.
  virtual Result<std::unique_ptr<ColumnarSegmentCursor>> open(std::uint64_t metadata_limit_bytes) const = 0;
};

}  // namespace quivel_dataframe
