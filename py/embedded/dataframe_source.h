#pragma once

// A DataFrame stream as the source of an asynchronous stream: it reads,
// closes and cancels through the stream's inner record, exactly as the
// stream's own Python members do, so both see the same terminal state and
// batch count. It runs on the bridge's worker (or, without one, on the
// consumer's thread) with the interpreter lock released, and so checks the
// database with the non-raising check and makes no Python object: each
// batch leaves as a plain payload carrying the stream's control.

#include <optional>

#include "embedded/native_async_source.h"
#include "py/dataframe/stream.h"

namespace quivel_py {

class NativeAsyncDataFrameSource final : public quivel_embedded::NativeAsyncSource {
 public:
  explicit NativeAsyncDataFrameSource(dataframe::PyDataFrameStream stream) : stream_(std::move(stream)) {}

  quivel_embedded::StreamResult<std::optional<quivel_embedded::NativeAsyncPayload>> next() override;
  quivel_embedded::StreamResult<void> cancel() override { return stream_.inner->cancel(); }
  quivel_embedded::StreamResult<void> close() override { return stream_.inner->close(); }

  const dataframe::PyDataFrameStream& stream() const { return stream_; }

 private:
  dataframe::PyDataFrameStream stream_;
};

}  // namespace quivel_py
