#pragma once

// The coarse class of a stream's failure. A failed stream reports a stable
// code and this class instead of the underlying message, so callers can
// branch on them; the names are shown as they are spelled here.

#include <cstdint>
#include <string_view>

namespace quivel_dataframe {

enum class StreamFailureClass : std::uint8_t {
  Unsupported,
  ResourceLimit,
  Source,
  Decode,
  Schema,
  Cancelled,
  Closed,
  Internal,
};

// The member's name: "Unsupported", "ResourceLimit", ... "Internal".
std::string_view class_name(StreamFailureClass failure_class);

}  // namespace quivel_dataframe
