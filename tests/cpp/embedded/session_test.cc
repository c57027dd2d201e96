// SQL sessions: the transition table with its refusals, the characteristics
// lock, and shared execution's step outcomes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "embedded/database.h"
#include "embedded/row_stream.h"
#include "embedded/sql_session.h"
#include "embedded_fixture.h"

namespace quivel_embedded::testing {
namespace {

namespace es = quivel_sql::execution_step;
using quivel_sql::StepErrorKind;

// A TEST_P body runs once per store kind named in the instantiation at the end. The fixture's
// run() and rows() work on db_ directly, outside any SqlSession, so they act as a second client
// beside the session under test.
class EmbeddedSessionTest : public EmbeddedFixture {
 protected:
  // "ok", or the error's display.
  std::string step(SqlSession& session, std::string_view sql) {
    auto r = session.execute_sql(sql);
    return r ? "ok" : r.error().message();
  }
};

// One session walks the rows from top to bottom, and each row starts in the state the row before
// it left. Moving or removing a row changes what the later ones test.
TEST_P(EmbeddedSessionTest, TransitionTable) {
  run("CREATE TABLE t(a INT PRIMARY KEY)");
  SqlSession s(db_);
  // A null outcome accepts any error text and only requires that the statement fails.
  struct Row {
    const char* sql;
    const char* outcome;
    SqlSessionState after;
  };
  // The data path: 1 is auto-committed while Idle, 2 is inserted after BEGIN, then savepoint a is
  // set. Inserting 1 again hits the primary key and turns the session Failed, where only a
  // rollback to an existing savepoint brings it back to Active. Naming it A finds a, so the lookup
  // ignores case. The release then removes it, which is why the second release finds nothing but
  // leaves the session Active. In the last row the two statements are refused together, so BEGIN
  // does not run and the state stays Idle.
  const Row table[] = {
      {"COMMIT", "invalid SQL transaction transition: COMMIT while Idle", SqlSessionState::Idle},
      {"ROLLBACK", "invalid SQL transaction transition: ROLLBACK while Idle", SqlSessionState::Idle},
      {"SAVEPOINT a", "invalid SQL transaction transition: SAVEPOINT while Idle", SqlSessionState::Idle},
      {"ROLLBACK TO SAVEPOINT a", "invalid SQL transaction transition: ROLLBACK TO SAVEPOINT while Idle",
       SqlSessionState::Idle},
      {"RELEASE SAVEPOINT a", "invalid SQL transaction transition: RELEASE SAVEPOINT while Idle",
       SqlSessionState::Idle},
      {"SET TRANSACTION READ ONLY", "invalid SQL transaction transition: SET TRANSACTION while Idle",
       SqlSessionState::Idle},
      {"BEGIN ISOLATION LEVEL SERIALIZABLE", "unsupported SQL transaction isolation level: Serializable",
       SqlSessionState::Idle},
      {"INSERT INTO t VALUES (1)", "ok", SqlSessionState::Idle},  // auto-commit
      {"BEGIN", "ok", SqlSessionState::Active},
      {"BEGIN", "invalid SQL transaction transition: BEGIN while Active", SqlSessionState::Active},
      {"INSERT INTO t VALUES (2)", "ok", SqlSessionState::Active},
      {"SAVEPOINT a", "ok", SqlSessionState::Active},
      {"INSERT INTO t VALUES (1)", nullptr, SqlSessionState::Failed},  // duplicate key
      {"SELECT a FROM t", "invalid SQL transaction transition: statement while Failed", SqlSessionState::Failed},
      {"COMMIT", "invalid SQL transaction transition: COMMIT while Failed", SqlSessionState::Failed},
      {"RELEASE SAVEPOINT a", "invalid SQL transaction transition: RELEASE SAVEPOINT while Failed",
       SqlSessionState::Failed},
      {"ROLLBACK TO SAVEPOINT missing", "savepoint not found: missing", SqlSessionState::Failed},
      {"ROLLBACK TO SAVEPOINT A", "ok", SqlSessionState::Active},
      {"RELEASE SAVEPOINT a", "ok", SqlSessionState::Active},
      {"RELEASE SAVEPOINT a", "savepoint not found: a", SqlSessionState::Active},
      {"COMMIT", "ok", SqlSessionState::Idle},
      {"BEGIN; SELECT 1", "SQL session execution requires exactly one statement", SqlSessionState::Idle},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.sql);
    const std::string outcome = step(s, row.sql);
    // Check for null first: comparing a std::string with a null const char* is undefined
    // behaviour.
    if (row.outcome) {
      EXPECT_EQ(outcome, row.outcome);
    } else {
      EXPECT_NE(outcome, "ok");
    }
    EXPECT_EQ(s.state(), row.after);
    // The session exposes a transaction in Active and in Failed, and none in Idle.
    EXPECT_EQ(s.transaction() != nullptr, row.after != SqlSessionState::Idle);
  }
  // Read outside the session, so both values are committed: 1 by the auto-commit, 2 because it was
  // written before the savepoint and survived the rollback to it.
  EXPECT_EQ(rows("SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"1", "2"}));
}

// The lock is reached in two ways: BEGIN that names a characteristic locks at once, while a plain
// BEGIN leaves room for SET TRANSACTION first.
TEST_P(EmbeddedSessionTest, CharacteristicsAndReadOnly) {
  run("CREATE TABLE t(a INT)");
  SqlSession s(db_);
  EXPECT_EQ(step(s, "BEGIN ISOLATION LEVEL REPEATABLE READ"), "ok");
  EXPECT_TRUE(s.characteristics_locked());
  EXPECT_EQ(step(s, "SET TRANSACTION READ ONLY"), "SQL transaction characteristics are already locked");
  EXPECT_EQ(step(s, "ROLLBACK"), "ok");

  EXPECT_EQ(step(s, "BEGIN"), "ok");
  EXPECT_FALSE(s.characteristics_locked());
  // A refused isolation level costs nothing: the session is neither failed nor locked, as the
  // accepted SET TRANSACTION on the next step shows.
  EXPECT_EQ(step(s, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"),
            "unsupported SQL transaction isolation level: ReadCommitted");
  EXPECT_EQ(step(s, "SET TRANSACTION READ ONLY"), "ok");
  EXPECT_EQ(step(s, "INSERT INTO t VALUES (1)"), "トランザクションは読み取り専用です");
  // A write refused for read-only access leaves the session Active, unlike the duplicate key in
  // the transition table, so the SELECT below can still run.
  EXPECT_EQ(s.state(), SqlSessionState::Active);
  EXPECT_EQ(step(s, "SELECT a FROM t"), "ok");
  // The steps since BEGIN have locked the characteristics by now. The test does not pin down which
  // of them did it.
  EXPECT_EQ(step(s, "SET TRANSACTION READ WRITE"), "SQL transaction characteristics are already locked");
  EXPECT_EQ(step(s, "COMMIT"), "ok");
  // A new session's values after the end.
  EXPECT_EQ(s.access_mode(), quivel_sql::ast::TransactionAccessMode::ReadWrite);
  // Ending the transaction clears the lock as well as the access mode, so the next BEGIN can
  // choose afresh.
  EXPECT_FALSE(s.characteristics_locked());

  // BEGIN READ ONLY begins a read-only transaction.
  EXPECT_EQ(step(s, "BEGIN READ ONLY"), "ok");
  EXPECT_TRUE(s.characteristics_locked());
  EXPECT_EQ(step(s, "INSERT INTO t VALUES (1)"), "トランザクションは読み取り専用です");
  EXPECT_EQ(step(s, "ROLLBACK"), "ok");
  // Both inserts were refused, one under SET TRANSACTION READ ONLY and one under BEGIN READ ONLY,
  // so nothing was stored.
  EXPECT_TRUE(rows("SELECT * FROM t").empty());
}

TEST_P(EmbeddedSessionTest, FailedCommitKeepsTheTransactionUntilRollback) {
  run("CREATE TABLE t(a INT); INSERT INTO t VALUES (1)");
  SqlSession s(db_);
  EXPECT_EQ(step(s, "BEGIN"), "ok");
  EXPECT_EQ(step(s, "UPDATE t SET a = 2"), "ok");
  // This update commits outside the session, after the session changed the same row and before its
  // COMMIT. That order creates the conflict: the session read a = 1, which is no longer current
  // when it commits.
  run("UPDATE t SET a = 3");
  EXPECT_EQ(step(s, "COMMIT"), "core error: transaction conflict");
  EXPECT_EQ(s.state(), SqlSessionState::Failed);
  // The failed commit does not drop the transaction object. The caller must still send ROLLBACK to
  // reach Idle.
  EXPECT_NE(s.transaction(), nullptr);
  // The KV transaction ended with the failed commit; the rollback says so and still ends the session's.
  EXPECT_EQ(step(s, "ROLLBACK"), "core error: transaction is closed");
  EXPECT_EQ(s.state(), SqlSessionState::Idle);
  EXPECT_EQ(s.transaction(), nullptr);
}

// A statement refused because a stream holds the transaction's lease ran
// nothing: the session stays Active and its transaction commits its work.
TEST_P(EmbeddedSessionTest, RefusedLeaseKeepsTheSessionActive) {
  run("CREATE TABLE t(a INT)");
  SqlSession s(db_);
  EXPECT_EQ(step(s, "BEGIN"), "ok");
  EXPECT_EQ(step(s, "INSERT INTO t VALUES (1)"), "ok");
  {
    auto plan = s.transaction()->preflight_sql_stream("SELECT a FROM t");
    ASSERT_TRUE(plan);
    // Opening the stream takes the transaction's lease, and the stream keeps it until it is
    // exhausted or destroyed. Here no row is read, so the closing brace gives it back, and the
    // COMMIT after the block depends on that.
    auto stream = SqlRowStream::open_in(*s.transaction(), std::move(*plan));
    ASSERT_TRUE(stream);
    EXPECT_EQ(step(s, "INSERT INTO t VALUES (2)"), "core error: transaction is closed");
    // The error text is the one a closed transaction gives, so the state is what tells a refused
    // lease from a real failure.
    EXPECT_EQ(s.state(), SqlSessionState::Active);
  }
  EXPECT_EQ(step(s, "COMMIT"), "ok");
  // Only the insert made before the stream opened is stored. The refused 2 left no trace.
  EXPECT_EQ(rows("SELECT a FROM t"), std::vector<std::string>{"1"});
}

// The fixed execution and transaction ids are labels that the report repeats, and the tests
// compare against these exact strings.
quivel_sql::SharedExecutionRequest request(std::vector<quivel_sql::ExecutionStep> steps) {
  return quivel_sql::SharedExecutionRequest{"exec-1", "txn-9", std::move(steps)};
}
quivel_sql::ExecutionStep statement(std::string id, std::string sql) {
  return {std::move(id), es::TransactionStatement{std::move(sql)}};
}
quivel_sql::ExecutionStep barrier(std::string id) { return {std::move(id), es::CommitBarrier{}}; }
quivel_sql::ExecutionStep read(std::string id, std::string sql) {
  return {std::move(id), es::PostCommitRead{std::move(sql)}};
}
// Gives null when the step succeeded. The pointer refers into the result, so the report must
// outlive it.
const es::StepError* error_of_step(const quivel_sql::ExecutionStepResult& r) {
  return std::get_if<es::StepError>(&r.outcome);
}

// The first statement opens the transaction by itself, the barrier commits it, and the read runs
// after the commit.
TEST_P(EmbeddedSessionTest, SharedExecutionStatementBarrierRead) {
  run("CREATE TABLE t(a INT)");
  SqlSession s(db_);
  const auto report = s.execute_shared(request(
      {statement("s0", "INSERT INTO t VALUES (7)"), barrier("b1"), read("r2", "SELECT a FROM t")}));
  EXPECT_EQ(report.execution_id, "exec-1");
  ASSERT_EQ(report.results.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(report.results[i].step_index, i);
    EXPECT_EQ(report.results[i].transaction_id, "txn-9");
  }
  EXPECT_EQ(report.results[1].step_id, "b1");
  const auto* metadata = std::get_if<es::CommitMetadata>(&report.results[1].outcome);
  ASSERT_NE(metadata, nullptr);
  EXPECT_EQ(metadata->transaction_id, "txn-9");
  const auto* read_result = std::get_if<quivel_sql::ExecutionResult>(&report.results[2].outcome);
  ASSERT_NE(read_result, nullptr);
  // The value 7 was written before the barrier, so the read sees the committed work.
  EXPECT_EQ(row_texts(*read_result), std::vector<std::string>{"7"});
  EXPECT_EQ(s.state(), SqlSessionState::Idle);
}

// Execution stops at the first failing step. The report ends with that step's error and holds no
// results for the steps after it.
TEST_P(EmbeddedSessionTest, SharedExecutionOrderAndStepErrors) {
  run("CREATE TABLE t(a INT)");
  struct Case {
    const char* name;
    std::vector<quivel_sql::ExecutionStep> steps;
    // Counts the failing step too: "failing statement" has two steps but one result, because its
    // barrier is not reached.
    std::size_t results;
    StepErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"read first", {read("r", "SELECT 1"), statement("s", "SELECT 1")}, 1, StepErrorKind::InvalidOrder,
       "post-commit read precedes a successful commit barrier"},
      {"two barriers", {statement("s", "SELECT 1"), barrier("b"), barrier("b2")}, 3, StepErrorKind::InvalidOrder,
       "commit barrier follows a successful commit barrier"},
      {"statement after the barrier", {statement("s", "SELECT 1"), barrier("b"), statement("s2", "SELECT 1")}, 3,
       StepErrorKind::InvalidOrder, "transaction statement follows the commit barrier"},
      {"lone barrier", {barrier("b")}, 1, StepErrorKind::Commit,
       "invalid SQL transaction transition: COMMIT while Idle"},
      {"writing read", {statement("s", "SELECT 1"), barrier("b"), read("r", "INSERT INTO t VALUES (1)")}, 3,
       StepErrorKind::PostCommitRead, "post-commit read step requires a query statement"},
      {"two reads in one step", {statement("s", "SELECT 1"), barrier("b"), read("r", "SELECT 1; SELECT 2")}, 3,
       StepErrorKind::PostCommitRead, "SQL session execution requires exactly one statement"},
      {"failing statement", {statement("s", "SELECT * FROM missing"), barrier("b")}, 1, StepErrorKind::Transaction,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per case keeps the state in which one case stopped from deciding the outcome
    // of the next.
    SqlSession s(db_);
    const auto report = s.execute_shared(request(c.steps));
    ASSERT_EQ(report.results.size(), c.results);
    const auto* error = error_of_step(report.results.back());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, c.kind);
    if (c.message) {
      EXPECT_EQ(error->message, c.message);
    }
    // All results before the last must be successes. Writing i + 1 < size avoids the unsigned wrap
    // that size - 1 would give for an empty list.
    for (std::size_t i = 0; i + 1 < report.results.size(); ++i) EXPECT_EQ(error_of_step(report.results[i]), nullptr);
  }
  EXPECT_EQ(quivel_sql::step_error_kind_name(StepErrorKind::PostCommitRead), "post_commit_read");
  EXPECT_EQ(quivel_sql::step_error_kind_name(StepErrorKind::InvalidOrder), "invalid_order");
}

TEST_P(EmbeddedSessionTest, SharedExecutionStatementsDriveTheSession) {
  run("CREATE TABLE t(a INT)");
  SqlSession s(db_);
  // A ROLLBACK step ends the transaction the first step began; the barrier then has none to commit.
  const auto report = s.execute_shared(request(
      {statement("s0", "INSERT INTO t VALUES (1)"), statement("s1", "ROLLBACK"), barrier("b")}));
  // ROLLBACK is an ordinary successful statement here, so execution goes on to the barrier and all
  // three steps report.
  ASSERT_EQ(report.results.size(), 3u);
  const auto* error = error_of_step(report.results[2]);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "invalid SQL transaction transition: COMMIT while Idle");
  EXPECT_TRUE(rows("SELECT * FROM t").empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, EmbeddedSessionTest, ::testing::Values(OpenKind::New, OpenKind::Directory),
                         open_kind_name);

}  // namespace
}  // namespace quivel_embedded::testing
