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
//
// A thread that comes back from the engine while the interpreter exits is
// parked for good instead of taking the lock back: the interpreter would end
// such a thread by unwinding it from inside the lock's wait, through frames
// that may not throw, and the process would abort. Parked, it keeps what its
// frames hold, as the interpreter's own daemon threads do. The exit waits
// for the calls already inside the engine to come back (and park), so that
// none still runs when the process's exit handlers take the libraries down.

#include <Python.h>

#include <utility>

namespace quivel_py {

namespace gil {

// With the lock released: whether this thread may go into the engine, and
// then whether it may take the lock back (and must call taken_back once it
// has); false: it must park, the interpreter has begun to exit.
bool may_go_in();
bool may_take_back();
void taken_back();
[[noreturn]] void park();

// With the lock held, before a thread first goes into the engine: registers
// the exit hook with the interpreter, which shuts the way in and back
// before it begins to finalize. Not at import, which loads no other module.
void ensure_exit_hook();

}  // namespace gil

template <class F>
decltype(auto) without_gil(F&& call) {
  struct Restore {
    PyThreadState* state;
    ~Restore() {
      if (!gil::may_take_back()) gil::park();
      PyEval_RestoreThread(state);
      gil::taken_back();
    }
  };
  gil::ensure_exit_hook();
  Restore restore{PyEval_SaveThread()};
  if (!gil::may_go_in()) gil::park();
  return std::forward<F>(call)();
}

// Inside a call of without_gil: runs `call` with the interpreter lock
// taken back for its span, for engine work that must call into a Python
// object (the reader or writer of a CSV copy). `call` must not throw.
template <class F>
decltype(auto) with_gil_again(F&& call) {
  struct Leave {
    PyGILState_STATE state;
    ~Leave() {
      PyGILState_Release(state);
      if (!gil::may_go_in()) gil::park();
    }
  };
  if (!gil::may_take_back()) gil::park();
  Leave leave{PyGILState_Ensure()};
  gil::taken_back();
  return std::forward<F>(call)();
}

}  // namespace quivel_py
