#pragma once

// The Python class DataFrameStream (submodule `types`): the batches of one
// engine DataFrame stream handed out one at a time, each as a DataFrame of
// one batch that keeps the stream's control. It adds to the engine stream
// a terminal state Python can observe, an optional deadline, a count of
// delivered batches and, for a stream opened on a database, an entry in
// that database's registry, so that closing the database closes it.
//
// PyDataFrameStreamInner is the one place where the stream changes state:
// the Python members and the asynchronous bridge's source both go through
// it, so every transition is written once. Its state lock is held for the
// whole of a batch read, so a close from another thread waits for the read
// in progress; a terminal state read before the lock is only a fast path.
// Nothing in the inner record touches a Python object, so the bridge's
// worker drives it without the interpreter lock.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dataframe/dataframe.h"
#include "dataframe/error.h"
#include "dataframe/stream/dataframe_stream.h"
#include "embedded/stream_options.h"
#include "py/dataframe/stream_registry.h"
#include "py/embedded/thread_mode.h"

namespace quivel_py::dataframe {

using quivel_embedded::MonotonicInstant;
using quivel_embedded::StreamResult;

// The bounds of the batch streams the binding opens: one batch in flight,
// of at most 8,192 rows unless the caller chooses another size.
inline constexpr std::size_t kBatchesInFlight = 1;
inline constexpr std::size_t kDefaultBatchRows = 8'192;

// Every state but Open is final; Failed carries its message and code.
struct PyDataFrameTerminal {
  enum class Kind : std::uint8_t { Open, Exhausted, Closed, Cancelled, TimedOut, Failed };
  Kind kind = Kind::Open;
  std::string message;  // Failed only
  std::string code;     // Failed only

  // Whether the stream is at its end (true: exhausted, false: open), or
  // the error of a stream that ended any other way.
  StreamResult<bool> native_result() const;
  // "open", "exhausted", "closed", "cancelled", "timed_out" or "failed:{code}".
  std::string status_text() const;
};

class PyDataFrameStreamInner {
 public:
  explicit PyDataFrameStreamInner(quivel_dataframe::DataFrameStream stream) : stream_(std::move(stream)) {}

  // The terminal state's result, read under the state lock.
  StreamResult<bool> terminal_result() const;

  // Under the state lock: the terminal state again, the deadline before
  // and after the pull (a batch that comes too late is dropped and the
  // stream times out). None at the end; the error of a stream that is not
  // open or that fails now.
  StreamResult<std::optional<quivel_dataframe::DataFrame>> read(const std::optional<MonotonicInstant>& deadline);
  // An open stream closes or cancels its engine stream; a failure there is
  // recorded and returned. A stream no longer open is left as it is.
  StreamResult<void> close();
  StreamResult<void> cancel();

  struct Status {
    std::string terminal;
    std::uint64_t batches_delivered;
    std::uint64_t resource_limit_bytes;
  };
  Status status() const;

 private:
  // With the state lock held.
  void record_failure(const quivel_dataframe::DataFrameError& error);
  StreamResult<void> end_locked(bool close);
  std::unexpected<quivel_embedded::NativeStreamError> timeout_locked();

  mutable std::mutex mutex_;  // the state lock
  PyDataFrameTerminal terminal_;
  quivel_dataframe::DataFrameStream stream_;
  std::uint64_t batches_delivered_ = 0;
};

// What a DataFrameStream object holds; it never changes after creation.
struct PyDataFrameStream {
  std::shared_ptr<PyDataFrameStreamInner> inner;
  std::shared_ptr<DatabaseControl> control;
  std::optional<MonotonicInstant> deadline;

  // Checks `timeout` (the stream options' one validator), computes the
  // deadline from now and registers the stream; a refused timeout drops
  // the engine stream and raises.
  static PyDataFrameStream with_control_and_registry(quivel_dataframe::DataFrameStream stream,
                                                     std::shared_ptr<DatabaseControl> control,
                                                     DataFrameStreamRegistry& registry, std::optional<double> timeout);
  // Open, nothing delivered, entered in `registry` when one is given.
  static PyDataFrameStream make(quivel_dataframe::DataFrameStream stream, std::shared_ptr<DatabaseControl> control,
                                DataFrameStreamRegistry* registry, std::optional<MonotonicInstant> deadline);
};

PyTypeObject* dataframe_stream_type();

// A new DataFrameStream object holding `stream`.
PyObject* new_dataframe_stream(PyDataFrameStream stream);

// The status dict, after the thread check of the stream's control; it does
// not ask whether the database is open. `terminal` replaces the stream's
// own "terminal" when given (an asynchronous stream's outcome).
PyObject* dataframe_stream_status(const PyDataFrameStream& stream,
                                  std::optional<std::string_view> terminal = std::nullopt);

// Closes a stream that is still open; an engine failure is recorded and
// raised. The step every database close applies to its live streams.
void close_dataframe_stream(PyDataFrameStreamInner& inner);

}  // namespace quivel_py::dataframe
