#pragma once

// Method tables take every calling convention's function through one
// pointer type; CPython calls it back with the signature its flags name.

#include <Python.h>

namespace quivel_py {

template <class F>
PyCFunction cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(f));
}

}  // namespace quivel_py
