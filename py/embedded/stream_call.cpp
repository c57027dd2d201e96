/*
 * Turns the raw arguments of the two stream calls into C++ values, raising the Python error when
 * parsing or conversion fails. The results point into the call's own arguments, so they must not
 * outlive them.
 */
#include "py/embedded/stream_call.h"

#include "py/embedded/sql.h"
#include "py/error.h"

namespace quivel_py {

SqlStreamCall sql_stream_call(PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"sql", "params", "resource_limit_bytes", "timeout", nullptr};
  PyObject* text = nullptr;
  PyObject* params = nullptr;
  PyObject* limit = nullptr;
  PyObject* timeout = nullptr;
  // The `$` makes the last two keyword-only: a third positional argument raises TypeError.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OO:execute_sql_stream", const_cast<char**>(keywords), &text,
                                   &params, &limit, &timeout)) {
    error::throw_current();
  }
  SqlStreamCall call;
  call.sql = sql::str_argument(text, "sql");
  call.params = params;
  call.options = stream_option_arguments(limit, timeout);
  return call;
}

QueryStreamCall query_stream_call(PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"scan", "resource_limit_bytes", "timeout", nullptr};
  PyObject* scan = nullptr;
  PyObject* limit = nullptr;
  PyObject* timeout = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:query_stream", const_cast<char**>(keywords), &scan, &limit,
                                   &timeout)) {
    error::throw_current();
  }
  QueryStreamCall call;
  // Keeps an address inside the LocalScan object, valid while the caller's arguments hold that
  // object.
  call.scan = &local_scan_argument(scan);
  call.options = stream_option_arguments(limit, timeout);
  return call;
}

}  // namespace quivel_py
