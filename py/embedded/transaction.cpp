/*
 * Runs the life of a Python transaction: begun through the database, used for statements, and
 * ended by commit, rollback, leaving a with block or being freed. The lifecycle state and the
 * engine transaction have a mutex each; where both are held, state_mutex is taken first. Failures
 * met while the interpreter lock is released travel as Deferred values and are raised once it is
 * back. A registry of weak entries lets the database roll back transactions still open, which
 * leaves their engine transaction null.
 */
#include "py/embedded/transaction.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "py/embedded/convert.h"
#include "py/embedded/database.h"
#include "py/embedded/native_async.h"
#include "py/embedded/sql.h"
#include "py/error.h"
#include "py/types/enums.h"
#include "py/types/record.h"

namespace quivel_py {

namespace {

namespace nb = nanobind;
using error::checked;
using quivel_core::OwnedSessionState;
using State = TransactionInner::State;

// Ends the engine transaction with `end` (its commit or its rollback) and
// discards it whatever that returns: the lifecycle ends `done` on success
// and rolled back on failure, also when `end` throws (exhausted memory),
// since a transaction whose end was attempted is over either way. The
// caller holds both locks.
Outcome<void> end_transaction(TransactionInner& inner,
                              quivel_embedded::Result<void> (quivel_embedded::OwnedEmbeddedTransaction::*end)(),
                              State done) {
  quivel_embedded::Result<void> ended;
  try {
    ended = (*inner.transaction.*end)();
  } catch (...) {
    inner.transaction.reset();
    inner.state = State::RolledBack;
    throw;
  }
  inner.transaction.reset();
  // The result is read for the state before it is moved out below. A failed commit leaves
  // rolled_back, so calling commit again gives the closed error, not a second attempt.
  inner.state = ended ? done : State::RolledBack;
  return deferred(std::move(ended));
}

Outcome<void> roll_back(TransactionInner& inner) {
  return end_transaction(inner, &quivel_embedded::OwnedEmbeddedTransaction::rollback, State::RolledBack);
}

const char* state_name(State state) {
  switch (state) {
    case State::Active:
      return "active";
    case State::Committed:
      return "committed";
    case State::RolledBack:
      break;
  }
  return "rolled_back";
}

// What open streams do to the transaction, read from its session each time.
// A transaction whose statement failed is committable no more: its commit
// refuses, so it must be rolled back like one whose stream failed.
const char* stream_effect(const quivel_embedded::OwnedEmbeddedTransaction* txn) {
  // The caller holds transaction_mutex, as the session is read through the pointer. Null means
  // that the transaction was ended or that the database rolled it back.
  if (txn == nullptr) return "closed";
  switch (txn->session().status()) {
    case OwnedSessionState::Idle:
    case OwnedSessionState::StepSucceeded:
      // Both a fresh session and one whose last step succeeded may commit, unless a statement
      // failed: the session status does not show that, so failed() decides.
      return txn->failed() ? "must_abort" : "committable";
    case OwnedSessionState::Leased:
      return "active";
    case OwnedSessionState::StepFailed:
      return "must_abort";
    case OwnedSessionState::Committed:
    case OwnedSessionState::RolledBack:
    case OwnedSessionState::Finishing:
      break;
  }
  return "closed";
}

// The borrow goes into the caller's optional, so it lasts until that variable leaves scope; the
// returned reference must not be used after that.
PyTransaction& shared_state(PyObject* self, std::optional<BorrowFlag::Shared>& shared) {
  auto& object = record::as<PyTransaction>(self);
  shared.emplace(object.borrow);
  return object.value;
}

PyObject* txn_status(PyObject* self, void*) {
  return error::guard([&] {
    std::optional<BorrowFlag::Shared> shared;
    PyTransaction& txn = shared_state(self, shared);
    // Only the thread is checked, not the database's state, so the status can be read after a
    // close.
    txn.control->check_thread();
    TransactionInner& inner = *txn.inner;
    // The two locks one after the other, never nested.
    const auto [state, effect] = without_gil([&] {
      State read;
      {
        std::lock_guard lock(inner.state_mutex);
        read = inner.state;
      }
      std::lock_guard lock(inner.transaction_mutex);
      return std::pair{read, stream_effect(inner.transaction.get())};
    });
    nb::object dict = checked(PyDict_New());
    nb::object state_text = checked(PyUnicode_FromString(state_name(state)));
    nb::object effect_text = checked(PyUnicode_FromString(effect));
    if (PyDict_SetItemString(dict.ptr(), "state", state_text.ptr()) != 0 ||
        PyDict_SetItemString(dict.ptr(), "stream_effect", effect_text.ptr()) != 0) {
      error::throw_current();
    }
    return dict.release().ptr();
  });
}

PyObject* txn_execute_sql(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    const sql::SqlArguments call = sql::sql_arguments(args, kwargs, "O|O:execute_sql");
    std::optional<BorrowFlag::Shared> shared;
    PyTransaction& txn = shared_state(self, shared);
    // Plain values go to the engine as they are, the others as their literals.
    const auto plain = sql::plain_params(call.text, call.params);
    // At most one of the two forms is filled, and both are made before the engine runs, as they
    // read Python objects. The callback just picks between them.
    const std::vector<std::string> rendered = plain ? std::vector<std::string>()
                                                    : sql::rendered_params(call.text, call.params);
    auto result = settle(txn.run_active(
        [&](quivel_embedded::OwnedEmbeddedTransaction& owned) -> Outcome<quivel_sql::ExecutionResult> {
          auto executed = plain ? owned.execute_sql(call.text, std::span(*plain)) : owned.execute_sql(call.text, rendered);
          if (!executed) return std::unexpected(Deferred::embedded(std::move(executed).error()));
          return std::move(*executed);
        }));
    return sql::execution_result_to_py(result).release().ptr();
  });
}

