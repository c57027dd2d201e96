/*
 * Runs one planned statement inside a transaction that the caller owns and that is neither
 * committed nor rolled back here. EXPLAIN is answered apart; the other plans go through
 * run_in_txn, which refuses writes in a read-only transaction, takes the catalog lock, runs the
 * handler and settles the HNSW indexes. dispatch_in_txn chooses the handler by plan kind, and
 * handlers read the shared catalog together with the transaction's overlay, so a statement sees
 * the catalog changes made earlier in its own transaction.
 */
#include "sql/executor/executor.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <utility>

#include "core/try.h"
#include "sql/catalog/overlay.h"
#include "sql/evaluator/context.h"
#include "sql/executor/alter_table.h"
#include "sql/executor/bulk/copy_from.h"
#include "sql/executor/bulk/copy_to.h"
#include "sql/executor/catalog_persistence.h"
#include "sql/executor/columnar_writes.h"
#include "sql/executor/create_index.h"
#include "sql/executor/create_table.h"
#include "sql/executor/delete.h"
#include "sql/executor/drop.h"
#include "sql/executor/explain.h"
#include "sql/executor/knn/execute.h"
#include "sql/executor/insert.h"
#include "sql/executor/merge.h"
#include "sql/executor/query/execute.h"
#include "sql/executor/sequence.h"
#include "sql/executor/system.h"
#include "sql/executor/truncate.h"
#include "sql/executor/update.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;

using Result = ExecutorResult<ExecutionResult>;

// The statements that draw table or index ids from the shared counters or
// change what the catalog holds, which run alone. TRUNCATE is not among
// them: it empties a table and its indexes and leaves their definitions
// alone, so it runs beside readers as the row statements do.
bool changes_catalog(const LogicalPlan& plan) {
  // The sequence statements are not listed either, so CREATE, ALTER and DROP SEQUENCE run under
  // the shared lock. A new plan kind gets the shared lock too unless it is added here.
  return plan.is<lp::CreateTable>() || plan.is<lp::CreateView>() || plan.is<lp::CreateIndex>() ||
         plan.is<lp::DropTable>() || plan.is<lp::DropView>() || plan.is<lp::DropIndex>() ||
         plan.is<lp::AlterTable>();
}

// Clamped at zero so that the cast to unsigned cannot turn a negative span into a huge one: from 5
// to 7 microseconds gives 2000, from 7 to 5 gives 0.
std::uint64_t elapsed_nanoseconds(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to < from) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The row count EXPLAIN ANALYZE reports: a write's affected rows or a query's returned rows. Any
// other result, such as the Success of a DROP, counts as 0.
std::uint64_t row_count(const ExecutionResult& result) {
  if (const auto* affected = result.get_if<ExecutionResult::RowsAffected>()) return affected->count;
  if (const QueryResult* query = result.query()) return query->rows.size();
  return 0;
}

// Writes what the statement staged into the HNSW indexes into the KV
// transaction when it succeeded, and restores the graphs when it failed.
void settle_hnsw(BorrowedSqlTransaction& txn, Result& result) {
  HnswEntryMap& entries = txn.hnsw_entries();
  if (!result) {
    rollback_hnsw_entries(entries);
    return;
  }
  for (auto& [name, entry] : entries) {
    // Graphs the statement left alone need no write. The flag is cleared after a successful write,
    // so a later statement of the same transaction does not write the entry again unless it
    // changes it.
    if (!entry.changed) continue;
    auto written = entry.index->commit_staged(txn.kv(), entry.state);
    // A failed write replaces the statement's own success with a storage error, which run_in_txn
    // then returns to the caller.
    if (!written) {
      result = std::unexpected(ExecutorError::storage(StorageError::from(std::move(written).error())));
      return;
    }
    entry.changed = false;
  }
  keep_hnsw_entries(entries, txn.kv(), txn.graph_cache());
}

}  // namespace

// kPlanKinds is indexed by the plan variant's position, so its rows must stay in the order of the
// variant's alternatives; is_query_kind relies on the same order.
std::string_view statement_name(const LogicalPlan& plan) { return kPlanKinds[plan.index()].statement; }

bool is_query_kind(const LogicalPlan& plan) { return kPlanKinds[plan.index()].query; }

