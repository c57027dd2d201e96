#pragma once

// The arguments of the stream methods Database and Transaction share,
// execute_sql_stream and query_stream: one parser each, so that both
// classes take the same keywords with the same defaults and raise the same
// argument errors. Each converts its arguments fully before the caller
// opens anything.

#include <Python.h>

#include <string_view>

#include "py/embedded/local_scan.h"
#include "py/embedded/sql_stream.h"

namespace quivel_py {

// execute_sql_stream(sql, params=None, *, resource_limit_bytes=None,
// timeout=None). `sql` borrows the text of the call's argument.
struct SqlStreamCall {
  std::string_view sql;
  PyObject* params = nullptr;  // null where left out
  StreamOptionArguments options;
};
SqlStreamCall sql_stream_call(PyObject* args, PyObject* kwargs);

// query_stream(scan, *, resource_limit_bytes=None, timeout=None). `scan`
// is the descriptor inside the call's LocalScan argument.
struct QueryStreamCall {
  const LocalScanValue* scan = nullptr;
  StreamOptionArguments options;
};
QueryStreamCall query_stream_call(PyObject* args, PyObject* kwargs);

}  // namespace quivel_py
