/*
 * Maps engine errors to Python exceptions and to the short codes that tell stream failures apart.
 * An eager error passes on only its message, while a stream error also gets a code chosen from the
 * error's variant.
 */
#include "py/dataframe/errors.h"

#include <fmt/format.h>

#include "py/error.h"

namespace quivel_py::dataframe {

namespace {

using E = quivel_dataframe::DataFrameError;

// A stream failure's stable code, compared whole.
std::string_view failed_stream_code(std::string_view stable) {
  // Literals are returned instead of the argument, whose storage may end with the error; an
  // unknown code becomes stream_failure.
  if (stable == "stream_closed") return "stream_closed";
  if (stable == "stream_cancelled") return "stream_cancelled";
  if (stable == "resource_limit_exceeded") return "stream_resource_limit";
  return "stream_failure";
}

std::string_view failure_code(const E& e) {
  if (e.is<E::ResourceLimit>()) return "stream_resource_limit";
  if (e.is<E::StreamClosed>()) return "stream_closed";
  if (e.is<E::StreamCancelled>()) return "stream_cancelled";
  if (const auto* failed = e.get_if<E::StreamFailed>()) return failed_stream_code(failed->code);
  return "stream_failure";
}

}  // namespace

nanobind::python_error dataframe_err(E e) { return error::to_py_err(e.message()); }

DataFrameFailure dataframe_failure(const E& e) { return {e.message(), failure_code(e)}; }

nanobind::python_error streaming_dataframe_err(const E& e) {
  // These two are tested first, since failure_code would give them the general stream_failure.
  if (e.is<E::StreamingUnsupported>() || e.is<E::RequiresMaterialization>()) {
    return error::stream_error("unsupported_streaming_scan", e.message());
  }
  const DataFrameFailure failure = dataframe_failure(e);
  return error::stream_error(failure.code, failure.message);
}

void unimplemented_option(std::string_view option) {
  const std::string message = fmt::format("Quivel does not yet implement Polars option {}", option);
  PyErr_SetString(PyExc_NotImplementedError, message.c_str());
  error::throw_current();
}

}  // namespace quivel_py::dataframe
