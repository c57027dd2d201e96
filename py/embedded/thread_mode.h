#pragma once

// A database's lifecycle state and thread mode, shared by every object that
// must stop working when the database closes (transactions, streams). Each
// operation passes ensure_open first; close drives the transitions.
//
// Threads are told apart by a number unique for the life of the process,
// never by an operating-system thread id, which is reused: a single-mode
// database whose creating thread has ended refuses every other thread.

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "embedded/stream_lease.h"

namespace quivel_py {

enum class ThreadMode : std::uint8_t { Multi = 0, Single = 1 };

// This thread's process-unique number.
std::uint64_t current_thread_identity();

// Its native check is what stream leases ask before every cursor read.
class DatabaseControl final : public quivel_embedded::StreamControl {
 public:
  enum class State : std::uint8_t { Open = 0, Closing = 1, Closed = 2 };

  // Open, remembering the calling thread in single mode.
  explicit DatabaseControl(ThreadMode mode);

  ThreadMode thread_mode() const { return mode_; }

  // Refuses a thread other than the creating one of a single-mode database
  // ("thread_mode_violation").
  void check_thread() const;
  // The thread, then the state: "database is closing", "database is closed".
  void ensure_open() const;
  // The same checks for a thread that must not raise: the code, or none
  // when the database is open.
  std::optional<std::string_view> ensure_open_for_native_worker() const override;

  // Open becomes closing (true: the close goes on); closed gives false (the
  // close is done already); closing refuses.
  bool begin_close();
  void finish_close();
  // A failed close step: closing goes back to open.
  void reopen_after_close_failure();

  State state() const;

 private:
  std::optional<std::uint64_t> creating_thread_;
  ThreadMode mode_;
  mutable std::mutex mutex_;
  // Changed under the mutex; read without it, as every row a stream hands
  // out reads it.
  std::atomic<State> state_ = State::Open;
};

// Held on the thread of a CSV copy while it calls into the copy's Python
// source: the copy holds the catalog's lock, so a call on the same database
// made from inside the source could wait for it forever. Until the scope
// ends, every check of that database on this thread refuses with
// "database is busy with a CSV copy on this thread" instead.
class CsvCopyScope {
 public:
  explicit CsvCopyScope(const DatabaseControl& control);
  CsvCopyScope(const CsvCopyScope&) = delete;
  CsvCopyScope& operator=(const CsvCopyScope&) = delete;
  ~CsvCopyScope();

  // Raises the refusal when this thread copies on `control`'s database.
  static void refuse_reentry(const DatabaseControl& control);

 private:
  const DatabaseControl* previous_;
};

// The `thread_mode` argument of the opens: null or None is multi; otherwise
// a str, exactly "multi" or "single" (ValueError without code otherwise).
ThreadMode parse_thread_mode(PyObject* argument);

}  // namespace quivel_py