ExecutorError Executor::map_catalog_error(catalog::CatalogError error) {
  return ddl::map_catalog_error(std::move(error));
}

// The graph cache is set before anything runs because settle_hnsw hands it on afterwards. EXPLAIN
// branches off ahead of run_in_txn: it takes the catalog lock itself and, with ANALYZE, comes back
// here with the inner statement.
Result Executor::execute_in_txn(LogicalPlan plan, BorrowedSqlTransaction& txn) {
  txn.set_graph_cache(&catalog_->graphs);
  if (auto* explain = plan.get_if<lp::Explain>()) return explain_in_txn(*explain, txn);
  return run_in_txn(plan, txn, [&] { return dispatch_in_txn(plan, txn); });
}

// Lets a caller run the same plan repeatedly. An INSERT runs straight from the const plan, with
// `target` offered for reuse; other kinds are copied first, because dispatch_in_txn may move parts
// out of the plan it is given.
Result Executor::execute_kept_in_txn(const LogicalPlan& plan, BorrowedSqlTransaction& txn, InsertTarget* target) {
  const auto* insert = plan.get_if<lp::Insert>();
  if (insert == nullptr) return execute_in_txn(LogicalPlan(plan), txn);
  txn.set_graph_cache(&catalog_->graphs);
  return run_in_txn(plan, txn, [&] { return insert_in_txn(*insert, txn, target); });
}

// The refusal comes before any lock is taken, and the lock is then held across both `run` and
// settle_hnsw until the function returns. `run` must not call back into this function, which would
// take the same lock a second time.
Result Executor::run_in_txn(const LogicalPlan& plan, BorrowedSqlTransaction& txn, absl::FunctionRef<Result()> run) {
  if (!txn.writable() && !is_query_kind(plan)) {
    return std::unexpected(ExecutorError::ReadOnlyTransaction{std::string(statement_name(plan))});
  }
  // Kept in a named local so that what begin_statement returns lives until the statement has been
  // settled.
  const auto timestamp = evaluator::context::begin_statement();
  // Readers never block one another; only the statements that advance the
  // shared id counters exclude everybody else.
  std::unique_lock exclusive(catalog_->lock, std::defer_lock);
  std::shared_lock shared(catalog_->lock, std::defer_lock);
  // Both locks start deferred and exactly one is taken: a DROP TABLE waits for the statements
  // already running here, while an INSERT and a SELECT hold the lock side by side.
  if (changes_catalog(plan)) {
    exclusive.lock();
  } else {
    shared.lock();
  }
  Result result = run();
  settle_hnsw(txn, result);
  return result;
}

Result Executor::insert_in_txn(const lp::Insert& p, BorrowedSqlTransaction& txn, InsertTarget* target) {
  BorrowedSqlTxn sql = txn.txn();
  const catalog::TxnCatalogView view(catalog_->catalog, txn.overlay());
  // Read under the catalog lock run_in_txn holds: a target kept in this
  // generation points into the catalog as it stands. The transaction's own
  // catalog changes are in no generation.
  KeptTarget kept;
  // Without a target, or once the transaction has catalog changes of its own, `kept` stays as
  // default-made and no generation is passed on.
  if (target != nullptr && txn.overlay().empty()) kept = KeptTarget{target, catalog_->catalog.generation()};
  return execute_insert_with_plan(sql, view, p.table, p.columns, p.values, p.conflict, p.returning, kept);
}

Result Executor::explain_in_txn(lp::Explain& explain, BorrowedSqlTransaction& txn) {
  // The inner statement runs through every step of this entry, the
  // read-only refusal included; its changes stay in the transaction.
  std::optional<std::string> access_path;
  {
    // The path is looked up as the statement's transaction sees the
    // catalog, as the query itself would read it; the lock is released
    // before ANALYZE runs the statement, which takes it again.
    std::shared_lock shared(catalog_->lock);
    BorrowedSqlTxn sql = txn.txn();
    const catalog::TxnCatalogView view(catalog_->catalog, txn.overlay());
    QUIVEL_TRY_ASSIGN(access_path, knn::explain_knn_path(sql, view, *explain.input));
  }
  // Going back through execute_in_txn means that EXPLAIN ANALYZE of a DELETE in a read-only
  // transaction fails with ReadOnlyTransaction, just as the DELETE alone would.
  return explain_with(explain, std::move(access_path),
                      [&](LogicalPlan inner) { return execute_in_txn(std::move(inner), txn); });
}

