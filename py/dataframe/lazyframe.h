#pragma once

// The Python class LazyFrame (submodule `types`) and the eager module
// function concat: a handle on one logical plan of the DataFrame engine.
// Builders copy the receiver's plan under a new node and read nothing; the
// plan runs only when collected. A frame keeps the control of the frame or
// database it came from, so its plans stop working when that database
// closes; a frame over files has a control of its own.

#include <Python.h>

#include <memory>

#include "dataframe/lazy/logical_plan.h"
#include "py/embedded/thread_mode.h"

namespace quivel_py::dataframe {

struct PyDataFrame;

struct PyLazyFrame {
  quivel_dataframe::LogicalPlan plan;
  std::shared_ptr<DatabaseControl> control;
};

PyTypeObject* lazyframe_type();

// The module function concat, registered by the submodule's start-up.
extern PyMethodDef concat_def;

// A new LazyFrame holding `plan` and `control`.
PyObject* new_lazyframe(quivel_dataframe::LogicalPlan plan, std::shared_ptr<DatabaseControl> control);

// A lazy scan over a copy of the frame, keeping its control; the control
// is checked first.
PyObject* lazyframe_from(const PyDataFrame& frame);

// The value of a LazyFrame object; null for any other object.
const PyLazyFrame* lazyframe_of(PyObject* object);

}  // namespace quivel_py::dataframe
