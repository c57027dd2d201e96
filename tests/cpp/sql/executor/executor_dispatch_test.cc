// The in-transaction entry: refusals, EXPLAIN, queries and the direct
// calls it answers itself, through scripts on both stores.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/json.h"
#include "script_fixture.h"
#include "sql/executor/explain.h"
#include "sql/executor/system.h"

namespace quivel_sql::testing {
namespace {

using catalog::testing::all_backends;
using catalog::testing::backend_name;

// Runs statements inside a script's transaction and checks the error text, the columns or the
// single value that comes back. The fixture adds nothing of its own and exists so that its tests
// run once per store. EXPLAIN is checked for its report and for whether the explained statement
// really ran, which only ANALYZE causes. The plain tests at the end need no store: they call the
// naming, query-kind and report functions on hand-built plans.
class ExecutorDispatchScript : public ScriptFixture {};

// Gives a marker with the value's debug text when it is not text, so a failed comparison shows
// what came back instead of throwing.
std::string text_of(const SqlValue& v) {
  const auto* t = std::get_if<SqlValue::Text>(&v.variant());
  return t ? t->value : "<not text: " + v.debug_text() + ">";
}

TEST_P(ExecutorDispatchScript, PragmaIsRefusedInsideAScript) {
  EXPECT_EQ(error_of("PRAGMA cache_size = 100; SELECT 1"),
            "unsupported operation: PRAGMA is not available inside an external transaction");
}

TEST_P(ExecutorDispatchScript, ReadOnlyTransactionRunsOnlyQueries) {
  run_ok("CREATE TABLE t (a INTEGER)");
  // Each statement is paired with the name its error must use. INSERT from a SELECT counts as
  // INSERT, and EXPLAIN ANALYZE takes the name of the statement it would run.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"INSERT INTO t VALUES (1)", "INSERT"},
      {"INSERT INTO t SELECT a FROM t", "INSERT"},
      {"UPDATE t SET a = 2", "UPDATE"},
      {"DELETE FROM t", "DELETE"},
      {"COPY t TO 'out.csv'", "COPY"},
      {"PRAGMA cache_size = 1", "PRAGMA"},
      {"CREATE TABLE u (a INTEGER)", "CREATE TABLE"},
      {"CREATE VIEW v AS SELECT 1", "CREATE VIEW"},
      {"DROP SEQUENCE s", "DROP SEQUENCE"},
      {"EXPLAIN ANALYZE INSERT INTO t VALUES (1)", "INSERT"},
  };
  for (const auto& [sql, name] : cases) {
    EXPECT_EQ(error_of(sql, TxnMode::ReadOnly), "read-only transaction: cannot execute " + name) << sql;
  }
  // Plain EXPLAIN of an INSERT is allowed because it only shows the plan and writes nothing.
  for (const char* sql : {"SELECT a FROM t", "EXPLAIN SELECT a FROM t", "EXPLAIN ANALYZE SELECT a FROM t",
                          "EXPLAIN INSERT INTO t VALUES (1)"}) {
    EXPECT_EQ(error_of(sql, TxnMode::ReadOnly), "") << sql;
  }
}

TEST_P(ExecutorDispatchScript, QueriesSeeTheTablesOfEarlierStatements) {
  const auto out = last("CREATE TABLE t (a INTEGER, b TEXT); SELECT b, a FROM t");
  ASSERT_TRUE(out.ok()) << out.error;
  // The columns follow the select list, not the table's order, and are reported even though there
  // are no rows.
  EXPECT_EQ(out.columns, (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(out.rows.empty());
}

TEST_P(ExecutorDispatchScript, ExplainReportsThePlan) {
  const auto plain = last("EXPLAIN SELECT 1");
  ASSERT_TRUE(plain.ok()) << plain.error;
  EXPECT_EQ(plain.columns, std::vector<std::string>{"QUERY PLAN"});
  const std::string tree = text_of(plain.value());
  EXPECT_FALSE(tree.empty());
  // Nothing was run, so there is no time to report.
  EXPECT_EQ(tree.find("elapsed_ns="), std::string::npos);

  const auto analyzed = last("EXPLAIN ANALYZE VALUES (1), (2)");
  ASSERT_TRUE(analyzed.ok()) << analyzed.error;
  const std::string report = text_of(analyzed.value());
  const auto at = report.find("elapsed_ns=");
  ASSERT_NE(at, std::string::npos) << report;
  // VALUES yields two rows, and the row count must be the last line of the report.
  EXPECT_TRUE(report.ends_with("\nrows=2\n")) << report;
  // The line break that ends the elapsed_ns line must be directly followed by the rows line, with
  // nothing in between.
  EXPECT_EQ(report.find('\n', at) + 1, report.find("rows=2\n"));

  const auto json = last("CREATE TABLE t (a INTEGER); EXPLAIN (FORMAT JSON) INSERT INTO t VALUES (1)");
  ASSERT_TRUE(json.ok()) << json.error;
  // The JSON form names its column differently from the text form's QUERY PLAN.
  EXPECT_EQ(json.columns, std::vector<std::string>{"query_plan"});
  const auto doc = quivel_core::json::parse(text_of(json.value()));
  ASSERT_TRUE(doc) << text_of(json.value());
  EXPECT_EQ(doc->find("schema")->as_string(), "quivel.explain");
  EXPECT_FALSE(doc->find("analyze")->as_bool());
  const auto& fragment = doc->find("distributed_plan")->find("fragments")->as_array().front();
  EXPECT_EQ(fragment.find("root")->as_string(), "Insert");
  // The INSERT was planned but not run, so the member is there with a null instead of a count.
  EXPECT_EQ(doc->find("metrics")->find("rows")->kind(), quivel_core::json::Value::null().kind());
}

TEST_P(ExecutorDispatchScript, ExplainAnalyzeRunsTheStatementInTheScript) {
  // Its draw stays in the transaction; its failure is the statement's.
  const auto outcomes = script("CREATE SEQUENCE s; EXPLAIN ANALYZE SELECT nextval('s'); SELECT currval('s')");
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(text_of(outcomes[1].value()).ends_with("rows=1\n"));
  // currval sees the draw made under EXPLAIN ANALYZE, so the statement ran in the script's own
  // transaction and took the sequence's first value, 1.
  EXPECT_EQ(outcomes[2].value(), SqlValue::bigint(1));
  // The inner statement's error comes through as it is, without any mention of EXPLAIN.
  EXPECT_EQ(error_of("EXPLAIN ANALYZE SELECT nextval('missing')"),
            "invalid operation: nextval - sequence not found: missing");
  const auto ddl = last("EXPLAIN ANALYZE CREATE TABLE t (a INTEGER)");
  ASSERT_TRUE(ddl.ok()) << ddl.error;
  EXPECT_TRUE(text_of(ddl.value()).ends_with("rows=0\n"));
  // ANALYZE really creates the table, and the creation is committed with the script; rows=0 only
  // says that the statement returned no rows.
  EXPECT_NE(shared_->catalog.get_table("t"), nullptr);
}

TEST_P(ExecutorDispatchScript, SystemCallsAreAnsweredInsideScripts) {
  const auto io = last("SELECT 1; SELECT io_stats()");
  ASSERT_TRUE(io.ok()) << io.error;
  EXPECT_EQ(io.columns, std::vector<std::string>{"io_stats"});
  const auto memory = last("SELECT 1; SELECT memory_stats() AS m");
  ASSERT_TRUE(memory.ok()) << memory.error;
  // The column keeps the function's name even though the query gives it the alias m.
  EXPECT_EQ(memory.columns, std::vector<std::string>{"memory_stats"});
  const auto cleared = last("SELECT 1; SELECT clear_cache()");
  ASSERT_TRUE(cleared.ok()) << cleared.error;
  // Each store answers only the statistics it keeps: the disk store reports I/O and gives NULL for
  // memory, and the other store does the reverse. Both accept clear_cache.
  if (GetParam() == Backend::Disk) {
    EXPECT_TRUE(text_of(io.value()).starts_with(R"({"wal_write_bytes":)")) << io.value().debug_text();
    EXPECT_TRUE(memory.value().is_null());
    // Run as the only statement this time, where the calls above follow a SELECT.
    EXPECT_EQ(last("SELECT clear_cache()").value(), SqlValue::bigint(0));
  } else {
    EXPECT_TRUE(io.value().is_null());
    EXPECT_TRUE(text_of(memory.value()).starts_with(R"({"total_bytes":)")) << memory.value().debug_text();
    EXPECT_EQ(cleared.value(), SqlValue::bigint(0));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ExecutorDispatchScript, ::testing::ValuesIn(all_backends()), backend_name);

// ---- Pieces of the dispatch ----

TEST(ExecutorDispatchNames, StatementNamesByKind) {
  const LogicalPlan scan = logical_plan::Scan{"t", projection::All{}};
  const LogicalPlan limit = logical_plan::Limit{scan, 1, std::nullopt, std::nullopt};
  const LogicalPlan insert_select = logical_plan::InsertSelect{"t", {}, scan, std::nullopt, std::nullopt};
  // The name comes from the top node: a Limit over a scan is still a SELECT, while an INSERT that
  // contains the same scan is an INSERT.
  const std::vector<std::pair<const LogicalPlan*, std::string>> cases = {
      {&scan, "SELECT"}, {&limit, "SELECT"}, {&insert_select, "INSERT"}};
  for (const auto& [plan, name] : cases) EXPECT_EQ(statement_name(*plan), name) << plan->node_name();
  // Default-built nodes are enough, since only the kind of plan is looked at.
  EXPECT_EQ(statement_name(logical_plan::Pragma{}), "PRAGMA");
  EXPECT_EQ(statement_name(logical_plan::CreateView{}), "CREATE VIEW");
  EXPECT_EQ(statement_name(logical_plan::DropIndex{}), "DROP INDEX");
  EXPECT_TRUE(is_query_kind(scan));
  EXPECT_TRUE(is_query_kind(limit));
  // The query inside does not make it a query, in line with read-only transactions refusing INSERT
  // from a SELECT.
  EXPECT_FALSE(is_query_kind(insert_select));
  EXPECT_FALSE(is_query_kind(logical_plan::Pragma{}));
}

TEST(ExecutorDispatchExplain, TextReportLayout) {
  const LogicalPlan plan = logical_plan::Scan{"t", projection::All{}};
  // Taken from the plan itself, so the test pins the layout around the tree and not the tree's own
  // wording.
  const auto tree = plan.explain_text();
  const auto with_path =
      explain_result(plan, std::string("ExactKnnScan"), true, ast::ExplainFormat::Text, 12, 3);
  EXPECT_EQ(with_path.columns.front().name, "QUERY PLAN");
  // The chosen path comes first on its own line, then the tree, the time and the row count.
  EXPECT_EQ(with_path.rows.front().front(), SqlValue::text("ExactKnnScan\n" + tree + "elapsed_ns=12\nrows=3\n"));
  // With no time and no row count given, both metrics must appear as null rather than be left out.
  const auto json = explain_result(plan, std::string("HnswSearch index=i k=3"), false, ast::ExplainFormat::Json,
                                   std::nullopt, std::nullopt);
  const std::string doc = std::get<SqlValue::Text>(json.rows.front().front().variant()).value;
  const std::string node = quivel_core::json::to_string(plan.explain_node());
  // Compared as one string, so the order of the members is fixed too. The same node stands under
  // logical_plan and as the physical root, and the path becomes selected_path instead of a first
  // line.
  EXPECT_EQ(doc, R"({"schema":"quivel.explain","version":1,"analyze":false,"logical_plan":)" + node +
                     R"(,"physical_plan":{"engine":"logical-direct","root":)" + node +
                     R"(,"selected_path":"HnswSearch index=i k=3"},"distributed_plan":{"mode":"single-node",)"
                     R"("fragments":[{"id":0,"placement":"local","root":"Scan"}]},"optimizer_rules":[{"name":)"
                     R"("knn_pattern_detection","status":"integrated","applied":false}],)"
                     R"("metrics":{"elapsed_ns":null,"rows":null}})");
}

}  // namespace
}  // namespace quivel_sql::testing
