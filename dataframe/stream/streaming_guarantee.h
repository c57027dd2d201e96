#pragma once

// An ordering or bound promise that a streaming source makes about the
// batches it delivers (its input order, that an oversized unit is refused
// before it is decoded). Carried to callers; running a plan never reads it.

#include <string_view>

#include "dataframe/stream/streaming_operator_kind.h"

namespace quivel_dataframe {

// `code` and `description` are static texts.
struct StreamingGuarantee {
  std::string_view code;
  std::string_view description;
  StreamingOperatorKind operator_kind;
  friend bool operator==(const StreamingGuarantee&, const StreamingGuarantee&) = default;
};

}  // namespace quivel_dataframe