// No database check: a commit is accepted from any thread, also after the
// database closed (which finds the engine transaction gone).
PyObject* txn_commit(PyObject* self, PyObject*) {
  return error::guard([&] {
    std::optional<BorrowFlag::Shared> shared;
    TransactionInner& inner = *shared_state(self, shared).inner;
    settle(without_gil([&]() -> Outcome<void> {
      // Held until the engine commit returns, so a second commit waits here, then finds the state
      // no longer active and refuses as closed instead of ending the transaction twice.
      std::lock_guard state_lock(inner.state_mutex);
      if (inner.state != State::Active) return std::unexpected(Deferred::closed());
      std::lock_guard lock(inner.transaction_mutex);
      if (!inner.transaction) return std::unexpected(Deferred::closed());
      // Both refusals leave the state active and the engine transaction in place: the caller can
      // finish the stream and commit, or roll back after a failed step. A failed statement is not
      // caught here but by the engine's commit, and end_transaction then leaves the transaction
      // rolled back.
      switch (inner.transaction->session().status()) {
        case OwnedSessionState::Leased:
          return std::unexpected(
              Deferred::stream("stream_active", "commit is not allowed while a transaction stream is active"));
        case OwnedSessionState::StepFailed:
          return std::unexpected(
              Deferred::stream("stream_abort_required", "transaction stream requires rollback before commit"));
        default:
          break;
      }
      return end_transaction(inner, &quivel_embedded::OwnedEmbeddedTransaction::commit, State::Committed);
    }));
    Py_RETURN_NONE;
  });
}

// A step that failed under a stream does not block a rollback; a stream
// still holding the lease does.
PyObject* txn_rollback(PyObject* self, PyObject*) {
  return error::guard([&] {
    std::optional<BorrowFlag::Shared> shared;
    TransactionInner& inner = *shared_state(self, shared).inner;
    settle(without_gil([&]() -> Outcome<void> {
      {
        // The lease is looked at first under a short lock of its own, so an open stream gives
        // "stream_active" and leaves the transaction active. The scope ends before state_mutex is
        // taken: holding on to the lock would reverse the order used by commit and could deadlock
        // with it.
        std::lock_guard lock(inner.transaction_mutex);
        if (inner.transaction && inner.transaction->session().status() == OwnedSessionState::Leased) {
          return std::unexpected(
              Deferred::stream("stream_active", "rollback is not allowed while a transaction stream is active"));
        }
      }
      std::lock_guard state_lock(inner.state_mutex);
      if (inner.state != State::Active) return std::unexpected(Deferred::closed());
      std::lock_guard lock(inner.transaction_mutex);
      // A database close may have taken the engine transaction while the state still says active.
      if (!inner.transaction) return std::unexpected(Deferred::closed());
      return roll_back(inner);
    }));
    Py_RETURN_NONE;
  });
}

// Entering begins nothing, since the engine transaction runs from database_begin on; it checks
// that the database is open and the transaction active. Returning self makes the `as` name the
// same object.
PyObject* txn_enter(PyObject* self, PyObject*) {
  return error::guard([&] {
    auto& object = record::as<PyTransaction>(self);
    BorrowFlag::Exclusive exclusive(object.borrow);
    PyTransaction& txn = object.value;
    txn.control->ensure_open();
    if (!without_gil([&] { return txn.is_active(); })) throw error::to_py_err("transaction is closed");
    return Py_NewRef(self);
  });
}

