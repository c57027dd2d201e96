#pragma once

// Filling the submodules of _quivel, each in its fixed order of members.
// Every addition that fails throws its Python error, which ends the
// module's execution step.

#include <Python.h>

namespace quivel_py {

void register_database(PyObject* submodule);
void register_transaction(PyObject* submodule);
void register_types(PyObject* submodule);

// Adds `object` as `name`; the module takes its own reference.
void add_object(PyObject* module, const char* name, PyObject* object);
// Adds a class under its short name (the part of its name after the dot).
void add_class(PyObject* module, PyTypeObject* type);
// Adds a module-level function under its own name.
void add_function(PyObject* module, PyMethodDef* def);

}  // namespace quivel_py
