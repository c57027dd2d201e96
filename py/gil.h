#pragma once

// The one way the binding calls into the engine: with the interpreter lock
// released, so that other Python threads run while a statement executes, a
// store flushes or a database opens. The call must touch no Python object;
// its result (errors included) is turned into Python objects only after the
// lock is taken back. The lock is taken back also when the call throws.
//
// A method keeps its borrow of the object across the call, so a conflicting
// call from another thread is refused ("Already borrowed") instead of
// meeting the object half-way through.

#include <Python.h>

#include <utility>

namespace quivel_py {

template <class F>
decltype(auto) without_gil(F&& call) {
  struct Restore {
    PyThreadState* state;
    ~Restore() { PyEval_RestoreThread(state); }
  } restore{PyEval_SaveThread()};
  return std::forward<F>(call)();
}

}  // namespace quivel_py
