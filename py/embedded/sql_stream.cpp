/*
 * Exposes a native SQL row stream to Python as an iterator that yields one dict per row, with
 * close, cancel, exit and status entry points. Opening runs in a fixed order: parameters are bound
 * into the text, the text is preflighted into an owned plan, option values are checked, and only
 * then is the stream opened and wrapped in a Python object. That object shares ownership of the
 * stream and keeps the column keys between rows. Failures travel as C++ exceptions up to the
 * error::guard around each Python entry point.
 */
#include "py/embedded/sql_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "embedded/owned_sql.h"
#include "py/embedded/convert.h"
#include "py/embedded/sql.h"
#include "py/embedded/stream_call.h"
#include "py/error.h"
#include "py/gil.h"
#include "py/method.h"
#include "py/stream_class.h"
#include "py/types/record.h"

namespace quivel_py {

namespace {

namespace nb = nanobind;
using error::checked;
using quivel_embedded::NativeSqlRow;
using quivel_embedded::NativeSqlStream;

// Rows a stream takes back at a time.
constexpr std::size_t kGiveBack = 64;

// PyObject_HEAD must stay first, since as_stream casts the object pointer straight to this struct.
// The C++ members get no automatic construction or destruction: new_sql_result_stream builds them
// in place and stream_dealloc destroys them, so a member added here needs a line in both.
struct StreamObject {
  PyObject_HEAD
  std::shared_ptr<NativeSqlStream> stream;
  // Filled from the first row that has column names and reused for later rows, so the key strings
  // are built once per stream.
  RowKeys keys;
  // Rows made into dicts, given back to the stream kGiveBack at a time.
  std::vector<std::vector<quivel_sql::SqlValue>> spent;
};

StreamObject& as_stream(PyObject* self) { return *reinterpret_cast<StreamObject*>(self); }

void stream_dealloc(PyObject* self) {
  // Read before the memory is freed, because the instance's reference to its heap type is dropped
  // last.
  PyTypeObject* type = Py_TYPE(self);
  StreamObject& object = as_stream(self);
  // A live stream dropped here ends its lease as closed.
  object.spent.~vector();
  object.keys.~RowKeys();
  object.stream.~shared_ptr();
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* stream_next(PyObject* self) {
  return error::guard([&]() -> PyObject* {
    StreamObject& object = as_stream(self);
    auto row = object.stream->next_native_row();
    if (!row) raise_stream_error(row.error());
    // A null return with no Python error set is how an iterator slot signals its end.
    if (!*row) return nullptr;  // StopIteration
    // The dict is built before the values are moved into `spent`, since the conversion reads them
    // from the row.
    PyObject* out = sql_row_to_py(object.keys, **row);
    object.spent.push_back(std::move((*row)->values));
    // With 130 rows, batches go back after rows 64 and 128, and the last two stay in `spent` until
    // the object is deallocated.
    if (object.spent.size() == kGiveBack) {
      object.stream->give_back_rows(std::move(object.spent));
      // A moved-from vector has an unspecified state, so clearing it makes the next batch count
      // from zero.
      object.spent.clear();
    }
    return out;
  });
}

PyObject* stream_close(PyObject* self, PyObject*) {
  return error::guard([&] {
    if (auto closed = as_stream(self).stream->close_native(); !closed) raise_stream_error(closed.error());
    Py_RETURN_NONE;
  });
}

PyObject* stream_cancel(PyObject* self, PyObject*) {
  return error::guard([&] {
    if (auto cancelled = as_stream(self).stream->cancel_native(); !cancelled) raise_stream_error(cancelled.error());
    Py_RETURN_NONE;
  });
}

PyObject* stream_exit(PyObject* self, PyObject* args) {
  return error::guard([&] {
    PyObject* ignored[3] = {nullptr, nullptr, nullptr};
    // The exception triple is parsed only to enforce three arguments; the stream is left the same
    // way whether or not the with body raised.
    if (!PyArg_ParseTuple(args, "OOO:__exit__", &ignored[0], &ignored[1], &ignored[2])) error::throw_current();
    if (auto exited = as_stream(self).stream->exit_native(); !exited) raise_stream_error(exited.error());
    // False tells the with statement not to swallow an exception raised in its body.
    return Py_NewRef(Py_False);
  });
}

PyObject* stream_status(PyObject* self, void*) {
  return error::guard([&] {
    auto status = as_stream(self).stream->status();
    if (!status) raise_stream_error(status.error());
    return sql_status_to_py(*status, quivel_embedded::terminal_text(status->terminal));
  });
}

}  // namespace

PyTypeObject* sql_result_stream_type() {
  static PyTypeObject* type = nullptr;
  // The pointer is set only once creation succeeds, so a call that throws leaves it null and the
  // next call tries again.
  if (type == nullptr) {
    type = make_stream_class("database.SqlResultStream", nullptr, sizeof(StreamObject),
                             {&stream_dealloc, &stream_next, cfunction(&stream_close), cfunction(&stream_cancel),
                              cfunction(&stream_exit), &stream_status});
  }
  return type;
}

PyObject* new_sql_result_stream(std::shared_ptr<NativeSqlStream> stream) {
  PyTypeObject* type = sql_result_stream_type();
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) error::throw_current();
  StreamObject& object = as_stream(self);
  // tp_alloc hands back raw zeroed memory, so each member is constructed in place before anything
  // can use or deallocate the object.
  new (&object.stream) std::shared_ptr<NativeSqlStream>(std::move(stream));
  new (&object.keys) RowKeys();
  new (&object.spent) std::vector<std::vector<quivel_sql::SqlValue>>();
  return self;
}

PyObject* sql_row_to_py(RowKeys& keys, const NativeSqlRow& row) {
  // Later rows are keyed by the cached names without looking at their own, so one RowKeys must
  // serve a single result shape.
  if (keys.names.empty() && !row.names->empty()) {
    keys.names.reserve(row.names->size());
    for (const std::string& name : *row.names) {
      keys.names.push_back(checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
    }
    keys.shape = checked(PyDict_New());
    for (const nb::object& name : keys.names) {
      if (PyDict_SetItem(keys.shape.ptr(), name.ptr(), Py_None) != 0) error::throw_current();
    }
  }
  // Values beyond the last name are ignored. With duplicate names the last value wins in the first
  // one's position: names a, b, a with values 1, 2, 3 give {a: 3, b: 2}.
  const std::size_t count = std::min(keys.names.size(), row.values.size());
  // A row with a value for every name is the shape's copy with its values
  // set; a shorter one leaves the names past its values out.
  nb::object dict = count == keys.names.size() && keys.shape.is_valid()
                        ? checked(PyDict_Copy(keys.shape.ptr()))
                        : checked(_PyDict_NewPresized(static_cast<Py_ssize_t>(keys.names.size())));
  for (std::size_t i = 0; i < count; ++i) {
    nb::object value = sql::sql_value_to_py(row.values[i]);
    if (PyDict_SetItem(dict.ptr(), keys.names[i].ptr(), value.ptr()) != 0) error::throw_current();
  }
  return dict.release().ptr();
}

PyObject* sql_status_to_py(const quivel_embedded::SqlStreamStatus& status, std::string_view terminal) {
  nb::object dict = checked(PyDict_New());
  // PyDict_SetItemString takes its own reference, so the by-value nb::object releases the caller's
  // when the lambda returns.
  const auto set = [&](const char* key, nb::object value) {
    if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) error::throw_current();
  };
  set("terminal", checked(PyUnicode_FromStringAndSize(terminal.data(), static_cast<Py_ssize_t>(terminal.size()))));
  set("rows_delivered", checked(PyLong_FromUnsignedLongLong(status.rows_delivered)));
  set("resource_limit_bytes", checked(PyLong_FromUnsignedLongLong(status.resource_limit_bytes)));
  set("resource_scope", checked(PyUnicode_FromString("sql_row")));
  set("transaction_effect",
      checked(PyUnicode_FromStringAndSize(status.transaction_effect.data(),
                                          static_cast<Py_ssize_t>(status.transaction_effect.size()))));
  return dict.release().ptr();
}

// Never returns normally, which lets callers dereference their result right after the check.
void raise_stream_error(const quivel_embedded::NativeStreamError& e) { throw error::stream_error(e.code, e.message); }

std::uint64_t count_option(PyObject* value, const char* name) {
  const std::string label = fmt::format("argument '{}'", name);
  try {
    return record::from_py<std::uint64_t>(value, label);
  } catch (nb::python_error& e) {
    // The conversion names the argument of a TypeError only.
    if (!e.matches(PyExc_OverflowError)) throw;
    nb::object text = checked(PyObject_Str(e.value().ptr()));
    // The buffer belongs to `text`, which must outlive the formatting below.
    const char* message = PyUnicode_AsUTF8(text.ptr());
    if (message == nullptr) error::throw_current();
    const std::string named = fmt::format("{}: {}", label, message);
    PyErr_SetString(PyExc_OverflowError, named.c_str());
    error::throw_current();
  }
}

// Null (left out) and None both leave an option at its default. Only conversion happens here;
// checked_stream_options judges the values later.
StreamOptionArguments stream_option_arguments(PyObject* resource_limit_bytes, PyObject* timeout) {
  StreamOptionArguments out;
  if (resource_limit_bytes != nullptr && resource_limit_bytes != Py_None) {
    out.resource_limit_bytes = count_option(resource_limit_bytes, "resource_limit_bytes");
  }
  if (timeout != nullptr && timeout != Py_None) out.timeout = record::from_py<double>(timeout, "argument 'timeout'");
  return out;
}

quivel_embedded::StreamOptions checked_stream_options(const StreamOptionArguments& arguments) {
  auto options = quivel_embedded::StreamOptions::make(arguments.resource_limit_bytes, arguments.timeout);
  if (!options) raise_stream_error(options.error());
  return *options;
}

std::shared_ptr<NativeSqlStream> open_native_database_stream(DatabaseState& state,
                                                              const std::shared_ptr<quivel_embedded::Database>& database,
                                                              quivel_embedded::OwnedSqlStreamPlan plan,
                                                              const StreamOptionArguments& arguments) {
  // Options are checked before the plan is moved, so a rejected value opens nothing.
  const quivel_embedded::StreamOptions options = checked_stream_options(arguments);
  auto stream = NativeSqlStream::open_database(*database, state.control, *state.streams, std::move(plan), options);
  if (!stream) throw error::core_err(stream.error());
  return std::move(*stream);
}

std::shared_ptr<NativeSqlStream> open_sql_on_database(DatabaseState& state,
                                                      const std::shared_ptr<quivel_embedded::Database>& database,
                                                      std::string_view sql, PyObject* params,
                                                      const StreamOptionArguments& options) {
  // Parameter errors surface first, then preflight errors, and rejected option values last.
  const std::string bound = sql::bind_params(sql, params);
  auto plan = error::value_or_raise(quivel_embedded::OwnedSqlStreamPlan::preflight(*database, bound));
  return open_native_database_stream(state, database, std::move(plan), options);
}

PyObject* database_execute_sql_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    const SqlStreamCall call = sql_stream_call(args, kwargs);
    return with_open_database(self, [&](DatabaseState& state, const std::shared_ptr<quivel_embedded::Database>& db) {
      return new_sql_result_stream(open_sql_on_database(state, db, call.sql, call.params, call.options));
    });
  });
}

namespace {

// (entries, entries whose stream still lives) of one of the registries.
template <class Registry>
PyObject* tracked(PyObject* self, std::shared_ptr<Registry> DatabaseState::*registry) {
  // The member pointer selects the registry, so both counters share one body, and the shared
  // borrow is held while the counts are read.
  return error::guard([&] {
    auto& object = record::as<DatabaseState>(self);
    BorrowFlag::Shared shared(object.borrow);
    const auto [entries, live] = (object.value.*registry)->counts();
    // The "n" format reads a Py_ssize_t from the variadic arguments, so the casts must match it
    // exactly.
    return checked(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(entries), static_cast<Py_ssize_t>(live)))
        .release()
        .ptr();
  });
}

}  // namespace

PyObject* database_tracked_streams(PyObject* self, PyObject*) { return tracked(self, &DatabaseState::streams); }

PyObject* database_tracked_dataframe_streams(PyObject* self, PyObject*) {
  return tracked(self, &DatabaseState::dataframe_streams);
}

}  // namespace quivel_py
