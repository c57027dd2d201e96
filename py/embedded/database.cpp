/*
 * Opens engine databases for Python, runs SQL on them and closes them in a fixed order. The opens
 * parse their arguments, call the engine with the interpreter lock released and wrap the result in
 * an object with its own control and tracking lists. SQL calls borrow that object shared and get a
 * counted engine handle from open_database, which asks the control first. The close borrows it
 * exclusively and winds down streams, transactions and prepared statements before the engine
 * database they work on. A step that fails puts the control back to open, so the order can be run
 * again.
 */
#include "py/embedded/database.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "py/dataframe/stream.h"
#include "py/embedded/convert.h"
#include "py/embedded/native_async.h"
#include "py/embedded/prepared.h"
#include "py/embedded/sql.h"
#include "py/embedded/transaction.h"
#include "py/error.h"
#include "py/gil.h"
#include "py/types/config.h"
#include "py/types/enums.h"

namespace quivel_py {

namespace {

using error::value_or_raise;
using quivel_embedded::Result;

// The new Database around a just opened engine database; in single mode the
// calling thread becomes the only one that may use it.
PyObject* from_db(std::shared_ptr<quivel_embedded::Database> database, bool in_memory, ThreadMode mode) {
  // The initialisers are positional and must follow the field order of DatabaseState. The control
  // and the four tracking objects are made here for each Database and are never null afterwards,
  // which is why the close uses them without a check.
  return record::make(database_type(),
                      DatabaseState{std::make_shared<DatabaseControl>(mode),
                                    std::make_shared<quivel_embedded::StreamRegistry>(),
                                    std::make_shared<dataframe::DataFrameStreamRegistry>(),
                                    std::make_shared<TransactionTracking>(), std::make_shared<PreparedTracking>(),
                                    std::move(database), in_memory});
}

// The keyword-only `thread_mode` of the opens, after `leading` positional
// arguments (at most one) that the format names.
void parse_open_arguments(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                          PyObject** leading, PyObject** thread_mode) {
  // The format must agree with `leading`: null means that the format has one object to store,
  // otherwise two, with the positional one first. A mismatch would make the parser write through
  // the wrong pointer. Python leaves the target of an absent optional argument untouched, so
  // callers start theirs at nullptr.
  const bool ok = leading == nullptr
                      ? PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), thread_mode)
                      : PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), leading,
                                                    thread_mode);
  // The parser has already set the Python exception; this only carries it out as a C++ one.
  if (!ok) error::throw_current();
}

// `new` and `open_in_memory`: in memory, only `thread_mode` to parse.
template <auto Open, const char* Format>
PyObject* db_open_thread_mode_only(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"thread_mode", nullptr};
    PyObject* mode_arg = nullptr;
    parse_open_arguments(args, kwargs, Format, keywords, nullptr, &mode_arg);
    // Parsed before the engine is called, so that a bad mode raises without a database having been
    // opened.
    const ThreadMode mode = parse_thread_mode(mode_arg);
    // Only the engine call runs without the interpreter lock. Its Result is unpacked after the
    // lock is back, because turning a failure into a Python exception needs it.
    auto db = value_or_raise(without_gil([] { return Open(); }));
    return from_db(std::move(db), true, mode);
  });
}

// Named arrays, because a string literal cannot be a template argument. In the format, `|` starts
// the optional arguments, `$` makes those after it keyword-only, and the text after the colon is
// the function name that Python puts in its argument errors.
constexpr char kNewFormat[] = "|$O:new";
constexpr char kOpenInMemoryFormat[] = "|$O:open_in_memory";

// Of the opens, the one that takes a path, and the one that records the database as not in memory.
// The path is converted before the mode, so if both are bad the path's error is raised.
PyObject* db_open(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"path", "thread_mode", nullptr};
    PyObject* path_arg = nullptr;
    PyObject* mode_arg = nullptr;
    parse_open_arguments(args, kwargs, "O|$O:open", keywords, &path_arg, &mode_arg);
    // An owned copy of the text, so that the engine call below reads no Python memory while the
    // interpreter lock is released.
    const std::filesystem::path path{std::string(sql::str_argument(path_arg, "path"))};
    const ThreadMode mode = parse_thread_mode(mode_arg);
    auto db = value_or_raise(without_gil([&] { return quivel_embedded::Database::open(path); }));
    return from_db(std::move(db), false, mode);
  });
}

