#pragma once

// The Python classes StringNamespace, DatetimeNamespace and ListNamespace
// (submodule `types`): the engine's string, date-time and list functions
// applied to one column of a frame, each call evaluating the whole frame
// eagerly into a new DataFrame. They hold a copy of the frame (sharing its
// arrays), the column name and the frame's control; nothing in them changes.

#include <Python.h>

#include <cstdint>
#include <string>

#include "py/dataframe/frame.h"

namespace quivel_py::dataframe {

enum class NamespaceKind : std::uint8_t { String, Datetime, List };

PyTypeObject* string_namespace_type();
PyTypeObject* datetime_namespace_type();
PyTypeObject* list_namespace_type();

// A new namespace of `kind` over a copy of `frame` and column `column`,
// not checked against the frame here.
PyObject* new_namespace(NamespaceKind kind, const PyDataFrame& frame, std::string column);

}  // namespace quivel_py::dataframe
