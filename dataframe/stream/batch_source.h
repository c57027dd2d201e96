#pragma once

// What every batch source of the streaming road implements: the plan
// source, the file scans and the columnar segment source. A source is owned
// by one holder, which pulls until end of data and closes it once; a
// source destroyed unclosed gives up what it holds without reporting.

#include <memory>
#include <optional>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/stream/resource_budget.h"

namespace quivel_dataframe {

// One batch on its way through a pipeline together with what it costs. By
// the time a source hands it out, the reservation charges the batch's
// bytes and one in-flight batch; dropping the batch gives that back.
struct StreamBatch {
  std::shared_ptr<arrow::RecordBatch> batch;
  ResourceReservation reservation;
};

class BatchSource {
 public:
  virtual ~BatchSource() = default;

  // The schema of every batch the source will emit, known once it is open.
  virtual std::shared_ptr<arrow::Schema> schema() const = 0;
  // The next batch, or nothing at end of data.
  virtual Result<std::optional<StreamBatch>> next_batch() = 0;
  // Gives up the source's inputs (files, cursors, child sources).
  virtual Result<void> close() = 0;
};

}  // namespace quivel_dataframe
