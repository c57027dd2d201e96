// The script road of Database: a SQL text runs either whole on the
// executor's auto-commit entry (a lone PRAGMA, system call or sequence
// call) or in one KV transaction, statement by statement, with one catalog
// overlay, a routing record per statement, the range-change journal of a
// writing script, one commit, and then the catalog changes published and
// the caches they make stale cleared. Nothing of a failed script stays.
//
// Both roads run in a transaction the engine owns, so a script whose
// commit loses to a concurrent one is run again from its first statement,
// in a new transaction: the caller holds no handle on the lost one, and
// nothing of it stays. Writers of distinct rows still meet on the keys
// every writer of a table reads and writes (its row-id counter, a sequence
// it draws from).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "embedded/database.h"
#include "embedded/journal_scope.h"
#include "embedded/kept_plan.h"
#include "embedded/script_lane.h"
#include "embedded/statement_kinds.h"
#include "embedded/statement_loop.h"
#include "sql/catalog/overlay.h"
#include "sql/evaluator/plan_time.h"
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

// A conflicting attempt waits a random stretch of [ceiling / 2, ceiling]
// before the next, the ceiling doubling from the first to the longest:
// writers that keep meeting on one key fall out of step, and a lone loser
// is held back only briefly.
constexpr std::chrono::microseconds kFirstBackoff{20};
constexpr std::chrono::microseconds kLongestBackoff{2000};

void back_off(int conflicts) {
  // Per thread, so that concurrent losers draw apart and share no lock.
  thread_local std::minstd_rand random{std::random_device{}()};
  const auto ceiling = std::min(kLongestBackoff, kFirstBackoff * (std::int64_t{1} << std::min(conflicts - 1, 20)));
  std::uniform_int_distribution<std::int64_t> stretch(ceiling.count() / 2, ceiling.count());
  std::this_thread::sleep_for(std::chrono::microseconds(stretch(random)));
}

// A script that lost its commit this many times claims the script lane for
// the rest of its attempts (see ScriptLane).
constexpr int kOptimisticAttempts = 4;

// The auto-commit entry reports its own commit's failure as a storage error
// of the statement; nothing else on that road conflicts.
bool lost_commit(const quivel_sql::ExecutorError& error) {
  const auto* storage = error.get_if<quivel_sql::ExecutorError::Storage>();
  return storage != nullptr && storage->error.is<quivel_sql::StorageError::TransactionConflict>();
}

// Whether the statement can be one the auto-commit road takes (see
// takes_auto_commit_road): a lone call is the one item a query projects,
// so a plain SELECT block that projects no call and no wildcard never is.
// Such a statement is planned once, in its script's transaction; its
// planning error, the same against the same catalog, is met there. So is
// an INSERT's, whose plan is an insert, never a lone call: planned twice,
// a long VALUES list would cost its planning twice.
bool may_take_auto_commit_road(const Statement& statement) {
  if (std::holds_alternative<quivel_sql::ast::Insert>(statement.kind)) return false;
  const auto* select = std::get_if<quivel_sql::ast::Select>(&statement.kind);
  if (select == nullptr || select->with || !select->set_operations.empty()) return true;
  return std::ranges::any_of(select->projection, [](const quivel_sql::ast::SelectItem& item) {
    const auto* e = std::get_if<quivel_sql::ast::select_item::Expr>(&item);
    return e == nullptr || std::holds_alternative<quivel_sql::ast::expr_kind::FunctionCall>(e->expr.kind);
  });
}

bool takes_auto_commit_road(const Statement& statement, const LogicalPlan& plan) {
  return std::holds_alternative<sk::Pragma>(statement.kind) ||
         quivel_sql::system::direct_system_call(plan).has_value() ||
         quivel_sql::system::direct_sequence_call(plan).has_value();
}

}  // namespace

Result<ExecutionResult> last_of(Result<std::vector<ExecutionResult>> results) {
  if (!results) return fail(std::move(results).error());
  if (results->empty()) return ExecutionResult(ExecutionResult::Success{});
  return std::move(results->back());
}

Result<ExecutionResult> Database::execute_sql(std::string_view sql) { return last_of(execute_sql_multi(sql)); }

Result<std::vector<ExecutionResult>> Database::execute_sql_multi(std::string_view sql) {
  StatementCache::Entry entry = take_statement(sql);
  // A text that fails to parse is not kept with its error: it is parsed again for that.
  if (!entry.parsed) return parse_and_run(sql);
  const PlanReuse reuse{entry.plan, {}};
  auto results = execute_statements(entry.parsed->statements(), &reuse);
  keep_statement(std::move(entry));
  return results;
}

Result<ExecutionResult> Database::execute_sql(std::string_view sql, std::span<const std::string> rendered) {
  // Without placeholders the text is its own splice.
  if (rendered.empty()) return execute_sql(sql);
  // A template that does not parse may still splice into a text that does.
  StatementCache::Entry entry = take_statement(sql);
  if (entry.parsed) {
    if (const auto* bound = entry.parsed->bind(rendered)) {
      const PlanReuse reuse{entry.plan, entry.parsed->bound_values()};
      auto results = execute_statements(*bound, &reuse);
      keep_statement(std::move(entry));
      return last_of(std::move(results));
    }
  }
  keep_statement(std::move(entry));
  // Kept out of the cache: spliced texts seldom repeat.
  return last_of(parse_and_run(spliced_text(sql, rendered)));
}

