// The auto-commit road: every statement through Executor::execute in a
// read-write transaction of its own, on both stores.

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "script_fixture.h"
#include "sql/catalog/keys.h"
#include "sql/evaluator/plan_time.h"
#include "sql/executor/auto_commit.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;

// Plans one statement at a time against the shared catalog with an empty overlay, then hands the
// plan to the executor, which commits or rolls it back before the next statement starts. What a
// later statement sees therefore had to be committed by an earlier one. The tests check the
// outcome as rows, column names or exact error text, and many repeat the check after reopen(). Two
// tests hold the catalog's lock themselves and run the executor on a second thread.
class AutoCommit : public ScriptFixture {
 protected:
  ExecutorResult<ExecutionResult> execute(std::string_view sql) {
    // A planning failure comes back as UnsupportedOperation, so tests that expect "invalid
    // operation: ..." also show that the statement got past the planner.
    auto plan = plan_alone(sql, catalog::CatalogOverlay{});
    if (!plan) return std::unexpected(ExecutorError::UnsupportedOperation{plan.error()});
    return executor().execute(std::move(*plan));
  }
  StatementOutcome run(std::string_view sql) { return outcome_of(execute(sql)); }
  // ASSERT_TRUE leaves only this helper on failure; the calling test goes on with its next line.
  void run_ok(std::string_view sql) {
    const auto out = run(sql);
    ASSERT_TRUE(out.ok()) << sql << ": " << out.error;
  }
  // Yields -1 for a failed statement, a result that is not one row of one column, a NULL or
  // another type. Only the failed statement is reported here, so callers must compare against a
  // value other than -1.
  std::int64_t bigint(std::string_view sql) {
    const auto out = run(sql);
    EXPECT_TRUE(out.ok()) << sql << ": " << out.error;
    if (!out.ok() || out.rows.size() != 1 || out.rows.front().size() != 1) return -1;
    const auto* v = out.value().get_if<SqlValue::BigInt>();
    return v ? v->value : -1;
  }
  std::string text(std::string_view sql) {
    const auto out = run(sql);
    EXPECT_TRUE(out.ok()) << sql << ": " << out.error;
    if (!out.ok() || out.rows.size() != 1 || out.rows.front().size() != 1) return "";
    const auto* v = out.value().get_if<SqlValue::Text>();
    return v ? v->value : "";
  }
  // Takes the catalog's lock shared, so it must not be called on a thread that still holds that
  // lock exclusively.
  bool table_exists(std::string_view name) {
    std::shared_lock lock(shared_->lock);
    return shared_->catalog.table_exists(name);
  }
};

