// Scripts through Database::execute_sql on every kind of open: one
// transaction per script, later statements seeing earlier DDL, the
// auto-commit road of lone PRAGMA and sequence calls, scripts run again
// when their commit conflicts, and nothing left of a failed script or a
// failed attempt: no row, no table, no journal record, no sequence draw.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/kv/change_journal.h"
#include "embedded/database.h"
#include "embedded/script_lane.h"
#include "embedded_fixture.h"

namespace quivel_embedded::testing {
namespace {

// Runs scripts through execute_sql and execute_sql_multi and judges them by what they leave
// behind: rows, the table info generation, raw key counts in the store, the HNSW cache and the
// plan id of the last routing record. Conflicts are made on purpose through the hook set with
// set_before_script_commit, which lets a competing script commit first. The parameterized tests
// repeat for the kinds of open, while two plain tests cover a commit that fails on the memory
// limit and the ScriptLane that lets a claimant run alone among writers.
class EmbeddedScriptTest : public EmbeddedFixture {
 protected:
  std::string code_of(std::string_view sql) {
    auto r = db_->execute_sql(sql);
    if (r) return "ran";
    const auto* sql_error = r.error().sql();
    return sql_error ? sql_error->code() : "not a SQL error: " + r.error().message();
  }
  std::string plan_id() { return db_->routing_diagnostics().plan_id; }