// Takes its settings from a config object in place of a path, and so marks the database as in
// memory, like the opens without a path.
PyObject* db_open_with_config(PyObject*, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"config", "thread_mode", nullptr};
    PyObject* config_arg = nullptr;
    PyObject* mode_arg = nullptr;
    parse_open_arguments(args, kwargs, "O|$O:open_with_config", keywords, &config_arg, &mode_arg);
    // An empty optional means that the object is of another type; it is reported as a TypeError
    // naming that type, with the name cut at 200 bytes.
    const std::optional<types::EmbeddedConfigValue> config = types::embedded_config_of(config_arg);
    if (!config) {
      PyErr_Format(PyExc_TypeError, "argument 'config': '%.200s' object is not an EmbeddedConfig",
                   Py_TYPE(config_arg)->tp_name);
      error::throw_current();
    }
    const ThreadMode mode = parse_thread_mode(mode_arg);
    // The memory limit is the one setting carried over to the engine, copied out here so that the
    // open needs no Python object.
    const quivel_embedded::EmbeddedConfig engine_config{config->memory_limit_bytes};
    auto db = value_or_raise(without_gil([&] { return quivel_embedded::Database::open_with_config(engine_config); }));
    return from_db(std::move(db), true, mode);
  });
}

// Each failing step opens the database again, so that a later close
// retries; what it finished stays finished.
PyObject* db_close(PyObject* self, PyObject*) {
  return error::guard([&]() -> PyObject* {
    auto& object = record::as<DatabaseState>(self);
    // Exclusive, where with_open_database holds the same flag shared for a whole call: a close and
    // a method body on this object cannot overlap, so the state is not taken apart under a running
    // statement.
    BorrowFlag::Exclusive exclusive(object.borrow);
    DatabaseState& state = object.value;
    // On false there is nothing to close: the call returns None and touches none of the state
    // below.
    if (!state.control->begin_close()) Py_RETURN_NONE;
    // A step that fails leaves the database open again before its error is
    // raised, also one that throws (exhausted memory, say), so that the
    // close can be called again.
    try {
      // Live result streams end as closed, in the order they were opened,
      // with the registry lock released; the first failure stops the close.
      const std::shared_ptr<quivel_embedded::StreamRegistry> streams = state.streams;
      // The failure leaves the unlocked section as a plain value and is raised only after it. With
      // three live leases of which the second fails, the first is finished, the third is not
      // tried, and the later steps of the close do not run.
      std::optional<quivel_embedded::NativeStreamError> stream_failed = without_gil([&] {
        std::optional<quivel_embedded::NativeStreamError> failed;
        for (const quivel_embedded::StreamLease& lease : streams->live()) {
          if (auto finished = lease.finish_native(quivel_embedded::LeaseOutcome::Closed); !finished) {
            failed = std::move(finished).error();
            break;
          }
        }
        return failed;
      });
      if (stream_failed) throw error::stream_error(stream_failed->code, stream_failed->message);
      // Then the DataFrame streams, the same way. A batch read in progress
      // on a bridge's worker holds its stream's lock, which the close
      // waits for.
      for (const auto& inner : state.dataframe_streams->live()) dataframe::close_dataframe_stream(*inner);
      // Open transactions are rolled back; their objects stay active, and
      // find their engine transaction gone.
      const std::shared_ptr<TransactionTracking> tracking = state.transactions;
      // The shared handle keeps the tracking list alive while the interpreter lock is released.
      // This comes after the streams and before the engine's own close, which must not meet
      // transactions still open.
      if (std::optional<quivel_embedded::Error> failed = without_gil([&] { return tracking->roll_back_open(); })) {
        throw error::embedded_err(*failed);
      }
      // Prepared statements let go of the engine database, a run on
      // another thread waited for; they refuse every later call.
      const std::shared_ptr<PreparedTracking> prepared = state.prepared;
      without_gil([&] { prepared->release_all(); });
      if (state.database) {
        // A second handle for the unlocked call; state.database itself stays set until the close
        // has succeeded, so a retry still has a database to close.
        const std::shared_ptr<quivel_embedded::Database> db = state.database;
        Result<void> closed = without_gil([&] { return db->close(); });
        if (!closed) throw error::embedded_err(closed.error());
      }
    } catch (...) {
      // Undoes begin_close before the error travels on. Without it the control would stay in the
      // closing state although the engine database is still held.
      state.control->reopen_after_close_failure();
      throw;
    }
    // Reached only when every step succeeded. Another holder of the engine handle can still keep
    // that object in memory; this Database just gives up its own share before the control is
    // marked closed.
    state.database.reset();
    state.control->finish_close();
    Py_RETURN_NONE;
  });
}