// Rolls back what the block left open, with or without an exception, and
// never suppresses one. No stream check: the session itself refuses a
// rollback while a stream holds its lease.
PyObject* txn_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"_exc_type", "_exc", "_traceback", nullptr};
    PyObject* ignored[3] = {nullptr, nullptr, nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:__exit__", const_cast<char**>(keywords), &ignored[0],
                                     &ignored[1], &ignored[2])) {
      error::throw_current();
    }
    std::optional<BorrowFlag::Shared> shared;
    TransactionInner& inner = *shared_state(self, shared).inner;
    settle(without_gil([&]() -> Outcome<void> {
      std::lock_guard state_lock(inner.state_mutex);
      // Committed or rolled back inside the block: nothing to do.
      if (inner.state != State::Active) return {};
      std::lock_guard lock(inner.transaction_mutex);
      if (!inner.transaction) return std::unexpected(Deferred::closed());
      return roll_back(inner);
    }));
    return Py_NewRef(Py_False);
  });
}

// CPython exposes the text ahead of `--` as the signature, with $self as the bound argument.
// Nothing checks it against the parser, so a changed parameter must be changed in both. The body
// macro has to be a string literal to join its neighbours.
constexpr char kExecuteSqlDoc[] =
    "execute_sql($self, sql, params=None)\n--\n\n"
    "SQL をこのトランザクション内で実行する（コミットは行わない）。\n"
    "\n"
    QUIVEL_EXECUTE_SQL_DOC_BODY
    "    QuivelError: SQL の解析・実行エラー、または終了したトランザクション（`code` を設定）。";

constexpr char kGetVectorDoc[] =
    "get_vector($self, key, metric, zero_copy_return=True)\n--\n\n"
    "ベクトルを取得する\n"
    "\n"
    "# Arguments\n"
    "* `key` - ベクトルのキー\n"
    "* `metric` - メトリック（保存時と一致する必要がある）\n"
    "* `zero_copy_return` - True の場合、所有権移譲によるゼロコピー返却\n"
    "\n"
    "# Returns\n"
    "NumPy ndarray (float32)\n"
    "\n"
    "# Raises\n"
    "KeyError: キーが存在しない場合";

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

