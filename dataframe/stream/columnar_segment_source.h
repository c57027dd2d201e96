#pragma once

// The batch source over a columnar segment cursor. Before each batch it
// reserves what the cursor declared (decoded bytes and Arrow bytes, with
// one in-flight batch), so a batch that would not fit the budget is
// refused before any of its data is fetched, and it checks the delivered
// batch against the declared Arrow bound. The whole reservation travels
// with the batch. The cursor's metadata stays charged until close.

#include <memory>
#include <optional>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/stream/batch_source.h"
#include "dataframe/stream/columnar_segment_provider.h"
#include "dataframe/stream/resource_budget.h"
#include "dataframe/stream/stream_options.h"

namespace quivel_dataframe {

class ColumnarSegmentBatchSource final : public BatchSource {
 public:
  // `metadata_reservation` is the opener's stage "source" charge of the
  // cursor's metadata footprint, if it kept one.
  ColumnarSegmentBatchSource(StreamOptions stream_options, ResourceBudget budget,
                             std::unique_ptr<ColumnarSegmentCursor> cursor,
                             std::optional<ResourceReservation> metadata_reservation);

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  Result<std::optional<StreamBatch>> next_batch() override;
  // Closes the cursor, then gives the metadata charge back, then answers
  // with the cursor's result. A second close gives nothing back.
  Result<void> close() override;

 private:
  StreamOptions stream_options_;
  ResourceBudget budget_;
  std::unique_ptr<ColumnarSegmentCursor> cursor_;
  std::shared_ptr<arrow::Schema> schema_;
  std::optional<ResourceReservation> metadata_reservation_;
};

}  // namespace quivel_dataframe
