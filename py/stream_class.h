#pragma once

// The shape the binding's stream classes share: an iterator that Python
// cannot construct, with close, cancel, the context manager (whose exit
// takes its three arguments) and a read-only status property. Each class
// gives its own functions; the method table and the signatures Python's
// introspection reports are written once here.

#include <Python.h>

namespace quivel_py {

struct StreamClassParts {
  destructor dealloc;
  iternextfunc next;
  PyCFunction close;   // METH_NOARGS
  PyCFunction cancel;  // METH_NOARGS
  PyCFunction exit;    // METH_VARARGS
  getter status;
};

// The class `name` (with its module's name) whose instances are
// `basic_size` bytes; `doc` may be null.
PyTypeObject* make_stream_class(const char* name, const char* doc, int basic_size, const StreamClassParts& parts);

}  // namespace quivel_py
