#pragma once

// The Python class Database (submodule `database`): the handle of one open
// database, made only by its four static opens. It holds the engine
// database until a successful close, the control it shares with the
// objects that stop working when it closes, and whether it lives in memory.
// A Database released without close only lets go of its handles: it does
// not converge a disk store.

#include <Python.h>

#include <memory>

#include "embedded/database.h"
#include "embedded/stream_lease.h"
#include "py/dataframe/stream_registry.h"
#include "py/embedded/thread_mode.h"
#include "py/method.h"
#include "py/types/record.h"

namespace quivel_py {

class PreparedTracking;
class TransactionTracking;

struct DatabaseState {
  std::shared_ptr<DatabaseControl> control;
  // The leases of the live SQL row streams, for the close to finish.
  std::shared_ptr<quivel_embedded::StreamRegistry> streams;
  // The live DataFrame streams, for the close to close.
  std::shared_ptr<dataframe::DataFrameStreamRegistry> dataframe_streams;
  // Every transaction begun here, for the close to roll back.
  std::shared_ptr<TransactionTracking> transactions;
  // Every statement prepared here, for the close to let go of.
  std::shared_ptr<PreparedTracking> prepared;
  std::shared_ptr<quivel_embedded::Database> database;  // null after a successful close
  bool in_memory = false;  // made by new, open_in_memory or open_with_config
};

PyTypeObject* database_type();

// The engine database of an open Database: the control's checks first, then
// "database is closed" when close already released it. The caller keeps
// the returned handle for the call, so the engine database outlives a close
// that another object's call could not stop.
std::shared_ptr<quivel_embedded::Database> open_database(const DatabaseState& state);

// Runs a method body on an open Database, holding the object shared for
// the whole call; `body` gets the state and its own handle on the engine
// database. Arguments are converted before, by the caller.
template <class F>
PyObject* with_open_database(PyObject* self, F&& body) {
  auto& object = record::as<DatabaseState>(self);
  BorrowFlag::Shared shared(object.borrow);
  std::shared_ptr<quivel_embedded::Database> database = open_database(object.value);
  return body(object.value, database);
}

// Methods that other files implement, entered in the class's method table.
PyObject* database_prepare(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_flush(PyObject* self, PyObject* unused);
PyObject* database_memory_usage(PyObject* self, PyObject* unused);
PyObject* database_list_sequences(PyObject* self, PyObject* unused);
PyObject* database_begin(PyObject* self, PyObject* args, PyObject* kwargs);
// The CSV copy through Python file objects.
PyObject* database_copy_from_csv(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_copy_to_csv(PyObject* self, PyObject* args, PyObject* kwargs);
// The named HNSW administration.
PyObject* database_create_hnsw_index(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_search_hnsw(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_get_hnsw_stats(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_drop_hnsw_index(PyObject* self, PyObject* args, PyObject* kwargs);
// For tests: (entries, entries whose Transaction still lives) of the
// tracking list.
PyObject* database_tracked_transactions(PyObject* self, PyObject* unused);
PyObject* database_execute_sql_stream(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_query_stream(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_tracked_streams(PyObject* self, PyObject* unused);
PyObject* database_tracked_dataframe_streams(PyObject* self, PyObject* unused);
// The asynchronous stream factories.
PyObject* database_open_native_async_sql_stream(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_open_native_async_query_stream(PyObject* self, PyObject* args, PyObject* kwargs);
// Shared execution and the cluster reports.
PyObject* database_execute_shared(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* database_cluster_status(PyObject* self, PyObject* unused);
PyObject* database_routing_diagnostics(PyObject* self, PyObject* unused);

}  // namespace quivel_py
