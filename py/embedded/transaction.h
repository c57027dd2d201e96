#pragma once

// The Python class Transaction (submodule `transaction`): an explicit
// transaction over an owned transaction of the engine, begun by
// Database.begin and ended by commit, rollback, a `with` block's exit or the
// object's destruction. Its database tracks it, so that a close rolls back
// what is still open.
//
// Two locks guard it: the state lock over the lifecycle state and the
// transaction lock over the engine transaction, taken in that order, and a
// database's tracking lock comes before any transaction lock. No thread
// waits for one of them while it holds the interpreter lock, and none waits
// for the interpreter lock while it holds one: every locked section runs
// with the interpreter lock released and ends before it is taken back, so a
// long commit on one thread never meets a thread that holds the interpreter
// lock and wants the transaction.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "embedded/database.h"
#include "embedded/owned_transaction.h"
#include "embedded/stream_lease.h"
#include "py/borrow.h"
#include "py/embedded/thread_mode.h"
#include "py/gil.h"
#include "py/types/record.h"

namespace quivel_embedded {
class NativeSqlStream;
}  // namespace quivel_embedded

namespace quivel_py {

struct LocalScanValue;
struct StreamOptionArguments;

// A failure met while binding or engine locks were held, made into its
// exception only once they are released and the interpreter lock is back.
class Deferred {
 public:
  // QuivelError QUIVEL-PY999 with `message`.
  static Deferred general(std::string_view message) { return Deferred(Kind::General, message, {}, {}); }
  // QuivelError with a stream code.
  static Deferred stream(std::string_view code, std::string_view message) {
    return Deferred(Kind::Stream, message, code, {});
  }
  static Deferred embedded(quivel_embedded::Error e) { return Deferred(Kind::Embedded, {}, {}, std::move(e)); }
  // "transaction is closed" as this binding's own refusal (QUIVEL-PY999).
  static Deferred closed() { return general("transaction is closed"); }

  // Needs the interpreter lock.
  [[noreturn]] void raise() const;

 private:
  enum class Kind : std::uint8_t { General, Stream, Embedded };
  Deferred(Kind kind, std::string_view message, std::string_view code, std::optional<quivel_embedded::Error> e)
      : kind_(kind), message_(message), code_(code), embedded_(std::move(e)) {}

