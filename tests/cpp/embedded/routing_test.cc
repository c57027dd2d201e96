// Routing records of the script road: one per routed statement, from the
// plan built for it, replacing the previous one.

#include <gtest/gtest.h>

#include "embedded/database.h"
#include "embedded_fixture.h"

namespace quivel_embedded::testing {
namespace {

class EmbeddedRoutingTest : public EmbeddedFixture {};

TEST_P(EmbeddedRoutingTest, RecordsOfTheScriptRoad) {
  EXPECT_EQ(db_->routing_diagnostics(), RoutingDiagnostics::initial());
  run("CREATE TABLE t(a INT)");
  const std::uint64_t generation = db_->table_info_generation();

  struct Case {
    const char* sql;
    const char* plan_id;
    StableDiagnosticCode reason;
    std::vector<NodeRole> roles;
  };
  const Case cases[] = {
      {"SELECT * FROM t", "embedded.statement.0", StableDiagnosticCode::PlacementAbsent, {}},
      {"SELECT 1", "embedded.statement.0", StableDiagnosticCode::PlanningInputUnavailable, {}},
      {"EXPLAIN SELECT * FROM t", "embedded.statement.0", StableDiagnosticCode::PlanningInputUnavailable,
       {NodeRole::Gateway}},
      {"INSERT INTO t VALUES (1)", "embedded.statement.0", StableDiagnosticCode::PlacementAbsent, {}},
      {"SELECT 1; SELECT a FROM t; SELECT 2", "embedded.statement.2", StableDiagnosticCode::PlanningInputUnavailable,
       {}},
      {"SELECT a FROM t WHERE a IN (SELECT a FROM t)", "embedded.statement.0", StableDiagnosticCode::PlacementAbsent,
       {}},
  };
  // Twice round, each statement twice over: a record routed before is
  // that statement's again, whatever came between.
  for (std::size_t i = 0; i < 4 * std::size(cases); ++i) {
    const Case& c = cases[(i / 2) % std::size(cases)];
    SCOPED_TRACE(c.sql);
    run(c.sql);
    const RoutingDiagnostics r = db_->routing_diagnostics();
    EXPECT_EQ(r.plan_id, c.plan_id);
    EXPECT_EQ(r.reason, c.reason) << name_of(r.reason);
    EXPECT_EQ(r.decision, RoutingDecision::LocalOnly);
    EXPECT_EQ(r.roles, c.roles);
    EXPECT_TRUE(r.targets.empty());
    EXPECT_TRUE(r.excluded_targets.empty());
    EXPECT_FALSE(r.retry_summary);
    EXPECT_EQ(r.schema_version, 1u);
    EXPECT_EQ(r.update_epoch, generation);
  }
}

TEST_P(EmbeddedRoutingTest, UpdateEpochFollowsCatalogChanges) {
  run("SELECT 1");
  const std::uint64_t before = db_->routing_diagnostics().update_epoch;
  run("CREATE TABLE t(a INT)");
  run("SELECT * FROM t");
  EXPECT_EQ(db_->routing_diagnostics().update_epoch, before + 1);
  // The record of a script's statement is that of its own position, and a
  // table created earlier in the script resolves.
  run("CREATE TABLE u(a INT); SELECT * FROM u");
  EXPECT_EQ(db_->routing_diagnostics().plan_id, "embedded.statement.1");
  EXPECT_EQ(db_->routing_diagnostics().reason, StableDiagnosticCode::PlacementAbsent);
}

TEST_P(EmbeddedRoutingTest, ARepeatedStatementIsRoutedAsTheCatalogIsThen) {
  run("CREATE TABLE t(a INT)");
  run("SELECT * FROM t");
  const RoutingDiagnostics routed = db_->routing_diagnostics();
  // A record that no request gave comes between.
  run("EXPLAIN SELECT * FROM t");
  EXPECT_NE(db_->routing_diagnostics(), routed);
  run("SELECT * FROM t");
  EXPECT_EQ(db_->routing_diagnostics(), routed);
  run("CREATE TABLE u(a INT)");
  run("SELECT * FROM t");
  EXPECT_EQ(db_->routing_diagnostics().update_epoch, routed.update_epoch + 1);
}

TEST_P(EmbeddedRoutingTest, FailedStatementKeepsTheRecordOfTheLastRoutedOne) {
  run("CREATE TABLE t(a INT PRIMARY KEY)");
  // Statement 1 fails in planning: the record is statement 0's.
  EXPECT_EQ(error_of("SELECT * FROM t; SELECT * FROM missing"), "error[QUIVEL-C001]: table 'missing' not found at line 1, column 32");
  EXPECT_EQ(db_->routing_diagnostics().plan_id, "embedded.statement.0");
  // Statement 1 fails in execution: it was routed first.
  EXPECT_EQ(error_of("INSERT INTO t VALUES (1); INSERT INTO t VALUES (1)"), "error[QUIVEL-E999]: constraint violation: PRIMARY KEY constraint violated on columns: [\"a\"], value: None");
  EXPECT_EQ(db_->routing_diagnostics().plan_id, "embedded.statement.1");
}

INSTANTIATE_TEST_SUITE_P(Opens, EmbeddedRoutingTest, ::testing::ValuesIn(all_open_kinds()), open_kind_name);

}  // namespace
}  // namespace quivel_embedded::testing
