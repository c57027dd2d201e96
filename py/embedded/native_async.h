#pragma once

// The internal classes behind `quivel.asyncio`, registered in `_quivel`
// itself: _NativeAsyncSqlResultStream, a stream read ahead by the engine's
// asynchronous bridge over a SQL row stream or a DataFrame stream, and
// _NativeAsyncPayload, one received row or batch not yet made into a Python
// object. Neither has a constructor: the factories of Database and
// Transaction make the streams, the receives the payloads.
//
// The blocking receives, close and cancel wait with the interpreter lock
// released; every Python object is made once it is taken back, after the
// bridge has let go of all its locks.

#include <Python.h>

// The text signatures of the factories, shared by Database and Transaction.
#define QUIVEL_NATIVE_ASYNC_SQL_SIGNATURE                                                           \
  "_open_native_async_sql_stream($self, sql, params=None, *, resource_limit_bytes=None, timeout=None, " \
  "prefetch_batches=1, max_buffered_batches=1, consumer_idle_timeout=None)\n--\n\n"
#define QUIVEL_NATIVE_ASYNC_QUERY_SIGNATURE                                                     \
  "_open_native_async_query_stream($self, scan, *, resource_limit_bytes=None, timeout=None, " \
  "prefetch_batches=1, max_buffered_batches=1, consumer_idle_timeout=None)\n--\n\n"

namespace quivel_py {

PyTypeObject* native_async_payload_type();
PyTypeObject* native_async_sql_result_stream_type();

}  // namespace quivel_py
