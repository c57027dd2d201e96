#include "sql/executor/auto_commit.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "core/try.h"
#include "sql/catalog/overlay.h"
#include "sql/executor/bulk/copy_from.h"
#include "sql/executor/bulk/copy_to.h"
#include "sql/evaluator/context.h"
#include "sql/executor/executor.h"
#include "sql/executor/knn/execute.h"
#include "sql/executor/pragma.h"
#include "sql/executor/query/execute.h"
#include "sql/executor/sequence.h"
#include "sql/executor/system.h"

namespace quivel_sql {

namespace {

namespace lp = logical_plan;

using Result = ExecutorResult<ExecutionResult>;

Result storage_failure(StorageError error) { return std::unexpected(ExecutorError::storage(std::move(error))); }

}  // namespace

Result run_in_write_txn(const quivel_core::AnyKV& store, const WriteTxnWork& work) {
  auto begun = TxnBridge(store).begin_write();
  if (!begun) return storage_failure(std::move(begun).error());
  SqlTransaction txn = std::move(*begun);
  Result result = work(txn);
  if (result) {
    auto committed = std::move(txn).commit();
    if (!committed) return storage_failure(std::move(committed).error());
    return result;
  }
  auto rolled_back = std::move(txn).rollback();
  if (!rolled_back) return storage_failure(std::move(rolled_back).error());
  return result;
}

Result Executor::execute(LogicalPlan plan) {
  const auto timestamp = evaluator::context::begin_statement();
  if (const auto* explain = plan.get_if<lp::Explain>()) {
    std::optional<std::string> access_path;
    {
      std::shared_lock lock(catalog_->lock);
      SqlTransaction txn(store_.begin(quivel_core::TxnMode::ReadOnly));
      QUIVEL_TRY_ASSIGN(access_path, knn::explain_knn_path(txn, catalog_->catalog, *explain->input));
    }
    // The inner statement is committed by its own run of this entry.
    return explain_with(*explain, std::move(access_path),
                        [this](LogicalPlan inner) { return execute(std::move(inner)); });
  }
  if (const auto* pragma = plan.get_if<lp::Pragma>()) return execute_pragma(store_, pragma->name, pragma->value);
  // Sequences live in the store alone: no catalog lock.
  if (const auto* p = plan.get_if<lp::CreateSequence>()) {
    return run_in_write_txn(store_, [&](SqlTransaction& txn) { return sequence::create(txn.kv(), true, p->statement); });
  }
  if (const auto* p = plan.get_if<lp::AlterSequence>()) {
    return run_in_write_txn(store_, [&](SqlTransaction& txn) { return sequence::alter(txn.kv(), true, p->statement); });
  }
  if (const auto* p = plan.get_if<lp::DropSequence>()) {
    return run_in_write_txn(store_, [&](SqlTransaction& txn) { return sequence::drop(txn.kv(), true, p->statement); });
  }
  if (const auto* p = plan.get_if<lp::Copy>()) return execute_copy(*p);
  if (is_query_kind(plan)) return execute_query(std::move(plan));
  return statement_in_own_txn(std::move(plan));
}

// COPY FROM, and COPY TO of a table, hold the catalog as it is for the
// whole statement, so the table and its indexes cannot change under the
// load or the export; an export's format error comes before any
// transaction. A query source runs as a query of its own, which commits
// before the export starts; its format is settled before it runs.
Result Executor::execute_copy(const lp::Copy& plan) {
  if (plan.query && plan.direction == ast::CopyDirection::To) {
    QUIVEL_TRY_ASSIGN(bulk::CopyFormat format, bulk::copy_format(plan.path, plan.options));
    QUIVEL_TRY_ASSIGN(ExecutionResult source, execute_query(LogicalPlan(**plan.query)));
    return bulk::export_query_source(source, plan, format);
  }
  std::shared_lock lock(catalog_->lock);
  if (plan.direction == ast::CopyDirection::From) {
    return run_in_write_txn(store_,
                            [&](SqlTransaction& txn) { return bulk::execute_copy_from(txn, catalog_->catalog, plan); });
  }
  QUIVEL_TRY_ASSIGN(bulk::CopyFormat format, bulk::copy_format(plan.path, plan.options));
  return run_in_write_txn(store_, [&](SqlTransaction& txn) {
    return bulk::execute_copy_to(txn, catalog_->catalog, plan.table, plan.path, format, bulk::copy_header(plan.options),
                                 bulk::CopySecurityConfig{});
  });
}

Result Executor::copy_from_csv_reader(std::string_view table, std::unique_ptr<bulk::ByteSource> source, bool header) {
  std::shared_lock lock(catalog_->lock);
  return run_in_write_txn(store_, [&](SqlTransaction& txn) {
    return bulk::execute_copy_from_csv_reader(txn, catalog_->catalog, table, std::move(source), header);
  });
}

Result Executor::copy_to_csv_writer(std::string_view table, bool header, bulk::ByteSink& sink) {
  std::optional<catalog::TableMetadata> source;
  std::optional<quivel_core::AnyKVTransaction> kv;
  {
    std::shared_lock lock(catalog_->lock);
    QUIVEL_TRY_ASSIGN(source, bulk::copy_table(catalog_->catalog, table, ast::CopyDirection::To));
    kv.emplace(store_.begin(quivel_core::TxnMode::ReadOnly));
  }
  // Only read, and dropped without commit.
  BorrowedSqlTransaction scope(*kv, quivel_core::TxnMode::ReadOnly);
  BorrowedSqlTxn txn = scope.txn();
  QUIVEL_TRY_ASSIGN(std::uint64_t rows, bulk::export_table_csv(txn, *source, header, sink));
  return ExecutionResult(ExecutionResult::RowsAffected{rows});
}

Result Executor::execute_query(LogicalPlan plan) {
  if (auto call = system::direct_sequence_call(plan)) {
    return run_in_write_txn(store_, [&](SqlTransaction& txn) -> Result {
      QUIVEL_TRY_ASSIGN(QueryResult r, system::answer_sequence_call(txn.kv(), true, *call));
      return ExecutionResult(std::move(r));
    });
  }
  if (auto call = system::direct_system_call(plan)) return ExecutionResult(system::answer_system_call(store_, *call));
  std::shared_lock lock(catalog_->lock);
  return run_in_write_txn(store_, [&](SqlTransaction& txn) -> Result {
    txn.set_graph_cache(&catalog_->graphs);
    QUIVEL_TRY_ASSIGN(QueryResult r, query::execute_query_with_policy(txn, catalog_->catalog, plan,
                                                                      query_memory_policy(store_, spill_)));
    return ExecutionResult(std::move(r));
  });
}

// DML and DDL run through the in-transaction handlers, which take the
// catalog lock they need for the handler's span and record catalog changes
// in the statement's own overlay. The overlay reaches the shared catalog
// only after the commit made the catalog records durable, so a failed
// statement or commit leaves the shared catalog as it was. Commit and
// apply happen under one hold of the write lock: a later DDL statement
// either began before this commit (and its own commit conflicts on the
// catalog records) or plans against the catalog with the change applied.
// What publishing allocates is allocated before the commit: once the store
// holds the change, nothing may fail.
Result Executor::statement_in_own_txn(LogicalPlan plan) {
  catalog::CatalogOverlay overlay;
  std::unique_lock<std::shared_mutex> applying(catalog_->lock, std::defer_lock);
  std::optional<catalog::PreparedOverlay> published;
  Result result = run_in_write_txn(store_, [&](SqlTransaction& txn) {
    BorrowedSqlTransaction borrowed(txn.kv(), overlay, quivel_core::TxnMode::ReadWrite);
    Result handled = execute_in_txn(std::move(plan), borrowed);
    if (handled && !overlay.empty()) {
      applying.lock();
      published.emplace(catalog_->catalog.prepare_overlay(std::move(overlay)));
    }
    return handled;
  });
  if (result && published) catalog_->catalog.publish_overlay(std::move(*published));
  return result;
}

}  // namespace quivel_sql