Result Executor::explain_with(const lp::Explain& explain, std::optional<std::string> access_path,
                              const PlanRunner& run) {
  const LogicalPlan& inner = *explain.input;
  // Without ANALYZE the inner statement is not run, so the result carries neither a time nor a row
  // count.
  if (!explain.analyze) {
    return explain_result(inner, std::move(access_path), false, explain.format, std::nullopt, std::nullopt);
  }
  // The span covers the whole of `run`: for a statement in a transaction that includes copying the
  // plan, any wait for the catalog lock and the settling of HNSW indexes.
  const auto started = std::chrono::steady_clock::now();
  // A copy is run because execution may move parts out of its plan, while explain_result still has
  // to describe the original.
  Result ran = run(LogicalPlan(inner));
  const auto finished = std::chrono::steady_clock::now();
  if (!ran) return std::unexpected(std::move(ran).error());
  return explain_result(inner, std::move(access_path), true, explain.format, elapsed_nanoseconds(started, finished),
                        row_count(*ran));
}

Result Executor::query_in_txn(const LogicalPlan& plan, BorrowedSqlTransaction& txn) {
  // The call is told whether the transaction may write, because run_in_txn's read-only check lets
  // every query kind through and so cannot stop a sequence from being advanced.
  if (auto call = system::direct_sequence_call(plan)) {
    QUIVEL_TRY_ASSIGN(QueryResult r, system::answer_sequence_call(txn.kv(), txn.writable(), *call));
    return ExecutionResult(std::move(r));
  }
  // Direct sequence and system calls are answered before a catalog view is built; only the
  // remaining queries reach the query executor.
  if (auto call = system::direct_system_call(plan)) return ExecutionResult(system::answer_system_call(store_, *call));
  BorrowedSqlTxn sql = txn.txn();
  const catalog::TxnCatalogView view(catalog_->catalog, txn.overlay());
  QUIVEL_TRY_ASSIGN(QueryResult r,
                    query::execute_query_with_policy(sql, view, plan, query_memory_policy(store_, spill_)));
  return ExecutionResult(std::move(r));
}

