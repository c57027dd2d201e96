#pragma once

// The borrow state every binding object carries. A method holds its object
// shared, or exclusively, for its whole run, also while the interpreter
// lock is released; a call that would conflict fails at once with
// RuntimeError instead of waiting, so no Python thread ever blocks on
// another's call. The state changes only under the interpreter lock.

#include <Python.h>

#include <nanobind/nanobind.h>

namespace quivel_py {

class BorrowFlag {
 public:
  class Shared;
  class Exclusive;

 private:
  friend class Shared;
  friend class Exclusive;
  static constexpr int kExclusive = -1;
  int state_ = 0;  // > 0: that many shared borrows
};

// Held for a shared call: refused while an exclusive call runs.
class BorrowFlag::Shared {
 public:
  explicit Shared(BorrowFlag& flag) : flag_(&flag) {
    if (flag.state_ == kExclusive) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      throw nanobind::python_error();
    }
    ++flag.state_;
  }
  ~Shared() { --flag_->state_; }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

 private:
  BorrowFlag* flag_;
};

// Held for an exclusive call: refused while any other call runs.
class BorrowFlag::Exclusive {
 public:
  explicit Exclusive(BorrowFlag& flag) : flag_(&flag) {
    if (flag.state_ != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      throw nanobind::python_error();
    }
    flag.state_ = kExclusive;
  }
  ~Exclusive() { flag_->state_ = 0; }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;

 private:
  BorrowFlag* flag_;
};

}  // namespace quivel_py
