#include "py/embedded/dataframe_source.h"

#include <string_view>
#include <utility>

namespace quivel_py {

namespace {

namespace code = quivel_embedded::stream_code;

// The message of a refused database check, by its code.
std::string_view refusal_message(std::string_view refused) {
  if (refused == code::kClosed) return "stream is closed";
  if (refused == code::kThreadModeViolation) return "database is restricted to its creating thread";
  return "DataFrame stream control is unavailable";
}

}  // namespace

quivel_embedded::StreamResult<std::optional<quivel_embedded::NativeAsyncPayload>> NativeAsyncDataFrameSource::next() {
  using Payload = std::optional<quivel_embedded::NativeAsyncPayload>;
  // Before the stream's lock: a closed database wins over an open stream.
  if (const auto refused = stream_.control->ensure_open_for_native_worker()) {
    return quivel_embedded::stream_fail(*refused, std::string(refusal_message(*refused)));
  }
  auto batch = stream_.inner->read(stream_.deadline);
  if (!batch) return std::unexpected(std::move(batch).error());
  if (!*batch) return Payload();
  return Payload(std::in_place, quivel_embedded::NativeDataFrameBatch{*std::move(*batch), stream_.control});
}

}  // namespace quivel_py