  Kind kind_;
  std::string_view message_;  // the binding's fixed texts only
  std::string_view code_;
  std::optional<quivel_embedded::Error> embedded_;
};

template <class T>
using Outcome = std::expected<T, Deferred>;

// The value of an outcome, or its failure raised; needs the interpreter lock.
template <class T>
T settle(Outcome<T> outcome) {
  if (!outcome) outcome.error().raise();
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

// An embedded-layer result as an outcome, its failure deferred.
template <class T>
Outcome<T> deferred(quivel_embedded::Result<T> result) {
  if (!result) return std::unexpected(Deferred::embedded(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// What a Transaction shares with its database's tracking list.
struct TransactionInner {
  enum class State : std::uint8_t { Active = 0, Committed = 1, RolledBack = 2 };

  std::mutex state_mutex;  // the state lock
  State state = State::Active;
  std::mutex transaction_mutex;  // the transaction lock
  // Present from begin until the transaction ends, or a database close
  // rolls it back while the state stays active.
  std::unique_ptr<quivel_embedded::OwnedEmbeddedTransaction> transaction;

  explicit TransactionInner(std::unique_ptr<quivel_embedded::OwnedEmbeddedTransaction> txn)
      : transaction(std::move(txn)) {}
};

// Every transaction begun on one database, by weak reference, so that a
// close rolls back those still open. Entries whose Transaction is gone are
// dropped by close and, so that a program beginning one transaction per
// request keeps a bounded list, by begin once the list has doubled since it
// was last pruned.
class TransactionTracking {
 public:
  // Under the tracking lock: refuses a database no longer open, begins the
  // engine transaction and enters it. Waits without the interpreter lock.
  Outcome<std::shared_ptr<TransactionInner>> begin(const DatabaseControl& control, quivel_embedded::Database& database,
                                                   quivel_core::TxnMode mode);

  // A close's visit: entries whose Transaction is gone or ended are dropped,
  // the open ones rolled back and dropped; a failed rollback keeps its entry
  // and the first failure is returned, after every entry was visited. Runs
  // without the interpreter lock.
  std::optional<quivel_embedded::Error> roll_back_open();

  // Entries held, and how many of them still reach a Transaction.
  std::pair<std::size_t, std::size_t> counts();

 private:
  static constexpr std::size_t kPruneFloor = 16;

  std::mutex mutex_;  // the tracking lock
  std::vector<std::weak_ptr<TransactionInner>> entries_;
  std::size_t size_after_pruning_ = 0;
};

// The state of one Transaction object. Destroying it rolls back what is
// still open. It reaches the engine database only through its engine
// transaction, which a close rolls back and lets go: a Transaction left
// over keeps neither the database nor its store's lock.
struct PyTransaction {
  std::shared_ptr<DatabaseControl> control;
  // The database's result-stream registry, which this transaction's
  // streams join.
  std::shared_ptr<quivel_embedded::StreamRegistry> streams;
  std::shared_ptr<TransactionInner> inner;

  PyTransaction(std::shared_ptr<DatabaseControl> c, std::shared_ptr<quivel_embedded::StreamRegistry> registry,
                std::shared_ptr<TransactionInner> i)
      : control(std::move(c)), streams(std::move(registry)), inner(std::move(i)) {}
  PyTransaction(PyTransaction&&) noexcept = default;
  PyTransaction& operator=(PyTransaction&&) = delete;
  ~PyTransaction();

  // The gate of every operation inside the transaction: the database's
  // thread and open checks, then an active lifecycle state. Then, under
  // the transaction lock, `work` on the engine transaction (absent: "transaction
  // is closed"). Both locks are waited for, and `work` runs, without the
  // interpreter lock; `work` must touch no Python object.
  template <class F>
  auto run_active(F&& work) -> std::invoke_result_t<F&, quivel_embedded::OwnedEmbeddedTransaction&> {
    using R = std::invoke_result_t<F&, quivel_embedded::OwnedEmbeddedTransaction&>;
    control->ensure_open();
    return without_gil([&]() -> R {
      if (!is_active()) return std::unexpected(Deferred::closed());
      std::lock_guard lock(inner->transaction_mutex);
      if (!inner->transaction) return std::unexpected(Deferred::closed());
      return work(*inner->transaction);
    });
  }

  // Under the state lock; the caller runs without the interpreter lock.
  bool is_active();
};

// Runs a method body holding the Transaction shared for the call; the
// arguments' type tests (in `body`) come before any state test.
template <class F>
PyObject* with_transaction(PyObject* self, F&& body) {
  return error::guard([&] {
    auto& object = record::as<PyTransaction>(self);
    BorrowFlag::Shared shared(object.borrow);
    return body(object.value);
  });
}

PyTypeObject* transaction_type();

// The key/value methods, entered in the class's method table.
PyObject* transaction_get(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transaction_put(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transaction_delete(PyObject* self, PyObject* args, PyObject* kwargs);

// The vector methods, entered in the class's method table.
PyObject* transaction_get_vector(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transaction_get_vectors(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transaction_upsert_vector(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transaction_search_similar(PyObject* self, PyObject* args, PyObject* kwargs);

// The stream methods, entered in the class's method table.
PyObject* transaction_execute_sql_stream(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transaction_query_stream(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transaction_open_native_async_sql_stream(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transaction_open_native_async_query_stream(PyObject* self, PyObject* args, PyObject* kwargs);

// The row streams those methods open, from the transaction's gate on:
// `sql` with `params` bound, or a table scan (other scans are refused, as
// they are not transaction-isolated). Each holds the session's lease until
// it ends.
std::shared_ptr<quivel_embedded::NativeSqlStream> open_sql_in_transaction(PyTransaction& txn, std::string_view sql,
                                                                          PyObject* params,
                                                                          const StreamOptionArguments& options);
std::shared_ptr<quivel_embedded::NativeSqlStream> open_scan_in_transaction(PyTransaction& txn,
                                                                           const LocalScanValue& scan,
                                                                           const StreamOptionArguments& options);

// The named HNSW methods, entered in the class's method table.
PyObject* transaction_upsert_to_hnsw(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transaction_upsert_to_hnsw_batch(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* transaction_delete_from_hnsw(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace quivel_py
