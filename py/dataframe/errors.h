#pragma once

// How DataFrame engine failures reach Python. An eager call raises the
// error as QuivelError with the engine's text and the general code; a
// stream's terminal state keeps the text and takes a stream code, so that
// callers tell a closed, cancelled or over-limit stream from a failed one.

#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "dataframe/error.h"

namespace quivel_py::dataframe {

// QuivelError with the error's display text and code "QUIVEL-PY999".
nanobind::python_error dataframe_err(quivel_dataframe::DataFrameError e);

struct DataFrameFailure {
  std::string message;
  std::string_view code;  // a static text
};
// The message and stream code of a stream's terminal failure.
DataFrameFailure dataframe_failure(const quivel_dataframe::DataFrameError& e);

// The error of a stream that failed to open: QuivelError with the message
// and code of dataframe_failure, except that a plan the engine will not
// stream takes the code "unsupported_streaming_scan".
nanobind::python_error streaming_dataframe_err(const quivel_dataframe::DataFrameError& e);

// NotImplementedError "Quivel does not yet implement Polars option {}"
// (no code): an option that a signature accepts but nothing implements.
[[noreturn]] void unimplemented_option(std::string_view option);

}  // namespace quivel_py::dataframe