Result<std::vector<ExecutionResult>> Database::parse_and_run(std::string_view sql) {
  auto parsed = quivel_sql::Parser::parse_sql(sql);
  if (!parsed) return fail(quivel_sql::SqlError::from(std::move(parsed).error()));
  const std::vector<Statement> statements = std::move(*parsed);
  return execute_statements(statements);
}

StatementCache::Entry Database::take_statement(std::string_view sql) {
  {
    const std::lock_guard lock(statements_mu_);
    if (std::optional<StatementCache::Entry> kept = statements_.take(sql)) return std::move(*kept);
  }
  return StatementCache::parse(sql);
}

void Database::keep_statement(StatementCache::Entry entry) {
  const std::lock_guard lock(statements_mu_);
  statements_.put(std::move(entry));
}

Result<std::vector<ExecutionResult>> Database::execute_statements(std::span<const Statement> statements,
                                                                 const PlanReuse* reuse) {
  if (statements.empty()) return std::vector<ExecutionResult>{};

  // Between attempts no catalog lock is held: each takes and releases its own.
  std::optional<ScriptLane::Claim> claim;
  for (int attempt = 1;; ++attempt) {
    if (attempt == kOptimisticAttempts + 1) claim.emplace(script_lane_);
    bool commit_conflicted = false;
    auto results = run_attempt(statements, commit_conflicted, reuse);
    if (results || !commit_conflicted || attempt == kScriptCommitAttempts) return results;
    back_off(attempt);
  }
}

Result<std::vector<ExecutionResult>> Database::run_attempt(std::span<const Statement> statements,
                                                           bool& commit_conflicted, const PlanReuse* reuse) {
  // A plan is kept only on the script road, so one kept for this catalog
  // settles the road as planning it would.
  const bool kept = reuse != nullptr && [&] {
    std::shared_lock lock(catalog_->lock);
    return reuse->kept.holds(catalog_->catalog.generation(), reuse->values);
  }();
  if (statements.size() == 1 && !kept && may_take_auto_commit_road(statements.front())) {
    // A planning error here ends the call; it is not tried again below.
    const quivel_sql::catalog::CatalogOverlay empty;
    auto planned = [&] {
      std::shared_lock lock(catalog_->lock);
      quivel_sql::catalog::TxnCatalogView view(catalog_->catalog, empty);
      return quivel_sql::Planner(view, quivel_sql::evaluator::plan_time_evaluation()).plan(statements.front());
    }();
    if (!planned) return fail(quivel_sql::SqlError::from(std::move(planned).error()));
    if (takes_auto_commit_road(statements.front(), *planned)) {
      const ScriptLane::Writer writer(script_lane_);
      auto executed = executor().execute(std::move(*planned));
      if (!executed) {
        commit_conflicted = lost_commit(executed.error());
        return fail(quivel_sql::SqlError::from(std::move(executed).error()));
      }
      std::vector<ExecutionResult> results;
      results.push_back(std::move(*executed));
      return results;
    }
  }
  return run_script(statements, commit_conflicted, reuse);
}

Result<std::vector<ExecutionResult>> Database::run_script(std::span<const Statement> statements,
                                                          bool& commit_conflicted, const PlanReuse* reuse) {
  const bool writes = std::any_of(statements.begin(), statements.end(),
                                  [](const Statement& s) { return quivel_sql::ast::requires_write(s.kind); });
  const auto mode = writes ? quivel_core::TxnMode::ReadWrite : quivel_core::TxnMode::ReadOnly;
  // A reading script commits nothing another one could lose to.
  std::optional<ScriptLane::Writer> writer;
  if (writes) writer.emplace(script_lane_);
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
    auto ran = run_statements(
        *this, statements, txn, exec, [&](ExecutionResult r) { results.push_back(std::move(r)); }, nullptr, reuse);
    // Dropping the KV transaction unended rolls it back.
    if (!ran) return fail(std::move(ran).error());
  }

  if (journal) {
    auto staged = std::move(*journal).stage_stored(kv);
    if (!staged) return fail(std::move(staged).error());
  }
  if (before_script_commit_) before_script_commit_();
  // The commit and the publication of its catalog changes happen under one
  // hold of the write lock, so no statement plans against a catalog that
  // lacks what the store already holds (and then writes a second record
  // of the same name). What publishing allocates is allocated before the
  // commit: once the store holds the changes, nothing may fail.
  std::unique_lock<std::shared_mutex> publishing(catalog_->lock, std::defer_lock);
  std::optional<quivel_sql::catalog::PreparedOverlay> published;
  if (!overlay.empty()) {
    publishing.lock();
    published.emplace(catalog_->catalog.prepare_overlay(std::move(overlay)));
  }
  if (auto committed = kv.commit_self(); !committed) {
    commit_conflicted = committed.error().is<quivel_core::Error::TxnConflict>();
    return fail(std::move(committed).error());
  }
  if (published) {
    catalog_->catalog.publish_overlay(std::move(*published));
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
