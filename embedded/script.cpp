// The script road of Database: a SQL text runs either whole on the
// executor's auto-commit entry (a lone PRAGMA, system call or sequence
// call) or in one KV transaction, statement by statement, with one catalog
// overlay, a routing record per statement, the range-change journal of a
// writing script, one commit, and then the catalog changes published and
// the caches they make stale cleared. Nothing of a failed script stays.

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "embedded/database.h"
#include "embedded/journal_scope.h"
#include "embedded/statement_kinds.h"
#include "embedded/statement_loop.h"
#include "sql/catalog/overlay.h"
#include "sql/executor/system.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql/unified_error.h"

namespace quivel_embedded {

namespace {

namespace sk = quivel_sql::ast::statement_kind;
using quivel_sql::ExecutionResult;
using quivel_sql::LogicalPlan;
using quivel_sql::Statement;

bool takes_auto_commit_road(const Statement& statement, const LogicalPlan& plan) {
  return std::holds_alternative<sk::Pragma>(statement.kind) ||
         quivel_sql::system::direct_system_call(plan).has_value() ||
         quivel_sql::system::direct_sequence_call(plan).has_value();
}

}  // namespace

Result<ExecutionResult> Database::execute_sql(std::string_view sql) {
  auto results = execute_sql_multi(sql);
  if (!results) return fail(std::move(results).error());
  if (results->empty()) return ExecutionResult(ExecutionResult::Success{});
  return std::move(results->back());
}

Result<std::vector<ExecutionResult>> Database::execute_sql_multi(std::string_view sql) {
  auto parsed = quivel_sql::Parser::parse_sql(sql);
  if (!parsed) return fail(quivel_sql::SqlError::from(std::move(parsed).error()));
  std::vector<Statement> statements = std::move(*parsed);
  if (statements.empty()) return std::vector<ExecutionResult>{};

  if (statements.size() == 1) {
    // A planning error here ends the call; it is not tried again below.
    const quivel_sql::catalog::CatalogOverlay empty;
    auto planned = [&] {
      std::shared_lock lock(catalog_->lock);
      quivel_sql::catalog::TxnCatalogView view(catalog_->catalog, empty);
      return quivel_sql::Planner(view).plan(statements.front());
    }();
    if (!planned) return fail(quivel_sql::SqlError::from(std::move(planned).error()));
    if (takes_auto_commit_road(statements.front(), *planned)) {
      auto executed = executor().execute(std::move(*planned));
      if (!executed) return fail(quivel_sql::SqlError::from(std::move(executed).error()));
      std::vector<ExecutionResult> results;
      results.push_back(std::move(*executed));
      return results;
    }
  }
  return run_script(std::move(statements));
}

Result<std::vector<ExecutionResult>> Database::run_script(std::vector<Statement> statements) {
  const bool writes = std::any_of(statements.begin(), statements.end(),
                                  [](const Statement& s) { return quivel_sql::ast::requires_write(s.kind); });
  const auto mode = writes ? quivel_core::TxnMode::ReadWrite : quivel_core::TxnMode::ReadOnly;
  quivel_core::AnyKVTransaction kv = store_.begin(mode);

  // Both stores list a transaction's pending writes with their
  // before-images, so the journal needs no snapshot of the keyspace.
  std::optional<quivel_sql::LocalRangeChangeJournal> journal;
  if (writes && std::any_of(statements.begin(), statements.end(),
                            [](const Statement& s) { return is_journaled(s.kind); })) {
    std::shared_lock lock(catalog_->lock);
    journal.emplace(local_journal_scope(catalog_->catalog));
  }

  quivel_sql::catalog::CatalogOverlay overlay;
  std::vector<ExecutionResult> results;
  results.reserve(statements.size());
  {
    quivel_sql::BorrowedSqlTransaction txn(kv, overlay, mode);
    quivel_sql::Executor exec = executor();
    auto ran = run_statements(*this, statements, txn, exec,
                              [&](ExecutionResult r) { results.push_back(std::move(r)); });
    // Dropping the KV transaction unended rolls it back.
    if (!ran) return fail(std::move(ran).error());
  }

  if (journal) {
    auto staged = std::move(*journal).stage(kv);
    if (!staged) return fail(std::move(staged).error());
  }
  if (before_script_commit_) before_script_commit_();
  // The commit and the publication of its catalog changes happen under one
  // hold of the write lock, so no statement plans against a catalog that
  // lacks what the store already holds (and then writes a second record
  // of the same name).
  std::unique_lock<std::shared_mutex> publishing(catalog_->lock, std::defer_lock);
  if (!overlay.empty()) publishing.lock();
  if (auto committed = kv.commit_self(); !committed) return fail(std::move(committed).error());
  if (publishing.owns_lock()) {
    catalog_->catalog.apply_overlay(std::move(overlay));
    publishing.unlock();
  }

  if (std::any_of(statements.begin(), statements.end(),
                  [](const Statement& s) { return changes_catalog(s.kind); })) {
    invalidate_table_info_cache();
  }
  if (writes) clear_write_caches();
  return results;
}

}  // namespace quivel_embedded
