#pragma once

// The Python classes DataFrame and Series (submodule `types`): an eager,
// immutable frame of the DataFrame engine and one named column of it. Each
// holds the control of the database it came from, so that it stops working
// when that database closes; a frame built from Python values holds a
// control of its own that nothing closes.

#include <Python.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "dataframe/dataframe.h"
#include "dataframe/series.h"
#include "py/embedded/thread_mode.h"

namespace quivel_py::dataframe {

struct PyDataFrame {
  quivel_dataframe::DataFrame frame;
  std::shared_ptr<DatabaseControl> control;
};

struct PySeries {
  quivel_dataframe::Series series;
  std::shared_ptr<DatabaseControl> control;
};

PyTypeObject* dataframe_type();
PyTypeObject* series_type();

// A control that is open, bound to no thread and never closed.
std::shared_ptr<DatabaseControl> own_control();

// A new DataFrame holding `frame` and `control`, or a control of its own.
PyObject* new_dataframe(quivel_dataframe::DataFrame frame, std::shared_ptr<DatabaseControl> control);
PyObject* new_dataframe(quivel_dataframe::DataFrame frame);

// The value of a DataFrame object; null for any other object.
const PyDataFrame* dataframe_of(PyObject* object);

// Copies of the frames of `count` DataFrame objects in order, each control
// checked first; the first failing check is raised.
std::vector<quivel_dataframe::DataFrame> concat_input_frames(PyObject* const* objects, std::size_t count);

// The values of every chunk of a column, in row order, as one new list.
PyObject* series_to_py_list(const quivel_dataframe::Series& series);

}  // namespace quivel_py::dataframe