// The type refers to this table for as long as it lives, hence the static storage; the null entry
// ends it. kKeywords must match functions that take kwargs.
PyMethodDef methods[] = {
    {"execute_sql", cfunction(&txn_execute_sql), kKeywords, kExecuteSqlDoc},
    {"commit", cfunction(&txn_commit), METH_NOARGS, "commit($self)\n--\n\n"},
    {"rollback", cfunction(&txn_rollback), METH_NOARGS, "rollback($self)\n--\n\n"},
    {"__enter__", cfunction(&txn_enter), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", cfunction(&txn_exit), kKeywords,
     "__exit__($self, _exc_type=None, _exc=None, _traceback=None)\n--\n\n"},
    {"query_stream", cfunction(&transaction_query_stream), kKeywords,
     "query_stream($self, scan, *, resource_limit_bytes=None, timeout=None)\n--\n\n"
     "Open a transaction-isolated table scan.  Unsupported `LocalScan` variants are rejected\n"
     "before a transaction cursor lease opens rather than being detached from the transaction."},
    {"execute_sql_stream", cfunction(&transaction_execute_sql_stream), kKeywords,
     "execute_sql_stream($self, sql, params=None, *, resource_limit_bytes=None, timeout=None)\n--\n\n"
     "Open a local SELECT stream within this explicit transaction.\n"
     "\n"
     "Preflight runs before a transaction lease is acquired.  The returned stream shares the\n"
     "owned transaction session, so normal exhaustion is committable while close/cancel/failure\n"
     "records the conservative abort requirement."},
    {"_open_native_async_sql_stream", cfunction(&transaction_open_native_async_sql_stream), kKeywords,
     QUIVEL_NATIVE_ASYNC_SQL_SIGNATURE "Internal native bridge factory used only by `quivel.asyncio`."},
    {"_open_native_async_query_stream", cfunction(&transaction_open_native_async_query_stream), kKeywords,
     QUIVEL_NATIVE_ASYNC_QUERY_SIGNATURE
     "Internal native async factory for the transaction-isolated table-scan subset."},
    {"get", cfunction(&transaction_get), kKeywords, "get($self, key)\n--\n\n"},
    {"put", cfunction(&transaction_put), kKeywords, "put($self, key, value)\n--\n\n"},
    {"delete", cfunction(&transaction_delete), kKeywords, "delete($self, key)\n--\n\n"},
    {"get_vector", cfunction(&transaction_get_vector), kKeywords, kGetVectorDoc},
    {"get_vectors", cfunction(&transaction_get_vectors), kKeywords,
     "get_vectors($self, keys, metric, zero_copy_return=True)\n--\n\n"},
    {"upsert_vector", cfunction(&transaction_upsert_vector), kKeywords,
     "upsert_vector($self, key, metadata, vector, metric)\n--\n\n"},
    {"search_similar", cfunction(&transaction_search_similar), kKeywords,
     "search_similar($self, query, metric, k, filter_keys=None, return_vectors=False, zero_copy_return=True)\n--\n\n"},
    {"upsert_to_hnsw", cfunction(&transaction_upsert_to_hnsw), kKeywords,
     "upsert_to_hnsw($self, name, key, vector, metadata=None)\n--\n\n"},
    {"upsert_to_hnsw_batch", cfunction(&transaction_upsert_to_hnsw_batch), kKeywords,
     "upsert_to_hnsw_batch($self, name, keys, vectors, metadata=None)\n--\n\n"},
    {"delete_from_hnsw", cfunction(&transaction_delete_from_hnsw), kKeywords, "delete_from_hnsw($self, name, key)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"status", &txn_status, nullptr,
     "Return the transaction's current public lifecycle state.\n\n"
     "`stream_effect` is derived from the owned session state, so callers can distinguish an\n"
     "active lease from a committable or abort-required transaction.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Absent or None is read-only; otherwise a TxnMode.
quivel_core::TxnMode txn_mode_argument(PyObject* value) {
  if (value == nullptr || value == Py_None) return quivel_core::TxnMode::ReadOnly;
  const std::optional<std::uint8_t> variant = enums::variant_of(enums::txn_mode_type(), value);
  if (!variant) {
    PyErr_Format(PyExc_TypeError, "argument 'mode': '%.200s' object is not a TxnMode", Py_TYPE(value)->tp_name);
    error::throw_current();
  }
  // Variant 0 is read-only and any other is read-write, so the Python enum must keep read-only at
  // 0.
  return *variant == 0 ? quivel_core::TxnMode::ReadOnly : quivel_core::TxnMode::ReadWrite;
}

}  // namespace

// Needs the interpreter lock, as it builds Python exceptions; code running without that lock
// returns a Deferred instead. The embedded error is dereferenced only after the two other kinds
// have thrown.
void Deferred::raise() const {
  switch (kind_) {
    case Kind::General:
      throw error::to_py_err(message_);
    case Kind::Stream:
      throw error::stream_error(code_, message_);
    case Kind::Embedded:
      break;
  }
  throw error::embedded_err(*embedded_);
}

Outcome<std::shared_ptr<TransactionInner>> TransactionTracking::begin(const DatabaseControl& control,
                                                                      quivel_embedded::Database& database,
                                                                      quivel_core::TxnMode mode) {
  // Stays locked through the engine's begin and the insertion, so roll_back_open cannot run
  // between the two and miss a transaction. The state is read directly, as ensure_open raises
  // Python errors and database_begin has released the interpreter lock.
  std::lock_guard lock(mutex_);
  // Asked again under the lock, so a close that is under way either
  // refuses this begin or meets its entry.
  switch (control.state()) {
    case DatabaseControl::State::Open:
      break;
    case DatabaseControl::State::Closing:
      return std::unexpected(Deferred::general("database is closing"));
    case DatabaseControl::State::Closed:
      return std::unexpected(Deferred::general("database is closed"));
  }
  auto txn = database.begin_owned_embedded_transaction(mode);
  if (!txn) return std::unexpected(Deferred::embedded(std::move(txn).error()));
  auto inner = std::make_shared<TransactionInner>(std::move(*txn));
  entries_.push_back(inner);
  // Pruning waits until the list has doubled since the last time, which keeps its cost per begin
  // low on average. If 100 entries were left and the floor is no higher, the next pruning comes at
  // 200; if 150 of those survive, the one after comes at 300.
  if (entries_.size() >= 2 * std::max(size_after_pruning_, kPruneFloor)) {
    std::erase_if(entries_, [](const std::weak_ptr<TransactionInner>& entry) { return entry.expired(); });
    size_after_pruning_ = entries_.size();
  }
  return inner;
}

// Tries every entry even after a failure and returns the first error, or none. An entry leaves the
// list when its object is gone, its engine transaction has already ended or its rollback succeeds;
// a failed one keeps its engine transaction, unlike in end_transaction, so that another call can
// try again. Of three entries where one is expired, one rolls back and one fails, the last
// remains.
std::optional<quivel_embedded::Error> TransactionTracking::roll_back_open() {
  std::lock_guard lock(mutex_);
  std::optional<quivel_embedded::Error> first;
  std::erase_if(entries_, [&](const std::weak_ptr<TransactionInner>& entry) {
    // Declared before the lock guard, so the mutex is released before this reference, perhaps the
    // last, goes away.
    const std::shared_ptr<TransactionInner> inner = entry.lock();
    if (!inner) return true;
    std::lock_guard txn_lock(inner->transaction_mutex);
    if (!inner->transaction) return true;
    quivel_embedded::Result<void> rolled_back = inner->transaction->rollback();
    if (rolled_back) {
      // The lifecycle state is not changed here: commit and rollback refuse on the null pointer,
      // and the destructor records the rolled back state.
      inner->transaction.reset();
      return true;
    }
    if (!first) first = std::move(rolled_back).error();
    return false;
  });
  size_after_pruning_ = entries_.size();
  return first;
}

// Expired entries count in the first number until they are pruned, so two live transactions and a
// freed one can give (3, 2).
std::pair<std::size_t, std::size_t> TransactionTracking::counts() {
  std::lock_guard lock(mutex_);
  const auto live = std::ranges::count_if(entries_, [](const auto& entry) { return !entry.expired(); });
  return {entries_.size(), static_cast<std::size_t>(live)};
}

bool PyTransaction::is_active() {
  std::lock_guard lock(inner->state_mutex);
  return inner->state == State::Active;
}

// The interpreter frees the object holding its lock; the locks are waited
// for without it, like everywhere else. A failed rollback is dropped, one
// that ran out of memory as well; a broken invariant cannot be raised from
// here and is reported as unraisable instead.
PyTransaction::~PyTransaction() {
  if (!inner) return;  // moved from
  try {
    without_gil([&] {
      std::lock_guard state_lock(inner->state_mutex);
      if (inner->state != State::Active) return;
      std::lock_guard lock(inner->transaction_mutex);
      if (!inner->transaction) {
        inner->state = State::RolledBack;
        return;
      }
      // Memory failures are dropped here, after end_transaction has discarded the engine
      // transaction and set the state; other exceptions go on to the outer handler.
      try {
        (void)roll_back(*inner);
      } catch (const std::bad_alloc&) {
      } catch (const std::length_error&) {
      }
    });
  } catch (const std::exception& e) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    // The object can be freed while another Python exception is pending, and setting the fault
    // would overwrite it. That one is put aside, the fault reported, which also clears it, and the
    // first restored.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_SetString(error::internal_fault_class(), e.what());
    PyErr_WriteUnraisable(nullptr);
    PyErr_Restore(type, value, traceback);
  }
}