PyObject* db_thread_mode(PyObject* self, void*) {
  return error::guard([&] {
    auto& object = record::as<DatabaseState>(self);
    BorrowFlag::Shared shared(object.borrow);
    // Even this plain property is refused when the control's check fails, so it cannot be read
    // from a closed database.
    object.value.control->ensure_open();
    PyObject* mode = enums::new_variant(enums::thread_mode_type(),
                                        static_cast<std::uint8_t>(object.value.control->thread_mode()));
    if (mode == nullptr) error::throw_current();
    return mode;
  });
}

PyObject* db_execute_sql(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    // Arguments are converted before the object is borrowed, so a wrong argument is reported even
    // on a closed database.
    const sql::SqlArguments call = sql::sql_arguments(args, kwargs, "O|O:execute_sql");
    return with_open_database(self, [&](DatabaseState&, const std::shared_ptr<quivel_embedded::Database>& db) {
      // The text goes to the engine with its parameters apart, so that one
      // text repeated with other values is parsed and planned once.
      const std::vector<std::string> rendered = sql::rendered_params(call.text, call.params);
      // The text and the rendered values are captured by reference; both outlive the call, which
      // ends before this body returns. The result becomes Python objects only after the lock is
      // back.
      auto result = value_or_raise(without_gil([&] { return db->execute_sql(call.text, rendered); }));
      return sql::execution_result_to_py(result).release().ptr();
    });
  });
}

// Python passes a null self to a METH_STATIC function, which is why the opens leave their first
// parameter unnamed.
constexpr int kStatic = METH_STATIC | METH_VARARGS | METH_KEYWORDS;
constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