TEST_P(AutoCommit, CyclingSequenceHandsOutEveryValueAndCommitsEachDraw) {
  run_ok("CREATE SEQUENCE s MAXVALUE 3 CYCLE");
  std::vector<std::int64_t> drawn;
  // Six draws from 1..3 go round twice. Each SELECT is a transaction of its own, so a draw that
  // was not committed would hand out the same value again.
  for (int i = 0; i < 6; ++i) drawn.push_back(bigint("SELECT nextval('s')"));
  EXPECT_EQ(drawn, (std::vector<std::int64_t>{1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(bigint("SELECT currval('s')"), 3);
  // The last draw was 3, so after reopening currval must still be 3 and the next draw must wrap to
  // 1.
  reopen();
  EXPECT_EQ(bigint("SELECT currval('s')"), 3);
  EXPECT_EQ(bigint("SELECT nextval('s')"), 1);
}

TEST_P(AutoCommit, SequenceStatementsAndTheirFailures) {
  struct Case {
    std::string sql;
    std::string error;  // "" when it succeeds
  };
  const std::string create = "invalid operation: CREATE SEQUENCE - ";
  const std::string alter = "invalid operation: ALTER SEQUENCE - ";
  // The order matters, as the cases share one store. IF NOT EXISTS leaves s with its MAXVALUE of
  // 2, so two draws succeed and the third is exhausted. No CREATE of n succeeds, so later
  // statements find it missing. MINVALUE 10 alone fails because the default START does not move up
  // with it.
  const std::vector<Case> cases = {
      {"CREATE SEQUENCE s MAXVALUE 2", ""},
      {"CREATE SEQUENCE s", create + "sequence already exists: s"},
      {"CREATE SEQUENCE IF NOT EXISTS s", ""},
      {"CREATE SEQUENCE n INCREMENT 0", create + "INCREMENT must not be zero"},
      {"CREATE SEQUENCE n CACHE 0", create + "CACHE must be greater than zero"},
      {"CREATE SEQUENCE n MINVALUE 5 MAXVALUE 5", create + "MINVALUE must be less than MAXVALUE"},
      {"CREATE SEQUENCE n MINVALUE 10", create + "START value is outside sequence bounds"},
      {"SELECT currval('s')", "invalid operation: currval - nextval has not been called for sequence: s"},
      {"SELECT nextval('s')", ""},
      {"SELECT nextval('s')", ""},
      {"SELECT nextval('s')", "invalid operation: nextval - sequence exhausted"},
      {"SELECT nextval('n')", "invalid operation: nextval - sequence not found: n"},
      {"SELECT currval('n')", "invalid operation: currval - sequence not found: n"},
      {"ALTER SEQUENCE n INCREMENT 2", alter + "sequence not found: n"},
      {"ALTER SEQUENCE s INCREMENT 0", alter + "sequence increment, bounds, or cache is invalid"},
      {"ALTER SEQUENCE s RESTART WITH 9", alter + "sequence value is outside sequence bounds"},
      {"ALTER SEQUENCE IF EXISTS n INCREMENT 2", ""},
      {"DROP SEQUENCE IF EXISTS n", ""},
      {"DROP SEQUENCE n", "invalid operation: DROP SEQUENCE - sequence not found: n"},
      {"DROP SEQUENCE s", ""},
      {"SELECT nextval('s')", "invalid operation: nextval - sequence not found: s"},
  };
  // A success has an empty error, so one comparison covers both kinds of case.
  for (const auto& c : cases) EXPECT_EQ(run(c.sql).error, c.error) << c.sql;
}

TEST_P(AutoCommit, FailedStatementLeavesNothingBehind) {
  run_ok("CREATE TABLE t (id INT PRIMARY KEY, v TEXT)");
  // The refused statement names a different column, x, so the column check below would show if it
  // had replaced the table's definition.
  EXPECT_NE(run("CREATE TABLE t (x INT)").error, "");
  EXPECT_NE(run("CREATE SEQUENCE bad INCREMENT 0").error, "");
  EXPECT_EQ(run("SELECT nextval('bad')").error, "invalid operation: nextval - sequence not found: bad");
  const auto columns = run("SELECT * FROM t");
  ASSERT_TRUE(columns.ok()) << columns.error;
  EXPECT_EQ(columns.columns, (std::vector<std::string>{"id", "v"}));
  reopen();
  EXPECT_TRUE(table_exists("t"));
  EXPECT_EQ(run("SELECT * FROM t").columns, (std::vector<std::string>{"id", "v"}));
}

TEST_P(AutoCommit, CreatedTablesAndViewsReachTheSharedCatalogAndSurviveReopen) {
  run_ok("CREATE TABLE t (id INT PRIMARY KEY, v TEXT)");
  // Succeeds without touching t: its column list differs, yet the view created next still finds
  // id.
  run_ok("CREATE TABLE IF NOT EXISTS t (x INT)");
  run_ok("CREATE VIEW w AS SELECT id FROM t");
  EXPECT_TRUE(table_exists("t"));
  EXPECT_EQ(run("SELECT * FROM w").columns, (std::vector<std::string>{"id"}));
  reopen();
  EXPECT_TRUE(table_exists("t"));
  // Views answer to table_exists as tables do.
  EXPECT_TRUE(table_exists("w"));
}

TEST_P(AutoCommit, PragmaAndLoneQueries) {
  run_ok("PRAGMA cache_size = 10");
  // Only a store with an LSM engine has a buffer pool to check; there a setting of 10 gives 10 *
  // 4096 = 40960.
  if (const auto* lsm = store_.kv().lsm()) {
    EXPECT_EQ((*lsm)->buffer_pool().capacity(), 40960u);
  }
  EXPECT_EQ(run("PRAGMA io_stats").columns, (std::vector<std::string>{"io_stats"}));
  const auto one = run("SELECT 1 AS one");
  ASSERT_TRUE(one.ok()) << one.error;
  EXPECT_EQ(one.columns, (std::vector<std::string>{"one"}));
  EXPECT_EQ(one.value(), SqlValue::integer(1));
}

TEST_P(AutoCommit, ExplainAnalyzeCommitsTheInnerStatement) {
  const std::string created = text("EXPLAIN ANALYZE CREATE TABLE t (id INT PRIMARY KEY)");
  // The row count is the last line of the report, and a CREATE TABLE counts no rows.
  EXPECT_TRUE(created.ends_with("rows=0\n")) << created;
  EXPECT_NE(created.find("\nelapsed_ns="), std::string::npos) << created;
  EXPECT_TRUE(table_exists("t"));
  run_ok("CREATE SEQUENCE s");
  const std::string drawn = text("EXPLAIN ANALYZE SELECT nextval('s')");
  EXPECT_TRUE(drawn.ends_with("rows=1\n")) << drawn;
  // Exactly 1 means the inner SELECT ran once and was committed: a second run would give 2, and a
  // rollback would leave currval with no value to report.
  EXPECT_EQ(bigint("SELECT currval('s')"), 1);
  // The inner statement's failure is the statement's, and nothing stays.
  const std::string exists = run("CREATE TABLE t (id INT)").error;
  EXPECT_NE(exists, "");
  // The same text as without EXPLAIN ANALYZE, so the wrapper adds nothing to the inner error.
  EXPECT_EQ(run("EXPLAIN ANALYZE CREATE TABLE t (id INT)").error, exists);
  EXPECT_EQ(run("EXPLAIN ANALYZE SELECT nextval('nope')").error,
            "invalid operation: nextval - sequence not found: nope");
  // Without ANALYZE nothing runs.
  EXPECT_NE(text("EXPLAIN CREATE TABLE u (id INT)"), "");
  EXPECT_FALSE(table_exists("u"));
}

TEST_P(AutoCommit, ExplainAnalyzeOfAnInsertCountsItsRowsAndKeepsThem) {
  run_ok("CREATE TABLE t (id INT PRIMARY KEY, v TEXT)");
  const std::string inserted = text("EXPLAIN ANALYZE INSERT INTO t VALUES (1,'a'), (2,'b'), (3,'c')");
  EXPECT_TRUE(inserted.ends_with("rows=3\n")) << inserted;
  EXPECT_EQ(run("SELECT * FROM t").rows.size(), 3u);
  // A failing insert leaves the three rows alone.
  EXPECT_NE(run("EXPLAIN ANALYZE INSERT INTO t VALUES (4,'d'), (1,'x')").error, "");
  // Key 4 was free and only key 1 collides, so a count of 3 rather than 4 shows that the
  // statement's first row was undone as well.
  EXPECT_EQ(run("SELECT * FROM t").rows.size(), 3u);
}

TEST_P(AutoCommit, ExplainJsonOfAnInsertIsTheWholeDocumentAndInsertsNothing) {
  run_ok("CREATE TABLE t (id INT PRIMARY KEY, v TEXT)");
  auto insert = plan_alone("INSERT INTO t VALUES (9,'z')", catalog::CatalogOverlay{});
  ASSERT_TRUE(insert) << insert.error();
  // The planner's own rendering of the same INSERT is spliced into the expected text, so the test
  // does not fix the node's layout, only where it stands.
  const std::string node = quivel_core::json::to_string(insert->explain_node());
  const auto out = run("EXPLAIN (FORMAT JSON) INSERT INTO t VALUES (9,'z')");
  ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(out.columns, (std::vector<std::string>{"query_plan"}));
  const auto* doc = out.value().get_if<SqlValue::Text>();
  ASSERT_NE(doc, nullptr);
  // Compared as a string, so the order of the fields counts too. The node appears as both the
  // logical plan and the physical root, and the metrics are null because nothing ran.
  EXPECT_EQ(doc->value, R"({"schema":"quivel.explain","version":1,"analyze":false,"logical_plan":)" + node +
                            R"(,"physical_plan":{"engine":"logical-direct","root":)" + node +
                            R"(},"distributed_plan":{"mode":"single-node","fragments":[{"id":0,)"
                            R"("placement":"local","root":"Insert"}]},"optimizer_rules":[{"name":)"
                            R"("knn_pattern_detection","status":"integrated","applied":false}],)"
                            R"("metrics":{"elapsed_ns":null,"rows":null}})");
  EXPECT_TRUE(run("SELECT * FROM t").rows.empty());
}

TEST_P(AutoCommit, SystemCallsTakeNeitherTransactionNorCatalogLock) {
  // Another thread holds the catalog's write lock all along: a call that
  // waited for the lock would never return.
  std::unique_lock held(shared_->lock);
  std::vector<StatementOutcome> outs;
  // Plans against an empty catalog of its own, so planning never reads the shared one while its
  // lock is held. That is enough for these calls, which name no table.
  auto plan = [&](std::string_view sql) {
    auto statements = Parser::parse_sql(sql);
    EXPECT_TRUE(statements);
    catalog::MemoryCatalog empty;
    Planner planner(empty, quivel_sql::evaluator::plan_time_evaluation());
    auto planned = planner.plan(statements->front());
    EXPECT_TRUE(planned) << planned.error().message();
    return std::move(*planned);
  };
  std::vector<LogicalPlan> plans;
  for (std::string_view sql : {"SELECT io_stats()", "SELECT io_stats() AS s", "SELECT memory_stats()",
                               "SELECT clear_cache()", "SELECT clear_cache()"}) {
    plans.push_back(plan(sql));
  }
  // The calls need a thread of their own: std::shared_mutex may not be locked again by the thread
  // that already owns it.
  std::thread worker([&] {
    Executor exec = executor();
    for (auto& p : plans) outs.push_back(outcome_of(exec.execute(std::move(p))));
  });
  // Joining before the unlock is the point of the test. Released earlier, the lock would let a
  // waiting call finish and the test would pass anyway.
  worker.join();
  held.unlock();
  ASSERT_EQ(outs.size(), 5u);
  for (const auto& out : outs) ASSERT_TRUE(out.ok()) << out.error;
  EXPECT_EQ(outs[0].columns, (std::vector<std::string>{"io_stats"}));
  // The alias s does not rename the column.
  EXPECT_EQ(outs[1].columns, (std::vector<std::string>{"io_stats"}));
  EXPECT_EQ(outs[3].columns, (std::vector<std::string>{"clear_cache"}));
  const auto* second_clear = outs[4].value().get_if<SqlValue::BigInt>();
  ASSERT_NE(second_clear, nullptr);
  // The clear just before it has emptied the cache, so nothing is left to count.
  EXPECT_EQ(second_clear->value, 0);
  if (store_.backend() == Backend::Memory) {
    EXPECT_TRUE(outs[0].value().is_null());
    EXPECT_TRUE(outs[1].value().is_null());
    const auto* stats = outs[2].value().get_if<SqlValue::Text>();
    ASSERT_NE(stats, nullptr);
    EXPECT_TRUE(stats->value.starts_with("{\"total_bytes\":")) << stats->value;
    EXPECT_TRUE(stats->value.ends_with(",\"index_bytes\":0}")) << stats->value;
  } else {
    const auto* stats = outs[0].value().get_if<SqlValue::Text>();
    ASSERT_NE(stats, nullptr);
    EXPECT_TRUE(stats->value.starts_with("{\"")) << stats->value;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, AutoCommit, ::testing::ValuesIn(all_backends()), backend_name);

// A suite of its own, because the test below reads the memory store's transaction ids to learn
// when the worker has begun.
class AutoCommitMemory : public AutoCommit {};

// A CREATE TABLE whose transaction has begun waits for the catalog lock
// while another writer commits a new version of the catalog's meta record:
// the statement's commit fails on the conflict, and the shared catalog must
// not show the table.
TEST_P(AutoCommitMemory, CreateTableWhoseCommitConflictsChangesNoCatalog) {
  const auto& memory = *store_.kv().memory();
  std::unique_lock held(shared_->lock);
  // Planned here, under the lock this thread already holds, so the worker has only execution left
  // to do.
  auto plan = [&] {
    auto statements = Parser::parse_sql("CREATE TABLE t (id INT PRIMARY KEY)");
    EXPECT_TRUE(statements);
    const catalog::CatalogOverlay none;
    catalog::TxnCatalogView view(shared_->catalog, none);
    Planner planner(view, quivel_sql::evaluator::plan_time_evaluation());
    auto planned = planner.plan(statements->front());
    EXPECT_TRUE(planned) << planned.error().message();
    return std::move(*planned);
  }();
  std::uint64_t last_id = memory->begin(TxnMode::ReadOnly).id();
  // Starts as a success, so the failure asserted below can only come from the worker.
  ExecutorResult<ExecutionResult> result = ExecutionResult::Success{};
  std::thread worker([&] { result = executor().execute(std::move(plan)); });
  // Every probe begins a transaction of its own; a gap in the ids is the
  // worker's transaction.
  for (;;) {
    const std::uint64_t id = memory->begin(TxnMode::ReadOnly).id();
    // With last_id 5 and no worker yet, the next probe gets 6 and the loop goes on. If the worker
    // took 6, the probe gets 7, which is greater than 5 + 1, and the loop ends.
    if (id > last_id + 1) break;
    last_id = id;
    std::this_thread::yield();
  }
  {
    auto writer = store_.kv().begin(TxnMode::ReadWrite);
    auto meta = writer.get(catalog::kMetaKey);
    ASSERT_TRUE(meta);
    // Writes back the value just read, or an empty one if there is none: a new version of the
    // record is enough for the conflict, whatever it holds.
    ASSERT_TRUE(writer.put(std::string(catalog::kMetaKey), meta->value_or(std::string())));
    ASSERT_TRUE(writer.commit_self());
  }
  // Only now may the worker go on. Its transaction is older than the commit above, so its own
  // commit must fail.
  held.unlock();
  worker.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<ExecutorError::Storage>()) << result.error().message();
  EXPECT_FALSE(table_exists("t"));
  EXPECT_NE(run("SELECT * FROM t").error, "");
  // The same statement succeeds in a fresh transaction, so the failed one left neither the name
  // taken nor the store blocked.
  run_ok("CREATE TABLE t (id INT PRIMARY KEY)");
  EXPECT_TRUE(table_exists("t"));
}

INSTANTIATE_TEST_SUITE_P(Memory, AutoCommitMemory, ::testing::Values(Backend::Memory), backend_name);

TEST(RunInWriteTxn, CommitsOnSuccessAndRollsBackOnFailure) {
  catalog::testing::TestStore store(Backend::Memory);
  // Builds the work for one transaction. The failure comes after the put, so there is a write to
  // undo, and the two error texts tell a refused put from the intended failure.
  const auto put = [](std::string key, bool fail) {
    return [key = std::move(key), fail](SqlTransaction& txn) -> ExecutorResult<ExecutionResult> {
      if (!txn.kv().put(key, "v")) return std::unexpected(ExecutorError::UnsupportedOperation{"put"});
      if (fail) return std::unexpected(ExecutorError::UnsupportedOperation{"work failed"});
      return ExecutionResult::RowsAffected{1};
    };
  };
  auto ok = run_in_write_txn(store.kv(), put("a", false));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->get_if<ExecutionResult::RowsAffected>()->count, 1u);
  auto failed = run_in_write_txn(store.kv(), put("b", true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "unsupported operation: work failed");
  // A new transaction sees only what was committed: a from the first call, and no b from the
  // second.
  auto reader = store.kv().begin(TxnMode::ReadOnly);
  EXPECT_EQ(reader.get("a").value(), std::optional<std::string>("v"));
  EXPECT_EQ(reader.get("b").value(), std::nullopt);
}

}  // namespace
}  // namespace quivel_sql::testing
