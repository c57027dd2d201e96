#pragma once

// Python values to the Arrow columns of an engine frame, and Arrow column
// arrays back to Python values. A frame built from Python holds only Utf8,
// Int64, microsecond Timestamp and List<Utf8> columns; reading back takes
// those and a few more integer and string types, whatever made the frame.
// Everything here runs with the interpreter lock held and calls back into
// Python (iteration, integer conversion, list building).

#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <arrow/type_fwd.h>
#include <nanobind/nanobind.h>

#include "dataframe/dataframe.h"

namespace quivel_py::dataframe {

// The frame of a dict of columns, each column's kind from `schema` (a dict
// or null) or inferred from its first non-None value. Python's own errors
// are raised as they are; the engine's through dataframe_err.
quivel_dataframe::DataFrame dataframe_from_py(PyObject* data, PyObject* schema);

// Signed 64-bit integers with their validity (None gives an invalid slot),
// in the order of the values.
struct I64Values {
  std::vector<std::int64_t> values;
  std::vector<std::uint8_t> valid;
};
I64Values py_i64_values(PyObject* values);

// A new list of the array's values, one Python object per cell; None for a
// null cell.
nanobind::object array_to_py_list(const std::shared_ptr<arrow::Array>& array);
// The same for an array that must be Utf8.
nanobind::object utf8_array_to_py(const std::shared_ptr<arrow::Array>& array);

}  // namespace quivel_py::dataframe
