/*
 * Turns a failure class into its enumerator's spelling, returning views of string literals that
 * stay valid for the whole run.
 */
#include "dataframe/stream_failure_class.h"

#include "core/internal_fault.h"

namespace quivel_dataframe {

std::string_view class_name(StreamFailureClass failure_class) {
  switch (failure_class) {
    case StreamFailureClass::Unsupported: return "Unsupported";
    case StreamFailureClass::ResourceLimit: return "ResourceLimit";
    case StreamFailureClass::Source: return "Source";
    case StreamFailureClass::Decode: return "Decode";
    case StreamFailureClass::Schema: return "Schema";
    case StreamFailureClass::Cancelled: return "Cancelled";
    case StreamFailureClass::Closed: return "Closed";
    case StreamFailureClass::Internal: return "Internal";
  }
  // Reached only by a value that names no enumerator, such as one cast from an unlisted integer;
  // every listed case returns above.
  quivel_core::internal_fault("stream failure class out of range");
}

}  // namespace quivel_dataframe
