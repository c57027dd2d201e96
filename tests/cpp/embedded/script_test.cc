// Scripts through Database::execute_sql on every kind of open: one
// transaction per script, later statements seeing earlier DDL, the
// auto-commit road of lone PRAGMA and sequence calls, and nothing left of
// a failed script: no row, no table, no journal record.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/kv/change_journal.h"
#include "embedded/database.h"
#include "embedded_fixture.h"

namespace quivel_embedded::testing {
namespace {

class EmbeddedScriptTest : public EmbeddedFixture {
 protected:
  std::string code_of(std::string_view sql) {
    auto r = db_->execute_sql(sql);
    if (r) return "ran";
    const auto* sql_error = r.error().sql();
    return sql_error ? sql_error->code() : "not a SQL error: " + r.error().message();
  }
  std::string plan_id() { return db_->routing_diagnostics().plan_id; }
};

struct ScriptCase {
  const char* name;
  const char* script;
  std::vector<std::string> rows;  // of the last statement, when it runs
  const char* error = nullptr;    // a part of the display, when it fails
  const char* code = nullptr;     // the SQL error's code, when it fails
};

TEST_P(EmbeddedScriptTest, EdgeCases) {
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
      {"unknown_table", "SELECT * FROM missing", {}, "missing"},
      {"parse_error", "SELEC 1", {}, "error[QUIVEL-P"},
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
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
    if (c.code) {
      EXPECT_EQ(r.error().sql()->code(), c.code) << r.error().message();
    }
  }
  // The failed scripts left nothing: v was created in one of them.
  EXPECT_NE(error_of("SELECT * FROM v"), "");
}

TEST_P(EmbeddedScriptTest, EmptyTextRunsNothing) {
  for (const char* text : {"", "  ", "-- only a comment"}) {
    SCOPED_TRACE(text);
    auto multi = db_->execute_sql_multi(text);
    ASSERT_TRUE(multi) << multi.error().message();
    EXPECT_TRUE(multi->empty());
    auto single = db_->execute_sql(text);
    ASSERT_TRUE(single);
    EXPECT_TRUE(single->is<quivel_sql::ExecutionResult::Success>());
  }
  EXPECT_EQ(plan_id(), "embedded.initial");
}

TEST_P(EmbeddedScriptTest, MultiReturnsOneResultPerStatement) {
  auto results = db_->execute_sql_multi("CREATE TABLE t(a INT); INSERT INTO t VALUES (1), (2); SELECT count(*) FROM t");
  ASSERT_TRUE(results) << results.error().message();
  ASSERT_EQ(results->size(), 3u);
  EXPECT_TRUE((*results)[0].is<quivel_sql::ExecutionResult::Success>());
  ASSERT_TRUE((*results)[1].is<quivel_sql::ExecutionResult::RowsAffected>());
  EXPECT_EQ((*results)[1].get_if<quivel_sql::ExecutionResult::RowsAffected>()->count, 2u);
  EXPECT_EQ(row_texts((*results)[2]), std::vector<std::string>{"2"});
}

TEST_P(EmbeddedScriptTest, FailingThirdStatementLeavesNothingAndKeepsTheSecondsRecord) {
  run("CREATE TABLE base(a INT)");
  const std::size_t journal_before = keys_under(quivel_core::kRangeChangePrefix);
  const std::size_t rows_before = keys_under(std::string_view("\x01", 1));
  const std::string error = error_of(
      "CREATE TABLE t(a INT PRIMARY KEY); INSERT INTO t VALUES (1); INSERT INTO t VALUES (1); "
      "INSERT INTO base VALUES (9)");
  ASSERT_NE(error, "");
  EXPECT_EQ(plan_id(), "embedded.statement.2");
  EXPECT_NE(error_of("SELECT * FROM t"), "");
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
    fired = true;
    seen_during = error_of("SELECT * FROM t");
  });
  run("CREATE TABLE t(a INT); INSERT INTO t VALUES (5)");
  ASSERT_TRUE(fired);
  EXPECT_NE(seen_during.find("t"), std::string::npos) << seen_during;
  EXPECT_EQ(rows("SELECT a FROM t"), std::vector<std::string>{"5"});
}

TEST_P(EmbeddedScriptTest, CommitConflictIsACoreErrorAndLeavesNothing) {
  run("CREATE TABLE t(a INT); INSERT INTO t VALUES (1)");
  bool fired = false;
  db_->set_before_script_commit([&] {
    if (fired) return;
    fired = true;
    run("UPDATE t SET a = 3");
  });
  auto r = db_->execute_sql("UPDATE t SET a = 2; CREATE TABLE w(b INT)");
  ASSERT_TRUE(fired);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<Error::Core>()) << r.error().message();
  EXPECT_TRUE(r.error().core()->is<quivel_core::Error::TxnConflict>());
  EXPECT_EQ(r.error().message(), "core error: transaction conflict");
  EXPECT_EQ(rows("SELECT a FROM t"), std::vector<std::string>{"3"});
  EXPECT_NE(error_of("SELECT * FROM w"), "");
}

