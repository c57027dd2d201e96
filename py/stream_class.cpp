/*
 * Builds a Python iterator class for a stream from the functions a caller supplies, adding the
 * shared `__enter__` and self-iteration. Each call makes a new class, so a caller that wants one
 * class must keep the result.
 */
#include "py/stream_class.h"

#include "py/error.h"

namespace quivel_py {

namespace {

// Returns the stream itself, so `with` binds the same object that `__exit__` later receives.
PyObject* stream_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

}  // namespace

PyTypeObject* make_stream_class(const char* name, const char* doc, int basic_size, const StreamClassParts& parts) {
  // Python keeps pointing at the tables for the life of the class, which
  // lives as long as the process.
  auto* methods = new PyMethodDef[]{
      {"close", parts.close, METH_NOARGS, "close($self)\n--\n\n"},
      {"cancel", parts.cancel, METH_NOARGS, "cancel($self)\n--\n\n"},
      {"__enter__", &stream_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
      {"__exit__", parts.exit, METH_VARARGS, "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
      {nullptr, nullptr, 0, nullptr},
  };
  auto* getset = new PyGetSetDef[]{
      {"status", parts.status, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  // The slots and the spec are read only during PyType_FromSpec, so unlike the two tables they may
  // live on the stack.
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(parts.dealloc)},
      {Py_tp_iter, reinterpret_cast<void*>(&PyObject_SelfIter)},
      {Py_tp_iternext, reinterpret_cast<void*>(parts.next)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {0, nullptr},
  };
  // Without the base-type flag Python code cannot subclass the class either.
  PyType_Spec shape = {name, basic_size, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return reinterpret_cast<PyTypeObject*>(error::checked(PyType_FromSpec(&shape)).release().ptr());
}

}  // namespace quivel_py