Result Executor::dispatch_in_txn(LogicalPlan& plan, BorrowedSqlTransaction& txn) {
  quivel_core::KVTransaction& kv = txn.kv();
  // Builds a view at each use. As a temporary it lives until the end of the call it is passed to,
  // so a handler must not keep a reference to it.
  const auto view = [&] { return catalog::TxnCatalogView(catalog_->catalog, txn.overlay()); };
  // The statements without a handler here yet; EXPLAIN never arrives,
  // execute_in_txn answers it first.
  const auto unavailable = [&]() -> Result {
    return std::unexpected(ExecutorError::UnsupportedOperation{
        fmt::format("{} inside a transaction is not available in this build", statement_name(plan))});
  };
  // Checked ahead of the dispatch, so a refused plan has reached no handler and written nothing.
  QUIVEL_TRY(refuse_columnar_row_writes(view(), plan, statement_name(plan)));
  // Every kind is listed, with no catch-all: a new kind fails to compile
  // until it is handled here.
  return std::visit(
      quivel_core::Overloaded{
          [&](QueryPlanKind auto&) -> Result { return query_in_txn(plan, txn); },
          [&](lp::Explain&) -> Result { return unavailable(); },
          [&](lp::Copy& p) -> Result {
            BorrowedSqlTxn sql = txn.txn();
            if (p.direction == ast::CopyDirection::From) return bulk::execute_copy_from(sql, view(), p);
            // Inside a transaction the query runs first and the format is
            // settled after it.
            if (p.query) {
              // Calls query_in_txn rather than execute_in_txn because the catalog lock is already
              // held at this point.
              QUIVEL_TRY_ASSIGN(ExecutionResult source, query_in_txn(**p.query, txn));
              QUIVEL_TRY_ASSIGN(bulk::CopyFormat format, bulk::copy_format(p.path, p.options));
              return bulk::export_query_source(source, p, format);
            }
            // For a plain table the format is settled first, so an unusable one fails before the
            // export starts.
            QUIVEL_TRY_ASSIGN(bulk::CopyFormat format, bulk::copy_format(p.path, p.options));
            return bulk::execute_copy_to(sql, view(), p.table, p.path, format, bulk::copy_header(p.options),
                                         bulk::CopySecurityConfig{});
          },
          [&](lp::Pragma&) -> Result {
            return std::unexpected(
                ExecutorError::UnsupportedOperation{"PRAGMA is not available inside an external transaction"});
          },
          [&](lp::CreateSequence& p) -> Result { return sequence::create(kv, txn.writable(), p.statement); },
          [&](lp::AlterSequence& p) -> Result { return sequence::alter(kv, txn.writable(), p.statement); },
          [&](lp::DropSequence& p) -> Result { return sequence::drop(kv, txn.writable(), p.statement); },
          [&](lp::CreateTable& p) -> Result {
            BorrowedSqlTxn sql = txn.txn();
            // The definition is moved out of the plan, which therefore cannot be run again. The
            // catalog and the overlay are passed separately, here and to the other handlers that
            // change definitions, since a view only combines them for reading.
            return execute_create_table_in_txn(catalog_->catalog, sql, txn.overlay(), std::move(p.table),
                                               p.with_options, p.if_not_exists);
          },
          [&](lp::CreateView& p) -> Result {
            BorrowedSqlTxn sql = txn.txn();
            // A view is held as a table entry of its own type, so it is created along the same
            // path as a table, with no options.
            return execute_create_table_in_txn(catalog_->catalog, sql, txn.overlay(), std::move(p.table), {},
                                               p.if_not_exists);
          },
          [&](lp::CreateIndex& p) -> Result {
            BorrowedSqlTxn sql = txn.txn();
            return execute_create_index_in_txn(catalog_->catalog, sql, txn.overlay(), std::move(p.index),
                                               p.if_not_exists);
          },
          [&](lp::DropTable& p) -> Result {
            BorrowedSqlTxn sql = txn.txn();
            return execute_drop_table_in_txn(catalog_->catalog, sql, txn.overlay(), p.name, p.if_exists);
          },
          [&](lp::DropView& p) -> Result {
            BorrowedSqlTxn sql = txn.txn();
            return execute_drop_view_in_txn(catalog_->catalog, sql, txn.overlay(), p.name, p.if_exists);
          },
          [&](lp::DropIndex& p) -> Result {
            BorrowedSqlTxn sql = txn.txn();
            return execute_drop_index_in_txn(catalog_->catalog, sql, txn.overlay(), p.name, p.if_exists);
          },
          [&](lp::AlterTable& p) -> Result {
            BorrowedSqlTxn sql = txn.txn();
            return execute_alter_table_in_txn(catalog_->catalog, sql, txn.overlay(), p.name, p.if_exists, p.action);
          },
          [&](lp::Truncate& p) -> Result {
            BorrowedSqlTxn sql = txn.txn();
            // Gets the catalog and the overlay apart as the definition changes do, yet runs under
            // the shared lock, as changes_catalog leaves it out.
            return execute_truncate(sql, catalog_->catalog, txn.overlay(), p.name);
          },
          [&](lp::Insert& p) -> Result { return insert_in_txn(p, txn); },
          [&](lp::InsertSelect& p) -> Result {
            BorrowedSqlTxn sql = txn.txn();
            // The SELECT that feeds the insert gets the same memory policy as a query run by
            // query_in_txn.
            return execute_insert_select(sql, view(), p, query_memory_policy(store_, spill_));
          },
          [&](lp::Update& p) -> Result {
            BorrowedSqlTxn sql = txn.txn();
            // `join_source` carries the FROM table of an UPDATE; DELETE passes its USING table the
            // same way. Both are optional, as are the filter and the RETURNING projection.
            return execute_update_with_returning(sql, view(), p.table, p.assignments, p.filter, p.join_source,
                                                 p.returning);
          },
          [&](lp::Delete& p) -> Result {
            BorrowedSqlTxn sql = txn.txn();
            return execute_delete_with_returning(sql, view(), p.table, p.filter, p.join_source, p.returning);
          },
          [&](lp::Merge& p) -> Result {
            BorrowedSqlTxn sql = txn.txn();
            return execute_merge(sql, view(), p.target, p.source, p.on, p.clauses);
          },
      },
      plan.variant());
}

}  // namespace quivel_sql
