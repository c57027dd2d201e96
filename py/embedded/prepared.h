#pragma once

// The Python class PreparedStatement (submodule `database`), made only by
// Database.prepare: one checked SQL statement whose `?` slots take Python
// values as SQL literals. Its execute makes no database check and runs on
// any thread, but the statement lives no longer than its database: the
// close lets go of every statement prepared on it, so that none keeps the
// engine database (and a disk store's lock) alive, and each of its methods
// then refuses with "database is closed".

#include <Python.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "embedded/prepared_statement.h"

namespace quivel_py {

PyTypeObject* prepared_statement_type();

// The engine statement of one PreparedStatement, shared with its database's
// list of them. The lock is held while the statement is used, its run
// included, and waited for without the interpreter lock; whoever holds it
// never waits for the interpreter lock.
struct PreparedSlot {
  std::mutex mutex;
  std::optional<quivel_embedded::PreparedStatement> statement;  // none once its database closed

  explicit PreparedSlot(quivel_embedded::PreparedStatement s) : statement(std::move(s)) {}
};

// Every statement prepared on one database, by weak reference. Entries
// whose PreparedStatement is gone are dropped once the list has doubled
// since it was last pruned, so that a program preparing one statement per
// request keeps a bounded list.
class PreparedTracking {
 public:
  void enter(const std::shared_ptr<PreparedSlot>& slot);
  // A close's release: each statement still alive lets go of the engine,
  // after a run of it in progress on another thread has ended. Runs
  // without the interpreter lock.
  void release_all();

 private:
  static constexpr std::size_t kPruneFloor = 16;

  std::mutex mutex_;
  std::vector<std::weak_ptr<PreparedSlot>> entries_;
  std::size_t size_after_pruning_ = 0;
};

}  // namespace quivel_py
