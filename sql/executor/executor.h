#pragma once

// The statement executor: runs one planned statement and dispatches each
// plan kind to its handler. execute_in_txn runs it inside a transaction
// its caller owns (every statement of a script or an explicit
// transaction), which it never commits or rolls back; the caller ends the
// transaction after the last statement or at the first failing one.

#include <absl/functional/function_ref.h>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "core/kv/any.h"
#include "sql/catalog/error.h"
#include "sql/catalog/persistent.h"
#include "sql/executor/bulk/byte_sink.h"
#include "sql/executor/bulk/byte_source.h"
#include "sql/executor/insert_target.h"
#include "sql/types/executor_error.h"
#include "sql/executor/memory.h"
#include "sql/executor/result.h"
#include "sql/planner/logical_plan.h"
#include "sql/storage/bridge.h"

namespace quivel_sql {

// The shared catalog of one open database and the lock under which it is
// planned against and changed. Statements read it under the shared lock;
// the DDL that draws ids from its counters takes it exclusively.
struct SharedCatalog {
  explicit SharedCatalog(catalog::PersistentCatalog c) : catalog(std::move(c)) {}

  std::shared_mutex lock;
  catalog::PersistentCatalog catalog;
  // The database's graphs for searching; it needs no lock of the above.
  HnswGraphCache graphs;
};

// The name a plan kind goes by in messages: "SELECT" for every query kind.
std::string_view statement_name(const LogicalPlan& plan);
// Scan to Limit: the kinds that produce rows.
bool is_query_kind(const LogicalPlan& plan);

class Executor {
 public:
  // `spill` holds the sorted runs of queries over a memory limit; without
  // one such a query fails instead of spilling.
  Executor(quivel_core::AnyKV store, std::shared_ptr<SharedCatalog> catalog,
           std::shared_ptr<SpillDirectory> spill = nullptr)
      : store_(std::move(store)), catalog_(std::move(catalog)), spill_(std::move(spill)) {}

  // A read-only transaction runs queries and EXPLAIN only. HNSW changes a
  // statement staged are written into the KV transaction when it succeeds
  // and undone when it fails. The caller must not hold the catalog lock.
  ExecutorResult<ExecutionResult> execute_in_txn(LogicalPlan plan, BorrowedSqlTransaction& txn);
  // The same for a plan kept from one run to the next, left as it is: an
  // INSERT of values runs on it in place, reading it only, where any other
  // statement runs on a copy. Such an INSERT finds its table and indexes
  // through `target`, kept beside the plan, and resolves them into it when
  // they are not the catalog's current ones.
  ExecutorResult<ExecutionResult> execute_kept_in_txn(const LogicalPlan& plan, BorrowedSqlTransaction& txn,
                                                      InsertTarget* target = nullptr);

  // The auto-commit entry: the statement in a read-write transaction of
  // its own (sequence statements and the direct calls take no catalog
  // lock). Catalog changes reach the shared catalog only after the commit.
  // The caller must not hold the catalog lock.
  ExecutorResult<ExecutionResult> execute(LogicalPlan plan);
  // The auto-commit road of a query: a direct sequence call in a
  // transaction of its own, a direct store call with neither transaction
  // nor catalog lock, any other query in a read-write transaction under the
  // shared catalog lock.
  ExecutorResult<ExecutionResult> execute_query(LogicalPlan plan);

  // CSV bytes from the caller's source into a table of the shared catalog
  // (a table of an uncommitted transaction is not one), in a read-write
  // transaction of its own: committed on success, else rolled back, a
  // failing rollback's error replacing the load's. The catalog's read lock
  // is held from before the begin to after the end, so the source must not
  // wait for a change of the catalog. The caller must not hold the lock.
  ExecutorResult<ExecutionResult> copy_from_csv_reader(std::string_view table, std::unique_ptr<bulk::ByteSource> source,
                                                       bool header);
  // A table's rows as CSV into the caller's sink, read in a read-only
  // transaction: nothing to commit, so a concurrent commit cannot fail an
  // export whose rows were all written. The table's metadata is copied and
  // the transaction begun under the catalog's read lock, which is released
  // before the sink is first called; the transaction's view keeps the rows
  // as they were. The caller must not hold the lock.
  ExecutorResult<ExecutionResult> copy_to_csv_writer(std::string_view table, bool header, bulk::ByteSink& sink);

  static ExecutorError map_catalog_error(catalog::CatalogError error);

 private:
  using PlanRunner = std::function<ExecutorResult<ExecutionResult>(LogicalPlan)>;

  // The EXPLAIN report with its access-path line; with ANALYZE the inner
  // plan runs through `run`.
  ExecutorResult<ExecutionResult> explain_with(const logical_plan::Explain& explain,
                                               std::optional<std::string> access_path, const PlanRunner& run);
  ExecutorResult<ExecutionResult> statement_in_own_txn(LogicalPlan plan);
  ExecutorResult<ExecutionResult> execute_copy(const logical_plan::Copy& plan);
  ExecutorResult<ExecutionResult> explain_in_txn(logical_plan::Explain& explain, BorrowedSqlTransaction& txn);
  ExecutorResult<ExecutionResult> dispatch_in_txn(LogicalPlan& plan, BorrowedSqlTransaction& txn);
  // A statement's run in the transaction: the read-only check, the
  // statement's clock and the catalog lock around `run`.
  ExecutorResult<ExecutionResult> run_in_txn(const LogicalPlan& plan, BorrowedSqlTransaction& txn,
                                             absl::FunctionRef<ExecutorResult<ExecutionResult>()> run);
  ExecutorResult<ExecutionResult> insert_in_txn(const logical_plan::Insert& insert, BorrowedSqlTransaction& txn,
                                                InsertTarget* target = nullptr);
  ExecutorResult<ExecutionResult> query_in_txn(const LogicalPlan& plan, BorrowedSqlTransaction& txn);

  quivel_core::AnyKV store_;
  std::shared_ptr<SharedCatalog> catalog_;
  std::shared_ptr<SpillDirectory> spill_;
};

}  // namespace quivel_sql