TEST_P(EmbeddedScriptTest, LoneCallsTakeTheAutoCommitRoad) {
  run("CREATE SEQUENCE s; CREATE TABLE t(a INT)");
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
  EXPECT_EQ(record.reason, StableDiagnosticCode::PlanningInputUnavailable);
  // nextval inside a longer script runs on the transactional road, in a
  // read-write transaction only when another statement writes.
  EXPECT_EQ(rows("INSERT INTO t VALUES (1); SELECT nextval('s')"), std::vector<std::string>{"2"});
  EXPECT_EQ(plan_id(), "embedded.statement.1");
  EXPECT_NE(error_of("SELECT 1; SELECT nextval('s')").find("transaction is read-only"), std::string::npos);
}

TEST_P(EmbeddedScriptTest, CatalogChangesRaiseTheGenerationOncePerScript) {
  const std::uint64_t g0 = db_->table_info_generation();
  run("CREATE TABLE t(a INT); CREATE INDEX ti ON t(a)");
  EXPECT_EQ(db_->table_info_generation(), g0 + 1);
  run("INSERT INTO t VALUES (1); TRUNCATE t; SELECT * FROM t");
  EXPECT_EQ(db_->table_info_generation(), g0 + 1);
  run("EXPLAIN ANALYZE CREATE TABLE e(a INT)");
  EXPECT_EQ(db_->table_info_generation(), g0 + 2);
  run("EXPLAIN CREATE TABLE f(a INT)");
  EXPECT_EQ(db_->table_info_generation(), g0 + 2);
  EXPECT_NE(error_of("SELECT * FROM f"), "");
  // A failing script changes nothing.
  EXPECT_NE(error_of("CREATE TABLE g(a INT); SELECT * FROM missing"), "");
  EXPECT_EQ(db_->table_info_generation(), g0 + 2);
}

TEST_P(EmbeddedScriptTest, OnlyWritingScriptsEmptyTheHnswCache) {
  run("CREATE TABLE t(a INT)");
  {
    auto txn = db_->store().begin(quivel_core::TxnMode::ReadWrite);
    ASSERT_TRUE(txn.put(quivel_core::HnswIndex::meta_key("idx"), "meta"));
    ASSERT_TRUE(txn.commit_self());
  }
  auto load = [&] {
    auto txn = db_->store().begin(quivel_core::TxnMode::ReadOnly);
    auto index = quivel_core::HnswIndex::load("idx", txn);
    ASSERT_TRUE(index);
    db_->hnsw_cache_insert("idx", std::move(*index));
  };
  load();
  run("SELECT * FROM t");
  run("EXPLAIN INSERT INTO t VALUES (1)");
  EXPECT_NE(db_->hnsw_cache_get("idx"), nullptr);
  run("EXPLAIN ANALYZE INSERT INTO t VALUES (1)");
  EXPECT_EQ(db_->hnsw_cache_get("idx"), nullptr);
  load();
  run("DELETE FROM t WHERE a = 99");
  EXPECT_EQ(db_->hnsw_cache_get("idx"), nullptr);
  // A failing writing script leaves it.
  load();
  EXPECT_NE(error_of("INSERT INTO t VALUES (1); SELECT * FROM missing"), "");
  EXPECT_NE(db_->hnsw_cache_get("idx"), nullptr);
}

TEST_P(EmbeddedScriptTest, JournalRecordsOnlyForJournaledWrites) {
  run("CREATE TABLE t(a INT)");
  const std::size_t before = keys_under(quivel_core::kRangeChangePrefix);
  run("EXPLAIN INSERT INTO t VALUES (1)");
  run("CREATE TABLE u(a INT)");
  EXPECT_EQ(keys_under(quivel_core::kRangeChangePrefix), before);
  run("EXPLAIN ANALYZE INSERT INTO t VALUES (1)");
  const std::size_t after_insert = keys_under(quivel_core::kRangeChangePrefix);
  EXPECT_GT(after_insert, before);
  run("UPDATE t SET a = 2");
  EXPECT_GT(keys_under(quivel_core::kRangeChangePrefix), after_insert);
}

TEST_P(EmbeddedScriptTest, IndexCreatedInTheScriptIsJournaledWithItsRows) {
  run("CREATE TABLE t(a INT, b TEXT); CREATE INDEX tb ON t(b); INSERT INTO t VALUES (1, 'x')");
  EXPECT_EQ(rows("SELECT a FROM t WHERE b = 'x'"), std::vector<std::string>{"1"});
  run("INSERT INTO t VALUES (2, 'y'); DELETE FROM t WHERE a = 1");
  EXPECT_EQ(rows("SELECT a, b FROM t"), std::vector<std::string>{"2|y"});
}

INSTANTIATE_TEST_SUITE_P(Opens, EmbeddedScriptTest, ::testing::ValuesIn(all_open_kinds()), open_kind_name);

}  // namespace
}  // namespace quivel_embedded::testing