PyObject* database_begin(PyObject* self, PyObject* args, PyObject* kwargs) {
  return error::guard([&] {
    static const char* const keywords[] = {"mode", nullptr};
    PyObject* mode_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:begin", const_cast<char**>(keywords), &mode_arg)) {
      error::throw_current();
    }
    // Converted before the database is looked at, so a wrong mode raises TypeError whatever the
    // state of the database.
    const quivel_core::TxnMode mode = txn_mode_argument(mode_arg);
    return with_open_database(self, [&](DatabaseState& state, const std::shared_ptr<quivel_embedded::Database>& db) {
      std::shared_ptr<TransactionInner> inner =
          settle(without_gil([&] { return state.transactions->begin(*state.control, *db, mode); }));
      // Should the object not be made, the state's destruction rolls back.
      return record::make(transaction_type(), PyTransaction{state.control, state.streams, std::move(inner)});
    });
  });
}

PyObject* database_tracked_transactions(PyObject* self, PyObject*) {
  return error::guard([&] {
    auto& object = record::as<DatabaseState>(self);
    BorrowFlag::Shared shared(object.borrow);
    // A copy of the pointer keeps the registry alive while the interpreter lock is released. The
    // database need not be open.
    const std::shared_ptr<TransactionTracking> tracking = object.value.transactions;
    const auto [entries, live] = without_gil([&] { return tracking->counts(); });
    return checked(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(entries), static_cast<Py_ssize_t>(live)))
        .release()
        .ptr();
  });
}

PyTypeObject* transaction_type() {
  // Made at the first call and kept for good; the null test has no lock of its own and relies on
  // the interpreter lock. Should making the type raise, the pointer stays null and the next call
  // tries again.
  static PyTypeObject* type = nullptr;
  if (type == nullptr) type = record::make_type<PyTransaction>("transaction.Transaction", nullptr, getset, nullptr, methods);
  return type;
}

}  // namespace quivel_py
