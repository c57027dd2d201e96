#pragma once

// NativeAsyncSource: what an asynchronous stream reads, cancels and closes,
// whatever kind of stream it wraps, as one sequence of payloads, an end, or
// an error. Its operations run on the stream's worker thread, or on the
// consumer's thread when there is no worker, never under the stream's own
// locks; they make no Python object, so a payload is a plain value that
// becomes one only when it is delivered.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "dataframe/dataframe.h"
#include "embedded/sql_result_stream.h"
#include "embedded/stream_lease.h"
#include "embedded/stream_options.h"

namespace quivel_embedded {

// One batch of a DataFrame stream as a frame of one batch, with the control
// of the stream it came from: the frame it becomes obeys the same close and
// thread policy as the stream.
struct NativeDataFrameBatch {
  quivel_dataframe::DataFrame frame;
  std::shared_ptr<const StreamControl> control;
};

// One delivered unit: a SQL row or a DataFrame batch.
using NativeAsyncPayload = std::variant<NativeSqlRow, NativeDataFrameBatch>;

class NativeAsyncSource {
 public:
  virtual ~NativeAsyncSource() = default;

  // The next payload, none at the end, or the stream's error.
  virtual StreamResult<std::optional<NativeAsyncPayload>> next() = 0;
  virtual StreamResult<void> cancel() = 0;
  virtual StreamResult<void> close() = 0;

  // The most payloads the worker may read into one run, handed over as one
  // item. One for a source whose read may wait on something outside it: a
  // payload read must not wait in a run for the next one.
  virtual std::size_t max_run() const { return 1; }
  // The error of a stream that its database ended from outside, which goes
  // before the payloads of a run not yet delivered; none otherwise.
  virtual std::optional<NativeStreamError> ended_outside() const { return std::nullopt; }
  // Payloads delivered and done with, on the worker's thread: what a later
  // read may build in instead of allocating. Dropped by default.
  virtual void reuse(std::vector<NativeAsyncPayload> spent) { (void)spent; }
};

// What a payload holds, roughly, in bytes: a run stops growing at a bound.
std::uint64_t payload_bytes(const NativeAsyncPayload& payload);

// A SQL row stream as a source: its own operations, which make the
// database check before every cursor read and answer repeated calls after
// an end from its terminal state.
class NativeAsyncSqlSource final : public NativeAsyncSource {
 public:
  explicit NativeAsyncSqlSource(std::shared_ptr<NativeSqlStream> stream) : stream_(std::move(stream)) {}

  StreamResult<std::optional<NativeAsyncPayload>> next() override;
  StreamResult<void> cancel() override { return stream_->cancel_native(); }
  StreamResult<void> close() override { return stream_->close_native(); }
  // A row is read in microseconds: the worker reads ahead in runs.
  std::size_t max_run() const override;
  std::optional<NativeStreamError> ended_outside() const override;
  void reuse(std::vector<NativeAsyncPayload> spent) override;

 private:
  std::shared_ptr<NativeSqlStream> stream_;
};

}  // namespace quivel_embedded
