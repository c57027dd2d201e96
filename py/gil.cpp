#include "py/gil.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>


namespace quivel_py::gil {

namespace {

// The interpreter sets its finalizing state only after its exit hooks have
// run, and from then on ends any other thread that waits for the lock. The
// hook below shuts the way in and back first and waits for the threads
// already away from the lock, so that once finalizing begins no thread
// waits for the lock and none runs in the engine.
//
// Each thread counts itself away before it looks whether the way is shut,
// and the hook shuts it before it counts: one of the two always sees the
// other, without a lock on the path of every call.
std::atomic<bool> exiting{false};
std::atomic<std::thread::id> finalizer{};  // the thread that ran the hook, which finalizes
std::atomic<std::uint64_t> away{0};

bool shut_for_this_thread() { return exiting.load() && finalizer.load() != std::this_thread::get_id(); }

PyObject* close_the_way(PyObject*, PyObject*) {
  finalizer.store(std::this_thread::get_id());
  exiting.store(true);
  // The threads still away need the lock to come back, or finish in the
  // engine and park; neither takes long.
  Py_BEGIN_ALLOW_THREADS;
  while (away.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Py_END_ALLOW_THREADS;
  Py_RETURN_NONE;
}

PyMethodDef close_the_way_def = {"_close_the_way", close_the_way, METH_NOARGS, nullptr};

}  // namespace

bool may_go_in() {
  away.fetch_add(1);
  if (!shut_for_this_thread()) return true;
  away.fetch_sub(1);
  return false;
}

bool may_take_back() {
  if (!shut_for_this_thread()) return true;
  away.fetch_sub(1);
  return false;
}

void taken_back() { away.fetch_sub(1); }

void park() {
  for (;;) pause();
}

// The lock serializes the callers. A registration that fails is not tried
// again, and fails no call: the error is the hook's, not the caller's.
void ensure_exit_hook() {
  static bool tried = false;
  if (tried) return;
  tried = true;
  PyObject* atexit = PyImport_ImportModule("atexit");
  PyObject* hook = atexit != nullptr ? PyCFunction_New(&close_the_way_def, nullptr) : nullptr;
  PyObject* registered = hook != nullptr ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  if (registered == nullptr) PyErr_Clear();
  Py_XDECREF(registered);
  Py_XDECREF(hook);
  Py_XDECREF(atexit);
}

}  // namespace quivel_py::gil