  // Makes the next `times` attempts that reach their commit conflict:
  // just before each commits, `change` commits from another script. The
  // count it returns is of every attempt that reached its commit.
  std::shared_ptr<int> conflict_next(int times, std::string change) {
    // Shared between the hook and the caller, because the count goes on changing after this
    // function has returned.
    auto attempts = std::make_shared<int>(0);
    // The hook outlives this call, so it owns its copy of the change text. The inside flag lives
    // in the closure and is altered there, which is why the lambda must be mutable.
    db_->set_before_script_commit([this, times, change = std::move(change), attempts, inside = false]() mutable {
      if (inside) return;  // the commit of `change` itself
      // Counting goes on beyond the wanted conflicts, so a script that gets through after 3 of
      // them leaves the count at 4.
      if (++*attempts > times) return;
      // Running the change reaches this same hook when its own commit comes. Without the flag that
      // commit would be counted as an attempt and start another change from within.
      inside = true;
      run(change);
      inside = false;
    });
    return attempts;
  }
};

// With error and code both null the script must succeed and its rows are compared. Otherwise it
// must fail, and whichever of the two is set is checked by itself.
struct ScriptCase {
  const char* name;
  const char* script;
  std::vector<std::string> rows;  // of the last statement, when it runs
  const char* error = nullptr;    // a part of the display, when it fails
  const char* code = nullptr;     // the SQL error's code, when it fails
};

TEST_P(EmbeddedScriptTest, EdgeCases) {
  // The cases share one database and run in order, so each CREATE TABLE takes a name of its own:
  // t, u and v.
  const ScriptCase cases[] = {
      {"ddl_then_dml_then_query", "CREATE TABLE t(a INT); INSERT INTO t VALUES (1); SELECT a FROM t", {"1"}},
      {"only_the_last_result", "CREATE TABLE u(a INT); INSERT INTO u VALUES (1), (2); SELECT a FROM u ORDER BY a",
       {"1", "2"}},
      {"pragma_after_a_statement", "SELECT 1; PRAGMA cache_size = 10", {},
       "PRAGMA is not available inside an external transaction"},
      {"begin", "BEGIN", {}, nullptr, "QUIVEL-F001"},
      {"commit", "COMMIT", {}, nullptr, "QUIVEL-F001"},
      {"rollback", "ROLLBACK", {}, nullptr, "QUIVEL-F001"},
      {"savepoint", "SAVEPOINT sp", {}, nullptr, "QUIVEL-F001"},
      {"set_transaction", "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE", {}, nullptr, "QUIVEL-F001"},
      {"continuous_aggregate", "CREATE CONTINUOUS AGGREGATE a AS SELECT host, avg(v) FROM cpu GROUP BY host WITH (retention = '30d', refresh_interval = '1h')",
       {},
       nullptr, "QUIVEL-F001"},
      {"begin_after_ddl", "CREATE TABLE v(a INT); BEGIN", {}, nullptr, "QUIVEL-F001"},
      {"unknown_table", "SELECT * FROM missing", {}, "table 'missing' not found", "QUIVEL-C001"},
      {"parse_error", "SELEC 1", {}, "unexpected token", "QUIVEL-P001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = db_->execute_sql(c.script);
    if (c.error == nullptr && c.code == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(row_texts(*r), c.rows);
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<Error::Sql>()) << r.error().message();
    if (c.error) {
      // Only a part is looked for, since the full display also carries the error code and the
      // position around it.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
    if (c.code) {
      EXPECT_EQ(r.error().sql()->code(), c.code) << r.error().message();
    }
  }
  // The failed scripts left nothing: v was created in one of them.
  EXPECT_EQ(error_of("SELECT * FROM v"), "error[QUIVEL-C001]: table 'v' not found at line 1, column 15");
}

TEST_P(EmbeddedScriptTest, EmptyTextRunsNothing) {
  // Text without a statement gives an empty list from the multi form. The single form has to
  // return one result even so, and that is Success.
  for (const char* text : {"", "  ", "-- only a comment"}) {
    SCOPED_TRACE(text);
    auto multi = db_->execute_sql_multi(text);
    ASSERT_TRUE(multi) << multi.error().message();
    EXPECT_TRUE(multi->empty());
    auto single = db_->execute_sql(text);
    ASSERT_TRUE(single);
    EXPECT_TRUE(single->is<quivel_sql::ExecutionResult::Success>());
  }
  // The record is still the one from before the first statement, so none of the six calls, two for
  // each text, was routed.
  EXPECT_EQ(plan_id(), "embedded.initial");
}

TEST_P(EmbeddedScriptTest, MultiReturnsOneResultPerStatement) {
  auto results = db_->execute_sql_multi("CREATE TABLE t(a INT); INSERT INTO t VALUES (1), (2); SELECT count(*) FROM t");
  ASSERT_TRUE(results) << results.error().message();
  // This has to stop the test, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(results->size(), 3u);
  EXPECT_TRUE((*results)[0].is<quivel_sql::ExecutionResult::Success>());
  ASSERT_TRUE((*results)[1].is<quivel_sql::ExecutionResult::RowsAffected>());
  EXPECT_EQ((*results)[1].get_if<quivel_sql::ExecutionResult::RowsAffected>()->count, 2u);
  EXPECT_EQ(row_texts((*results)[2]), std::vector<std::string>{"2"});
}

TEST_P(EmbeddedScriptTest, FailingThirdStatementLeavesNothingAndKeepsTheSecondsRecord) {
  run("CREATE TABLE base(a INT)");
  // Raw keys are counted because a query could not show leftovers: once the script has failed, the
  // name t no longer resolves, whatever might remain under it.
  const std::size_t journal_before = keys_under(quivel_core::kRangeChangePrefix);
  const std::size_t rows_before = keys_under(std::string_view("\x01", 1));
  const std::string error = error_of(
      "CREATE TABLE t(a INT PRIMARY KEY); INSERT INTO t VALUES (1); INSERT INTO t VALUES (1); "
      "INSERT INTO base VALUES (9)");
  ASSERT_EQ(error, "error[QUIVEL-E999]: constraint violation: PRIMARY KEY constraint violated on columns: [\"a\"], value: None");
  // Positions count from 0, so 2 is the third statement, the failing insert. It was routed before
  // it ran, and its record is not taken back with the transaction. The insert into base was never
  // reached, or the id would end in 3.
  EXPECT_EQ(plan_id(), "embedded.statement.2");
  EXPECT_EQ(error_of("SELECT * FROM t"), "error[QUIVEL-C001]: table 't' not found at line 1, column 15");
  EXPECT_EQ(keys_under(quivel_core::kRangeChangePrefix), journal_before);
  EXPECT_EQ(keys_under(std::string_view("\x01", 1)), rows_before);
  // The same script without its failing statement commits rows and one journal record.
  run("CREATE TABLE t(a INT PRIMARY KEY); INSERT INTO t VALUES (1)");
  EXPECT_EQ(rows("SELECT a FROM t"), std::vector<std::string>{"1"});
  EXPECT_GT(keys_under(quivel_core::kRangeChangePrefix), journal_before);
}

TEST_P(EmbeddedScriptTest, ScriptDdlIsVisibleToOthersOnlyAfterCommit) {
  bool fired = false;
  std::string seen_during;
  db_->set_before_script_commit([&] {
    if (fired) return;
    // Set before the query runs, so that a call of the hook from inside that query or from a later
    // script returns at once and the first answer is kept.
    fired = true;
    // The script's CREATE TABLE has run by now but is not committed, so another script must still
    // fail to find t.
    seen_during = error_of("SELECT * FROM t");
  });
  run("CREATE TABLE t(a INT); INSERT INTO t VALUES (5)");
  ASSERT_TRUE(fired);
  EXPECT_EQ(seen_during, "error[QUIVEL-C001]: table 't' not found at line 1, column 15");
  EXPECT_EQ(rows("SELECT a FROM t"), std::vector<std::string>{"5"});
}

TEST_P(EmbeddedScriptTest, CommitConflictOnEveryAttemptIsACoreErrorAndLeavesNothing) {
  run("CREATE TABLE t(a INT); INSERT INTO t VALUES (1); CREATE SEQUENCE s");
  const std::uint64_t generation = db_->table_info_generation();
  // As many conflicts as a script has attempts, so that none is left to succeed.
  auto attempts = conflict_next(Database::kScriptCommitAttempts, "UPDATE t SET a = a + 1");
  auto r = db_->execute_sql("UPDATE t SET a = 2; CREATE TABLE w(b INT); SELECT nextval('s')");
  EXPECT_EQ(*attempts, Database::kScriptCommitAttempts);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<Error::Core>()) << r.error().message();
  EXPECT_TRUE(r.error().core()->is<quivel_core::Error::TxnConflict>());
  EXPECT_EQ(r.error().message(), "core error: transaction conflict");
  db_->set_before_script_commit({});
  // Each lost attempt let one competing update through, and the script's own SET a = 2 never
  // survived, so the value is the starting 1 plus the number of attempts.
  EXPECT_EQ(rows("SELECT a FROM t"), std::vector<std::string>{std::to_string(1 + Database::kScriptCommitAttempts)});
  EXPECT_EQ(error_of("SELECT * FROM w"), "error[QUIVEL-C001]: table 'w' not found at line 1, column 15");
  // Table w was created in every attempt and committed in none, so the generation stays where it
  // was.
  EXPECT_EQ(db_->table_info_generation(), generation);
  // The draws of the lost attempts were undone with them, so the first one to be committed is 1.
  EXPECT_EQ(rows("SELECT nextval('s')"), std::vector<std::string>{"1"});
}

TEST_P(EmbeddedScriptTest, ConflictingScriptRunsAgainFromItsStart) {
  // The range runs from a single conflict to the most a script can survive, one fewer than its
  // attempts. The number goes into the table and sequence names, as the rounds share one database.
  for (int times : {1, 3, Database::kScriptCommitAttempts - 1}) {
    SCOPED_TRACE(times);
    const std::string n = std::to_string(times);
    run("CREATE TABLE t" + n + "(a INT); INSERT INTO t" + n + " VALUES (1); CREATE SEQUENCE s" + n +
        "; CREATE TABLE log" + n + "(id BIGINT GENERATED ALWAYS AS IDENTITY, b INT)");
    const std::uint64_t generation = db_->table_info_generation();
    const std::size_t journal = keys_under(quivel_core::kRangeChangePrefix);
    auto attempts = conflict_next(times, "UPDATE t" + n + " SET a = a + 1");
    // The update multiplies so that its result tells what it read. After 3 conflicts a is 4 and
    // the last attempt makes it 40, while an attempt still working from the value before them
    // would give 10.
    auto results = db_->execute_sql_multi("UPDATE t" + n + " SET a = a * 10; CREATE TABLE w" + n +
                                          "(c INT); INSERT INTO log" + n + " (b) VALUES (7); SELECT nextval('s" + n +
                                          "'); SELECT a FROM t" + n);
    // The lost attempts and the one that commits.
    EXPECT_EQ(*attempts, times + 1);
    db_->set_before_script_commit({});
    ASSERT_TRUE(results) << results.error().message();
    ASSERT_EQ(results->size(), 5u);
    // The last attempt read what the conflicting changes committed.
    EXPECT_EQ(row_texts((*results)[4]), std::vector<std::string>{std::to_string((1 + times) * 10)});
    EXPECT_EQ(plan_id(), "embedded.statement.4");
    // Each lost attempt's draws (the sequence's, the identity column's)
    // were drawn again, and its rows, table and journal record are gone: a
    // leftover table would have failed the next attempt's CREATE TABLE.
    EXPECT_EQ(row_texts((*results)[3]), std::vector<std::string>{"1"});
    EXPECT_EQ(rows("SELECT id, b FROM log" + n), std::vector<std::string>{"1|7"});
    // The script committed one draw, so the next is 2. Draws leaking out of lost attempts would
    // make it larger.
    EXPECT_EQ(rows("SELECT nextval('s" + n + "')"), std::vector<std::string>{"2"});
    EXPECT_EQ(rows("SELECT count(*) FROM w" + n), std::vector<std::string>{"0"});
    // Only the CREATE TABLE of the attempt that commits raises the generation; the competing
    // updates leave it alone.
    EXPECT_EQ(db_->table_info_generation(), generation + 1);
    // One record for each competing update and one for the script as a whole: after 3 conflicts
    // there are 4 more.
    EXPECT_EQ(keys_under(quivel_core::kRangeChangePrefix), journal + static_cast<std::size_t>(times) + 1);
  }
}

TEST_P(EmbeddedScriptTest, ConcurrentWritersOfOneTableAllCommit) {
  run("CREATE TABLE t(id BIGINT GENERATED ALWAYS AS IDENTITY, k BIGINT PRIMARY KEY); CREATE SEQUENCE s");
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  constexpr int kRows = kThreads * kEach;
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::string> drawn;
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    // The thread number is copied, because the loop variable changes while the threads run. The
    // other captures are references, which hold since the threads are joined before those
    // variables go away.
    threads.emplace_back([&, k] {
      for (int i = 0; i < kEach; ++i) {
        // The auto-commit road and the transactional one.
        auto next = db_->execute_sql("SELECT nextval('s')");
        // Each thread inserts keys from a range of its own, thread 2 for example 300 to 449, so
        // the primary key cannot be violated and no error is expected from it.
        auto inserted = db_->execute_sql("INSERT INTO t (k) VALUES (" + std::to_string(k * kEach + i) + ")");
        // Taken only after both statements have run. It guards the two vectors, and holding it any
        // earlier would put the scripts in a queue and remove the contention the test is about.
        std::lock_guard lock(mu);
        for (const auto* r : {&next, &inserted}) {
          if (!*r) errors.push_back(r->error().message());
        }
        if (next) drawn.push_back(row_texts(*next).at(0));
      }
    });
  }
  // From here on errors and drawn are read without the lock, which needs the writing threads to
  // have ended.
  for (auto& thread : threads) thread.join();
  // Comparing with an empty list, and not just its size, prints the messages when the test fails.
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(rows("SELECT count(*) FROM t"), std::vector<std::string>{std::to_string(kRows)});
  // A lost attempt's draw is drawn again, so the committed draws of each
  // sequence are 1 .. kRows, each once.
  auto one_to_rows = [](std::vector<std::string> texts) {
    std::vector<std::int64_t> values;
    for (const auto& text : texts) values.push_back(std::stoll(text));
    // The threads finish in no fixed order, so the values are sorted first. Equality with 1 to 600
    // then rules out gaps and repeats at once.
    std::sort(values.begin(), values.end());
    std::vector<std::int64_t> expected(kRows);
    std::iota(expected.begin(), expected.end(), 1);
    return values == expected;
  };
  EXPECT_TRUE(one_to_rows(drawn));
  EXPECT_TRUE(one_to_rows(rows("SELECT id FROM t")));
}

TEST_P(EmbeddedScriptTest, LoneCallsTakeTheAutoCommitRoad) {
  run("CREATE SEQUENCE s; CREATE TABLE t(a INT)");
  // Leaves a known routing record behind, against which the lone calls below are compared.
  run("SELECT 1");
  ASSERT_EQ(plan_id(), "embedded.statement.0");
  const std::uint64_t epoch = db_->routing_diagnostics().update_epoch;
  // None of these makes a routing record.
  run("PRAGMA cache_size = 10");
  EXPECT_EQ(rows("SELECT nextval('s')"), std::vector<std::string>{"1"});
  EXPECT_EQ(rows("SELECT currval('s')"), std::vector<std::string>{"1"});
  run("SELECT memory_stats()");
  EXPECT_EQ(db_->routing_diagnostics().update_epoch, epoch);
  const auto record = db_->routing_diagnostics();
  // Still the record of SELECT 1, a statement that names no table.
  EXPECT_EQ(record.reason, StableDiagnosticCode::PlanningInputUnavailable);
  // nextval inside a longer script runs on the transactional road, in a
  // read-write transaction only when another statement writes.
  EXPECT_EQ(rows("INSERT INTO t VALUES (1); SELECT nextval('s')"), std::vector<std::string>{"2"});
  // As the second statement of a script, the same nextval call is routed and leaves a record under
  // its own position.
  EXPECT_EQ(plan_id(), "embedded.statement.1");
  EXPECT_EQ(error_of("SELECT 1; SELECT nextval('s')"), "error[QUIVEL-S003]: storage error: transaction is read-only");
}

TEST_P(EmbeddedScriptTest, CatalogChangesRaiseTheGenerationOncePerScript) {
  const std::uint64_t g0 = db_->table_info_generation();
  run("CREATE TABLE t(a INT); CREATE INDEX ti ON t(a)");
  EXPECT_EQ(db_->table_info_generation(), g0 + 1);
  run("INSERT INTO t VALUES (1); TRUNCATE t; SELECT * FROM t");
  // Inserting and truncating change rows, not the catalog, so the generation stays.
  EXPECT_EQ(db_->table_info_generation(), g0 + 1);
  // EXPLAIN ANALYZE runs the statement it explains, so table e is really created. Plain EXPLAIN
  // only plans, which the failing lookup of f confirms.
  run("EXPLAIN ANALYZE CREATE TABLE e(a INT)");
  EXPECT_EQ(db_->table_info_generation(), g0 + 2);
  run("EXPLAIN CREATE TABLE f(a INT)");
  EXPECT_EQ(db_->table_info_generation(), g0 + 2);
  EXPECT_EQ(error_of("SELECT * FROM f"), "error[QUIVEL-C001]: table 'f' not found at line 1, column 15");
  // A failing script changes nothing.
  EXPECT_EQ(error_of("CREATE TABLE g(a INT); SELECT * FROM missing"), "error[QUIVEL-C001]: table 'missing' not found at line 1, column 38");
  EXPECT_EQ(db_->table_info_generation(), g0 + 2);
}

TEST_P(EmbeddedScriptTest, OnlyWritingScriptsEmptyTheHnswCache) {
  run("CREATE TABLE t(a INT)");
  {
    auto txn = db_->store().begin(quivel_core::TxnMode::ReadWrite);
    // Saved straight into the store, as the test needs no more than an index that load can read
    // back and put into the cache.
    ASSERT_TRUE((*quivel_core::HnswIndex::create("idx", quivel_core::HnswConfig{4, 16, 200, quivel_core::Metric::L2}))->save(txn));
    ASSERT_TRUE(txn.commit_self());
  }
  // Fills the cache again after a step has emptied it. A failed assertion in here leaves only the
  // lambda, not the test.
  auto load = [&] {
    auto txn = db_->store().begin(quivel_core::TxnMode::ReadOnly);
    auto index = quivel_core::HnswIndex::load("idx", txn);
    ASSERT_TRUE(index);
    db_->hnsw_cache_insert("idx", std::move(*index));
  };
  load();
  run("SELECT * FROM t");
  run("EXPLAIN INSERT INTO t VALUES (1)");
  // Neither a read nor the mere plan of an insert counts as writing.
  EXPECT_NE(db_->hnsw_cache_get("idx"), nullptr);
  run("EXPLAIN ANALYZE INSERT INTO t VALUES (1)");
  EXPECT_EQ(db_->hnsw_cache_get("idx"), nullptr);
  load();
  // The table holds a single row with a = 1, so this deletes nothing. The cache is emptied all the
  // same: the kind of statement decides, not the number of rows touched.
  run("DELETE FROM t WHERE a = 99");
  EXPECT_EQ(db_->hnsw_cache_get("idx"), nullptr);
  // A failing writing script leaves it.
  load();
  EXPECT_EQ(error_of("INSERT INTO t VALUES (1); SELECT * FROM missing"), "error[QUIVEL-C001]: table 'missing' not found at line 1, column 41");
  // The insert was never committed, so the cache has no change to follow.
  EXPECT_NE(db_->hnsw_cache_get("idx"), nullptr);
}

TEST_P(EmbeddedScriptTest, JournalRecordsOnlyForJournaledWrites) {
  run("CREATE TABLE t(a INT)");
  const std::size_t before = keys_under(quivel_core::kRangeChangePrefix);
  run("EXPLAIN INSERT INTO t VALUES (1)");
  run("CREATE TABLE u(a INT)");
  // Planning an insert and creating a table both leave the journal as it was.
  EXPECT_EQ(keys_under(quivel_core::kRangeChangePrefix), before);
  run("EXPLAIN ANALYZE INSERT INTO t VALUES (1)");
  const std::size_t after_insert = keys_under(quivel_core::kRangeChangePrefix);
  EXPECT_GT(after_insert, before);
  run("UPDATE t SET a = 2");
  // Measured from the count after the insert, so the update is shown to add to the journal by
  // itself.
  EXPECT_GT(keys_under(quivel_core::kRangeChangePrefix), after_insert);
}

TEST_P(EmbeddedScriptTest, IndexCreatedInTheScriptIsJournaledWithItsRows) {
  // Table, index and first row come from one script, so the insert has to find an index that is
  // not committed yet.
  run("CREATE TABLE t(a INT, b TEXT); CREATE INDEX tb ON t(b); INSERT INTO t VALUES (1, 'x')");
  EXPECT_EQ(rows("SELECT a FROM t WHERE b = 'x'"), std::vector<std::string>{"1"});
  run("INSERT INTO t VALUES (2, 'y'); DELETE FROM t WHERE a = 1");
  EXPECT_EQ(rows("SELECT a, b FROM t"), std::vector<std::string>{"2|y"});
}

// The memory limit fails a commit for another reason than a conflict.
TEST(EmbeddedScriptRetryTest, CommitFailingOtherwiseRunsOnce) {
  // The limit is 65536 bytes: room enough for the small CREATE TABLE, but not for the 100000
  // characters inserted below.
  auto opened = Database::open_with_config(EmbeddedConfig{std::uint64_t{64} << 10});
  ASSERT_TRUE(opened) << opened.error().message();
  const std::shared_ptr<Database>& db = *opened;
  ASSERT_TRUE(db->execute_sql("CREATE TABLE t(a TEXT)"));
  int attempts = 0;
  db->set_before_script_commit([&] { ++attempts; });
  auto r = db->execute_sql("INSERT INTO t VALUES (repeat('x', 100000))");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<Error::Core>()) << r.error().message();
  EXPECT_TRUE(r.error().core()->is<quivel_core::Error::MemoryLimitExceeded>()) << r.error().message();
  // Only a conflict is worth another attempt; the same insert would run into the same limit again.
  EXPECT_EQ(attempts, 1);
}

// A claim waits for the writing attempts under way and holds back those
// that come after it; on the claimant's own thread neither waits.
TEST(EmbeddedScriptRetryTest, LaneClaimRunsAloneAmongWriters) {
  ScriptLane lane;
  // Kept in an optional so that the test can end this writer at a moment of its choosing, with
  // reset.
  auto running = std::make_optional<ScriptLane::Writer>(lane);
  std::atomic<bool> claimed{false};
  // Two signals keep the threads in step: holding tells the test that the claim is in place, and
  // release tells the claimant to give it up.
  std::promise<void> release;
  std::promise<void> holding;
  std::thread claimant([&] {
    const ScriptLane::Claim claim(lane);
    claimed = true;
    {
      // A script run from inside the claimant's attempt.
      const ScriptLane::Writer nested_writer(lane);
      const ScriptLane::Claim nested_claim(lane);
    }
    // Reached only once the nested writer and claim have come and gone. Had either waited for the
    // outer claim on this same thread, the signal would never be sent and the test would hang.
    holding.set_value();
    release.get_future().wait();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Holds as well if the claimant has not even started yet, so a slow machine cannot make this
  // check fail.
  EXPECT_FALSE(claimed);
  running.reset();
  // Waits for the signal and not for a span of time, so the flag is certain to be set when it is
  // checked next.
  holding.get_future().wait();
  EXPECT_TRUE(claimed);

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    const ScriptLane::Writer w(lane);
    wrote = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(wrote);
  // The claim ends when the claimant's function returns, and only then can the writer get in.
  // Joining the writer before this signal would wait forever.
  release.set_value();
  claimant.join();
  writer.join();
  EXPECT_TRUE(wrote);
}

INSTANTIATE_TEST_SUITE_P(Opens, EmbeddedScriptTest, ::testing::ValuesIn(all_open_kinds()), open_kind_name);

}  // namespace
}  // namespace quivel_embedded::testing