// In each docstring the part before `--` is the signature that Python shows for the method, so it
// has to be kept in step with the keywords the function parses. The all-null entry ends the table,
// and Python keeps pointers into it, so it needs static storage.
PyMethodDef methods[] = {
    {"new", cfunction(&db_open_thread_mode_only<&quivel_embedded::Database::open_new, kNewFormat>), kStatic,
     "new(*, thread_mode=None)\n--\n\n"},
    {"open", cfunction(&db_open), kStatic, "open(path, *, thread_mode=None)\n--\n\n"},
    {"open_in_memory",
     cfunction(&db_open_thread_mode_only<&quivel_embedded::Database::open_in_memory, kOpenInMemoryFormat>), kStatic,
     "open_in_memory(*, thread_mode=None)\n--\n\n"},
    {"open_with_config", cfunction(&db_open_with_config), kStatic,
     "open_with_config(config, *, thread_mode=None)\n--\n\n"},
    {"close", cfunction(&db_close), METH_NOARGS, "close($self)\n--\n\n"},
    {"execute_sql", cfunction(&db_execute_sql), kKeywords,
     "execute_sql($self, sql, params=None)\n--\n\n"
     "SQL を実行する（auto-commit）。\n"
     "\n"
     QUIVEL_EXECUTE_SQL_DOC_BODY
     "    QuivelError: SQL の解析・実行エラー（`code` に QUIVEL-P/S/C/E### を設定）。"},
    {"prepare", cfunction(&database_prepare), kKeywords, "prepare($self, sql)\n--\n\n"},
    {"begin", cfunction(&database_begin), kKeywords, "begin($self, mode=None)\n--\n\n"},
    {"flush", cfunction(&database_flush), METH_NOARGS, "flush($self)\n--\n\n"},
    {"memory_usage", cfunction(&database_memory_usage), METH_NOARGS, "memory_usage($self)\n--\n\n"},
    {"list_sequences", cfunction(&database_list_sequences), METH_NOARGS,
     "list_sequences($self)\n--\n\nReturn sequence definitions and current allocation state."},
    {"create_hnsw_index", cfunction(&database_create_hnsw_index), kKeywords,
     "create_hnsw_index($self, name, config)\n--\n\n"},
    {"search_hnsw", cfunction(&database_search_hnsw), kKeywords,
     "search_hnsw($self, name, query, k, ef_search=None)\n--\n\n"},
    {"get_hnsw_stats", cfunction(&database_get_hnsw_stats), kKeywords, "get_hnsw_stats($self, name)\n--\n\n"},
    {"drop_hnsw_index", cfunction(&database_drop_hnsw_index), kKeywords, "drop_hnsw_index($self, name)\n--\n\n"},
    {"copy_to_csv", cfunction(&database_copy_to_csv), kKeywords,
     "copy_to_csv($self, table, destination, header=False)\n--\n\n"
     "Stream table rows as CSV bytes into a Python binary writer."},
    {"copy_from_csv", cfunction(&database_copy_from_csv), kKeywords,
     "copy_from_csv($self, table, source, header=False)\n--\n\n"
     "Stream CSV bytes from a Python binary reader into a table."},
    {"_tracked_transactions", cfunction(&database_tracked_transactions), METH_NOARGS,
     "_tracked_transactions($self)\n--\n\n"},
    {"execute_sql_stream", cfunction(&database_execute_sql_stream), kKeywords,
     "execute_sql_stream($self, sql, params=None, *, resource_limit_bytes=None, timeout=None)\n--\n\n"
     "Open a local-only, incrementally consumed SQL result stream.\n"
     "\n"
     "Only the documented read-only SELECT subset is accepted: one row table with a row-local\n"
     "WHERE, projection, LIMIT and OFFSET, or a SELECT of literals without FROM.  Unsupported SQL\n"
     "is rejected before an owned session or native cursor is opened."},
    {"query_stream", cfunction(&database_query_stream), kKeywords,
     "query_stream($self, scan, *, resource_limit_bytes=None, timeout=None)\n--\n\n"
     "Open one preflight-validated embedded-local scan stream."},
    {"_tracked_streams", cfunction(&database_tracked_streams), METH_NOARGS, "_tracked_streams($self)\n--\n\n"},
    {"_tracked_dataframe_streams", cfunction(&database_tracked_dataframe_streams), METH_NOARGS,
     "_tracked_dataframe_streams($self)\n--\n\n"},
    {"_open_native_async_sql_stream", cfunction(&database_open_native_async_sql_stream), kKeywords,
     QUIVEL_NATIVE_ASYNC_SQL_SIGNATURE "Internal native bridge factory used only by `quivel.asyncio`."},
    {"_open_native_async_query_stream", cfunction(&database_open_native_async_query_stream), kKeywords,
     QUIVEL_NATIVE_ASYNC_QUERY_SIGNATURE "Internal native async factory for the embedded-local scan subset."},
    {"execute_shared", cfunction(&database_execute_shared), kKeywords,
     "execute_shared($self, execution_id, transaction_id, steps)\n--\n\n"
     "Execute mutation, commit-barrier, and post-commit-read steps through the shared session."},
    {"cluster_status", cfunction(&database_cluster_status), METH_NOARGS,
     "cluster_status($self)\n--\n\n"
     "Return diagnostics owned by this embedded database instance only.\n"
     "\n"
     "This method neither accepts a server target nor creates an HTTP client;\n"
     "its `cluster_control` result is therefore an unavailable local\n"
     "diagnostic, never a claim that multi-node management is configured."},
    {"routing_diagnostics", cfunction(&database_routing_diagnostics), METH_NOARGS,
     "routing_diagnostics($self)\n--\n\n"
     "Return the latest local routing diagnostics without any remote session."},
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given, so assigning to thread_mode raises AttributeError.
PyGetSetDef getset[] = {
    {"thread_mode", &db_thread_mode, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

std::shared_ptr<quivel_embedded::Database> open_database(const DatabaseState& state) {
  state.control->ensure_open();
  // Callers dereference the handle without a check, so a null one must not leave this function.
  if (!state.database) throw error::to_py_err("database is closed");
  return state.database;
}

PyTypeObject* database_type() {
  // Made on first use and kept for the life of the process. The pointer stays null if the creation
  // fails, so the next call tries again.
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = record::make_type<DatabaseState>("database.Database", nullptr, getset, nullptr, methods);
  return type;
}

}  // namespace quivel_py
