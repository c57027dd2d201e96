#pragma once

// The Python class SqlResultStream (submodule `database`): the rows of one
// streamable SELECT, one dict per `next`, over the engine's NativeSqlStream.
// It has no constructor: Database.execute_sql_stream, Database.query_stream
// and the stream methods of Transaction make it. Its methods keep the
// interpreter lock, and build Python objects only once every stream and
// lease lock is released.

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nanobind/nanobind.h>

#include "embedded/sql_result_stream.h"
#include "embedded/stream_options.h"
#include "py/embedded/database.h"

namespace quivel_py {

PyTypeObject* sql_result_stream_type();

// A new SqlResultStream around `stream`.
PyObject* new_sql_result_stream(std::shared_ptr<quivel_embedded::NativeSqlStream> stream);

// The output names of one stream as Python strings, made with its first
// row and shared by every later one, and a dict of those names (each value
// None) that a row's dict is copied from: the copy takes the names' table
// whole, where inserting them builds it row after row. Touched only under
// the interpreter lock.
struct RowKeys {
  std::vector<nanobind::object> names;
  nanobind::object shape;
};

// The row dict of `row`: names paired with values in order, up to the
// shorter list; a later column of a name already set replaces its value in
// the first column's place.
PyObject* sql_row_to_py(RowKeys& keys, const quivel_embedded::NativeSqlRow& row);

// The status dict of a SQL row stream, "terminal" given as `terminal`.
PyObject* sql_status_to_py(const quivel_embedded::SqlStreamStatus& status, std::string_view terminal);

// A stream error as QuivelError with its code.
[[noreturn]] void raise_stream_error(const quivel_embedded::NativeStreamError& e);

// A stream option that is an unsigned 64-bit count. A value of another type
// raises its TypeError, an int outside the range its OverflowError, both
// with "argument '<name>': " ahead of Python's own text.
std::uint64_t count_option(PyObject* value, const char* name);

// The keyword options `resource_limit_bytes` (None or an int that fits an
// unsigned 64-bit count) and `timeout` (None or anything float() takes);
// null arguments were left out. Standard argument errors otherwise.
struct StreamOptionArguments {
  std::optional<std::uint64_t> resource_limit_bytes;
  std::optional<double> timeout;
};
StreamOptionArguments stream_option_arguments(PyObject* resource_limit_bytes, PyObject* timeout);

// The options checked, their failure raised with its stream code.
quivel_embedded::StreamOptions checked_stream_options(const StreamOptionArguments& arguments);

// A stream of `plan` over a read session of its own on the open database.
std::shared_ptr<quivel_embedded::NativeSqlStream> open_native_database_stream(
    DatabaseState& state, const std::shared_ptr<quivel_embedded::Database>& database,
    quivel_embedded::OwnedSqlStreamPlan plan, const StreamOptionArguments& options);
// The stream of `sql` with `params` bound, admitted for row streaming and
// opened as above.
std::shared_ptr<quivel_embedded::NativeSqlStream> open_sql_on_database(
    DatabaseState& state, const std::shared_ptr<quivel_embedded::Database>& database, std::string_view sql,
    PyObject* params, const StreamOptionArguments& options);

// Database.execute_sql_stream, entered in the class's method table.
PyObject* database_execute_sql_stream(PyObject* self, PyObject* args, PyObject* kwargs);
// For tests: (entries, entries whose stream still lives) of the registry.
PyObject* database_tracked_streams(PyObject* self, PyObject* unused);

}  // namespace quivel_py
