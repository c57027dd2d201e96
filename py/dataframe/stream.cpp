/*
 * Hands the batches of an engine stream to Python one at a time and records how the stream ended.
 * Iteration, close and cancel check the thread, then the terminal state, then that the database is
 * open, before they enter the inner record, which tests the state again under its lock. An ending
 * is stored in the terminal state first and the returned error is built from it, so later reads
 * repeat the same error. Streams come from make or with_control_and_registry and are then wrapped
 * by new_dataframe_stream.
 */
#include "py/dataframe/stream.h"

#include <new>

#include <nanobind/nanobind.h>

#include "py/dataframe/errors.h"
#include "py/dataframe/frame.h"
#include "py/error.h"
#include "py/method.h"
#include "py/stream_class.h"

namespace quivel_py::dataframe {

namespace {

namespace nb = nanobind;
using error::checked;
using quivel_embedded::NativeStreamError;
using Kind = PyDataFrameTerminal::Kind;

// Without a deadline the answer is false; a clock reading equal to the deadline already counts as
// reached.
bool reached(const std::optional<MonotonicInstant>& deadline) {
  return deadline && MonotonicInstant::now() >= *deadline;
}

}  // namespace

// ---- terminal state ----

StreamResult<bool> PyDataFrameTerminal::native_result() const {
  namespace codes = quivel_embedded::stream_code;
  // Only Open and Exhausted give a value, so calling error() on the result is valid only for the
  // other kinds. Failed leaves the switch and returns the stored code and message.
  switch (kind) {
    case Kind::Open:
      return false;
    case Kind::Exhausted:
      return true;
    case Kind::Closed:
      return quivel_embedded::stream_fail(codes::kClosed, "stream is closed");
    case Kind::Cancelled:
      return quivel_embedded::stream_fail(codes::kCancelled, "stream was cancelled");
    case Kind::TimedOut:
      return quivel_embedded::stream_fail(codes::kTimeout, "stream timed out");
    case Kind::Failed:
      break;
  }
  return quivel_embedded::stream_fail(code, message);
}

std::string PyDataFrameTerminal::status_text() const {
  switch (kind) {
    case Kind::Open:
      return "open";
    case Kind::Exhausted:
      return "exhausted";
    case Kind::Closed:
      return "closed";
    case Kind::Cancelled:
      return "cancelled";
    case Kind::TimedOut:
      return "timed_out";
    case Kind::Failed:
      break;
  }
  return "failed:" + code;
}

// ---- the inner record ----

StreamResult<bool> PyDataFrameStreamInner::terminal_result() const {
  // The mutex is mutable so that this const query can lock it; the query also waits for a read in
  // progress.
  std::lock_guard lock(mutex_);
  return terminal_.native_result();
}

void PyDataFrameStreamInner::record_failure(const quivel_dataframe::DataFrameError& error) {
  DataFrameFailure failure = dataframe_failure(error);
  // The record takes the message before the code, the reverse of stream_fail. Both are strings, so
  // a swap would compile.
  terminal_ = {Kind::Failed, std::move(failure.message), std::string(failure.code)};
}

// Must not be called on an exhausted stream, whose result holds no error. An open stream ends as
// TimedOut if the engine accepts the cancel and as Failed if it does not; the caller then gets the
// engine's error instead of a timeout.
std::unexpected<NativeStreamError> PyDataFrameStreamInner::timeout_locked() {
  if (terminal_.kind == Kind::Open) {
    if (auto cancelled = stream_.cancel(); cancelled) {
      terminal_ = {Kind::TimedOut, {}, {}};
    } else {
      record_failure(cancelled.error());
    }
  }
  return std::unexpected(terminal_.native_result().error());
}

StreamResult<std::optional<quivel_dataframe::DataFrame>> PyDataFrameStreamInner::read(
    const std::optional<MonotonicInstant>& deadline) {
  using Batch = std::optional<quivel_dataframe::DataFrame>;
  std::lock_guard lock(mutex_);
  if (terminal_.kind != Kind::Open) {
    // An exhausted stream has a value here, so further reads keep returning an empty batch; the
    // other endings return their error.
    auto ended = terminal_.native_result();
    if (!ended) return std::unexpected(std::move(ended).error());
    return Batch();
  }
  // Tested before the pull so that an expired stream starts no more work. The pull itself is not
  // given the deadline and runs to its end.
  if (reached(deadline)) return timeout_locked();
  auto pulled = stream_.next_batch();
  if (!pulled) {
    record_failure(pulled.error());
    return std::unexpected(terminal_.native_result().error());
  }
  // The end of the stream is handled before the second deadline test. With a deadline at 10 and a
  // pull from 9 to 11, a batch is dropped and the stream times out, but a pull that finds no more
  // data still ends as Exhausted.
  if (!*pulled) {
    terminal_ = {Kind::Exhausted, {}, {}};
    return Batch();
  }
  // A batch that comes after the deadline is never handed out.
  if (reached(deadline)) return timeout_locked();
  // Counted only here, so a batch dropped for lateness does not show in the status.
  ++batches_delivered_;
  return std::move(*pulled);
}

// The first ending wins: closing a cancelled stream succeeds and leaves it "cancelled". If the
// engine refuses, the stream becomes Failed and a later call does not try again.
StreamResult<void> PyDataFrameStreamInner::end_locked(bool close) {
  if (terminal_.kind != Kind::Open) return {};
  if (auto ended = close ? stream_.close() : stream_.cancel(); !ended) {
    record_failure(ended.error());
    return std::unexpected(terminal_.native_result().error());
  }
  terminal_ = {close ? Kind::Closed : Kind::Cancelled, {}, {}};
  return {};
}

StreamResult<void> PyDataFrameStreamInner::close() {
  std::lock_guard lock(mutex_);
  return end_locked(true);
}

StreamResult<void> PyDataFrameStreamInner::cancel() {
  std::lock_guard lock(mutex_);
  return end_locked(false);
}

// Text and count are read under one lock, so they describe the same moment.
PyDataFrameStreamInner::Status PyDataFrameStreamInner::status() const {
  std::lock_guard lock(mutex_);
  return {terminal_.status_text(), batches_delivered_, stream_.resource_limit_bytes()};
}

// ---- creation ----

PyDataFrameStream PyDataFrameStream::with_control_and_registry(quivel_dataframe::DataFrameStream stream,
                                                               std::shared_ptr<DatabaseControl> control,
                                                               DataFrameStreamRegistry& registry,
                                                               std::optional<double> timeout) {
  // The deadline is one fixed instant for the whole stream, not an allowance per batch. It is
  // checked before make, so a refused timeout never reaches the registry.
  auto deadline = quivel_embedded::deadline_option(timeout);
  if (!deadline) throw error::stream_error(deadline.error().code, deadline.error().message);
  return make(std::move(stream), std::move(control), &registry, *deadline);
}

PyDataFrameStream PyDataFrameStream::make(quivel_dataframe::DataFrameStream stream,
                                          std::shared_ptr<DatabaseControl> control,
                                          DataFrameStreamRegistry* registry,
                                          std::optional<MonotonicInstant> deadline) {
  auto inner = std::make_shared<PyDataFrameStreamInner>(std::move(stream));
  // Must precede the return, which moves `inner` away and leaves it null.
  if (registry != nullptr) registry->enter(inner);
  return {std::move(inner), std::move(control), deadline};
}

// Returns quietly for a stream that has already ended. It checks neither thread nor control, so a
// caller that needs those checks makes them first, as stream_exit does.
void close_dataframe_stream(PyDataFrameStreamInner& inner) {
  if (auto closed = inner.close(); !closed) throw error::stream_error(closed.error().code, closed.error().message);
}

// ---- the Python class ----

namespace {

// Python allocates this as raw memory and runs no C++ constructor or destructor, so
// new_dataframe_stream constructs `stream` in place and stream_dealloc destroys it by hand.
struct StreamObject {
  PyObject_HEAD
  PyDataFrameStream stream;
};

const PyDataFrameStream& stream_of(PyObject* self) { return reinterpret_cast<StreamObject*>(self)->stream; }

[[noreturn]] void raise(const NativeStreamError& e) { throw error::stream_error(e.code, e.message); }

// Whether the stream is still open, its terminal error raised otherwise
// (an exhausted stream answers false: the caller ends the iteration).
bool open_or_raise(const PyDataFrameStreamInner& inner) {
  auto ended = inner.terminal_result();
  if (!ended) raise(ended.error());
  return !*ended;
}

// Unlike open_or_raise it treats an error as simply ended. After a timeout, next raises the
// timeout while close returns None.
bool still_open(const PyDataFrameStreamInner& inner) {
  auto ended = inner.terminal_result();
  return ended && !*ended;
}

void stream_dealloc(PyObject* self) {
  // Fetched first because `self` is gone after tp_free; the object's reference to its type is
  // released last.
  PyTypeObject* type = Py_TYPE(self);
  // An open stream dropped here records nothing: its engine stream goes
  // with the last handle on the inner record.
  reinterpret_cast<StreamObject*>(self)->stream.~PyDataFrameStream();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* stream_next(PyObject* self) {
  return error::guard([&]() -> PyObject* {
    const PyDataFrameStream& stream = stream_of(self);
    stream.control->check_thread();
    if (!open_or_raise(*stream.inner)) return nullptr;  // StopIteration
    // Asked only after the terminal state, so a stream that has ended reports its own ending even
    // when the database has been closed since.
    stream.control->ensure_open();
    auto batch = stream.inner->read(stream.deadline);
    if (!batch) raise(batch.error());
    // A null return with no Python error set ends the iteration, here when this very read found
    // the end.
    if (!*batch) return nullptr;
    return new_dataframe(*std::move(*batch), stream.control);
  });
}

// close and cancel: nothing to do once the stream has ended.
template <bool Close>
PyObject* stream_end(PyObject* self, PyObject*) {
  // The flag is a template parameter because Python needs a plain function pointer for each
  // method.
  return error::guard([&] {
    const PyDataFrameStream& stream = stream_of(self);
    stream.control->check_thread();
    if (!still_open(*stream.inner)) Py_RETURN_NONE;
    stream.control->ensure_open();
    if (auto ended = Close ? stream.inner->close() : stream.inner->cancel(); !ended) raise(ended.error());
    Py_RETURN_NONE;
  });
}

// Never suppresses the exception that ended the block.
PyObject* stream_exit(PyObject* self, PyObject* args) {
  return error::guard([&] {
    PyObject* ignored[3] = {nullptr, nullptr, nullptr};
    // Unpacked only to insist on three arguments; the references are borrowed and need no release.
    if (!PyArg_ParseTuple(args, "OOO:__exit__", &ignored[0], &ignored[1], &ignored[2])) error::throw_current();
    const PyDataFrameStream& stream = stream_of(self);
    // Asked before the thread check, so leaving the block with an ended stream succeeds on any
    // thread. It is asked again afterwards because another thread may have ended the stream in
    // between.
    if (!still_open(*stream.inner)) return Py_NewRef(Py_False);
    stream.control->check_thread();
    if (!still_open(*stream.inner)) return Py_NewRef(Py_False);
    stream.control->ensure_open();
    close_dataframe_stream(*stream.inner);
    return Py_NewRef(Py_False);
  });
}

PyObject* stream_status(PyObject* self, void*) {
  return error::guard([&] { return dataframe_stream_status(stream_of(self)); });
}

}  // namespace

PyTypeObject* dataframe_stream_type() {
  static PyTypeObject* type = nullptr;
  // The pointer is set only once the class exists, so a failed creation is tried again on the next
  // call. The functions are passed by position, with close before cancel.
  if (type == nullptr) {
    type = make_stream_class("types.DataFrameStream",
                             "Incremental Python adapter for Phase 3's bounded `DataFrameStream`.",
                             sizeof(StreamObject),
                             {&stream_dealloc, &stream_next, cfunction(&stream_end<true>),
                              cfunction(&stream_end<false>), cfunction(&stream_exit), &stream_status});
  }
  return type;
}

PyObject* new_dataframe_stream(PyDataFrameStream stream) {
  PyTypeObject* type = dataframe_stream_type();
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) error::throw_current();
  // Nothing that can throw may come between the allocation and this line, because the deallocator
  // would then destroy a stream that was never constructed.
  new (&reinterpret_cast<StreamObject*>(self)->stream) PyDataFrameStream(std::move(stream));
  return self;
}

PyObject* dataframe_stream_status(const PyDataFrameStream& stream, std::optional<std::string_view> terminal) {
  stream.control->check_thread();
  // The status is copied out under the state lock and the dict is built after its release, so no
  // Python call runs while the lock is held.
  PyDataFrameStreamInner::Status status = stream.inner->status();
  if (terminal) status.terminal = *terminal;
  nb::object dict = checked(PyDict_New());
  // PyDict_SetItemString takes its own reference and `value` drops the one it holds. If a step
  // throws, `dict` frees the partly filled dict.
  const auto set = [&](const char* key, nb::object value) {
    if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) error::throw_current();
  };
  set("terminal", checked(PyUnicode_FromStringAndSize(status.terminal.data(),
                                                      static_cast<Py_ssize_t>(status.terminal.size()))));
  set("batches_delivered", checked(PyLong_FromUnsignedLongLong(status.batches_delivered)));
  set("resource_limit_bytes", checked(PyLong_FromUnsignedLongLong(status.resource_limit_bytes)));
  set("resource_scope", checked(PyUnicode_FromString("dataframe_batch")));
  set("transaction_effect", checked(PyUnicode_FromString("none")));
  // Gives the reference to the caller; without release, `dict` would drop it on return.
  return dict.release().ptr();
}

}  // namespace quivel_py::dataframe
