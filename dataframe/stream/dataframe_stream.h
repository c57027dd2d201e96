#pragma once

// The one way bounded streaming results leave the engine: a stream owns an
// opened batch source and hands out its batches one at a time, each as a
// frame of one batch. Once ended it keeps reporting the same ending, and a
// failed stream reports only a stable code and class, never the wording of
// the error behind it, so callers can branch on the code.
//
// A handed-out frame is no longer charged to the budget: its charge is
// given back before the frame is returned, so the budget bounds only what
// is inside the pipeline. The stream is used by one caller at a time but
// may move between threads; its ending is shared with whoever watches it.

#include <cstdint>
#include <memory>
#include <optional>

#include <arrow/type_fwd.h>

#include "dataframe/dataframe.h"
#include "dataframe/error.h"
#include "dataframe/stream/batch_source.h"
#include "dataframe/stream/resource_budget.h"
#include "dataframe/stream/stream_terminal_state.h"

namespace quivel_dataframe {

class DataFrameStream {
 public:
  // Reads the source's schema once; the stream starts open.
  static DataFrameStream from_opened_source(std::unique_ptr<BatchSource> source, ResourceBudget budget);

  DataFrameStream(DataFrameStream&&) noexcept = default;
  DataFrameStream& operator=(DataFrameStream&&) = delete;
  DataFrameStream(const DataFrameStream&) = delete;
  DataFrameStream& operator=(const DataFrameStream&) = delete;
  // Closes a still open stream; an error of that close is not reported.
  ~DataFrameStream();

  // The next one-batch frame, or nothing once the source is exhausted.
  Result<std::optional<DataFrame>> next_batch();
  // Succeeds on an exhausted or closed stream; a cancelled or failed one
  // answers with its ending.
  Result<void> close();
  // Succeeds on an exhausted or cancelled stream; a closed or failed one
  // answers with its ending.
  Result<void> cancel();

  // Ends the stream as failed by `error`'s stable code and class, closing
  // the source quietly, and returns what the caller must report: that
  // failure, or the closed or cancelled error if another ending won.
  // `error`'s own message is dropped.
  DataFrameError fail(DataFrameError error);

  // Takes the source out and closes it; without one it succeeds.
  Result<void> close_source();

  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }
  StreamTerminalState::State status() const { return terminal_->status(); }
  const std::shared_ptr<StreamTerminalState>& terminal() const { return terminal_; }
  std::uint64_t resource_limit_bytes() const { return budget_.byte_limit(); }
  ResourceUsage resource_usage() const { return budget_.usage(); }

 private:
  DataFrameStream(std::unique_ptr<BatchSource> source, ResourceBudget budget);

  Result<std::optional<DataFrame>> pull();
  // Close or cancel: `ending` is Closed or Cancelled.
  Result<void> end_as(const StreamTerminalState::State& ending);

  std::shared_ptr<arrow::Schema> schema_;
  std::shared_ptr<StreamTerminalState> terminal_;
  ResourceBudget budget_;
  std::unique_ptr<BatchSource> source_;
};

// The stable code and class a stream records for an error of this kind.
StreamTerminalState::Failed stream_failure_of(const DataFrameError& error);

}  // namespace quivel_dataframe
