/*
 * Decides whether a call may use a database: by its thread, by a CSV copy running on that thread,
 * and by the open, closing or closed state. Ordinary calls raise through ensure_open, while native
 * workers get a code back. A close runs begin_close, then either finish_close or
 * reopen_after_close_failure.
 */
#include "py/embedded/thread_mode.h"

#include <atomic>

#include "py/error.h"

namespace quivel_py {

std::uint64_t current_thread_identity() {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order is enough, as only the distinctness of the numbers matters: the first thread to
  // ask gets 1, the next 2, and each keeps its own in thread-local storage.
  thread_local const std::uint64_t identity = next.fetch_add(1, std::memory_order_relaxed);
  return identity;
}

DatabaseControl::DatabaseControl(ThreadMode mode) : mode_(mode) {
  // Left empty in multi mode, which makes both thread checks pass on any thread.
  if (mode == ThreadMode::Single) creating_thread_ = current_thread_identity();
}

void DatabaseControl::check_thread() const {
  if (creating_thread_ && *creating_thread_ != current_thread_identity()) {
    throw error::stream_error("thread_mode_violation", "database is restricted to its creating thread");
  }
}

namespace {

// The database whose CSV copy this thread runs, when it runs one.
thread_local const DatabaseControl* copying = nullptr;

}  // namespace

CsvCopyScope::CsvCopyScope(const DatabaseControl& control) : previous_(copying) { copying = &control; }

// Puts back the enclosing scope's database, so scopes on one thread must end in reverse order of
// their start.
CsvCopyScope::~CsvCopyScope() { copying = previous_; }

void CsvCopyScope::refuse_reentry(const DatabaseControl& control) {
  if (copying == &control) throw error::to_py_err("database is busy with a CSV copy on this thread");
}

void DatabaseControl::ensure_open() const {
  check_thread();
  CsvCopyScope::refuse_reentry(*this);
  switch (state()) {
    case State::Open:
      return;
    case State::Closing:
      throw error::to_py_err("database is closing");
    case State::Closed:
      throw error::to_py_err("database is closed");
  }
}

std::optional<std::string_view> DatabaseControl::ensure_open_for_native_worker() const {
  if (creating_thread_ && *creating_thread_ != current_thread_identity()) return "thread_mode_violation";
  if (state() != State::Open) return "stream_closed";
  return std::nullopt;
}

bool DatabaseControl::begin_close() {
  check_thread();
  CsvCopyScope::refuse_reentry(*this);
  // Test and change happen under one lock, so of two threads closing at once just one gets true.
  std::lock_guard lock(mutex_);
  switch (state_) {
    case State::Open:
      state_ = State::Closing;
      return true;
    case State::Closing:
      throw error::to_py_err("database close is already in progress");
    case State::Closed:
      return false;
  }
  return false;
}

void DatabaseControl::finish_close() {
  check_thread();
  std::lock_guard lock(mutex_);
  state_ = State::Closed;
}

void DatabaseControl::reopen_after_close_failure() {
  check_thread();
  std::lock_guard lock(mutex_);
  if (state_ == State::Closing) state_ = State::Open;
}

// Acquire order pairs with the stores above: whoever reads Closed also sees what the closing
// thread wrote before it.
DatabaseControl::State DatabaseControl::state() const { return state_.load(std::memory_order_acquire); }

ThreadMode parse_thread_mode(PyObject* argument) {
  if (argument == nullptr || argument == Py_None) return ThreadMode::Multi;
  if (!PyUnicode_Check(argument)) {
    PyErr_Format(PyExc_TypeError, "argument 'thread_mode': '%.200s' object is not a str", Py_TYPE(argument)->tp_name);
    error::throw_current();
  }
  if (PyUnicode_CompareWithASCIIString(argument, "multi") == 0) return ThreadMode::Multi;
  if (PyUnicode_CompareWithASCIIString(argument, "single") == 0) return ThreadMode::Single;
  PyErr_SetString(PyExc_ValueError, "thread_mode must be either 'multi' or 'single'");
  error::throw_current();
}

}  // namespace quivel_py
