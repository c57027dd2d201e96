// Streaming SELECTs: the preflight's admissions and refusals, the column
// descriptions, the cursor prefix, and streams that return exactly what
// execute_sql returns, also while another thread commits.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "embedded/database.h"
#include "embedded/owned_transaction.h"
#include "embedded/row_stream.h"
#include "embedded/sql_result_stream.h"
#include "embedded/stream_lease.h"
#include "embedded_fixture.h"

namespace quivel_embedded::testing {
namespace {

// streamed() and the fixture's rows() are compared as lists of text, so drain() has to build its
// lines in the same form as rows().
class EmbeddedStreamTest : public EmbeddedFixture {
 protected:
  // Every row of a stream over the database, as text.
  std::vector<std::string> streamed(std::string_view sql) {
    auto plan = OwnedSqlStreamPlan::preflight(*db_, sql);
    EXPECT_TRUE(plan) << sql << ": " << plan.error().message();
    // A function that returns a value cannot use ASSERT, so the failure is recorded above and an
    // empty list is returned before the plan is touched.
    if (!plan) return {};
    auto stream = SqlRowStream::open(db_, std::move(*plan));
    EXPECT_TRUE(stream) << stream.error().message();
    return stream ? drain(*stream) : std::vector<std::string>{};
  }
  static std::vector<std::string> drain(SqlRowStream& stream) {
    std::vector<std::string> out;
    for (;;) {
      auto row = stream.next_row();
      EXPECT_TRUE(row) << row.error().message();
      // An error and the end of the rows both leave the loop. Going on after an error could repeat
      // it without end.
      if (!row || !*row) break;
      std::string line;
      for (std::size_t i = 0; i < (*row)->size(); ++i) {
        if (i) line += '|';
        line += cell((**row)[i]);
      }
      out.push_back(std::move(line));
    }
    return out;
  }
  std::string refusal(std::string_view sql) {
    auto plan = OwnedSqlStreamPlan::preflight(*db_, sql);
    // The word "admitted" stands for success, so one string comparison covers both outcomes.
    return plan ? std::string("admitted") : plan.error().message();
  }
};

TEST_P(EmbeddedStreamTest, StreamsWhatExecuteSqlReturns) {
  run("CREATE TABLE t(a INT, b TEXT)");
  std::string insert = "INSERT INTO t VALUES ";
  // The rows are (0, 'r0') to (49, 'r49') with a = i % 7. So a = 3 matches seven rows, i = 3, 10
  // and so on up to 45, and repeated values of a are told apart by b.
  for (int i = 0; i < 50; ++i) insert += (i ? ", (" : "(") + std::to_string(i % 7) + ", 'r" + std::to_string(i) + "')";
  run(insert);
  // The slices cover a limit after a filter, a limit of zero and an offset that leaves 5 of the 50
  // rows. The last two queries have no FROM and give one row and no rows.
  const char* queries[] = {
      "SELECT * FROM t WHERE a > 1 LIMIT 2 OFFSET 1",
      "SELECT * FROM t",
      "SELECT b, a + 1 AS n FROM t WHERE a = 3",
      "SELECT a FROM t LIMIT 0",
      "SELECT a FROM t OFFSET 45",
      "SELECT a FROM t WHERE a IS NULL",
      "SELECT 1 + 1",
      "SELECT 'x' AS y WHERE 1 = 2",
  };
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    // The lists are compared in order, so the stream must also return rows in the same sequence as
    // execute_sql.
    EXPECT_EQ(streamed(q), rows(q));
  }
}

// The first half commits at a fixed point between two reads, and the second lets commits overlap
// the reads.
TEST_P(EmbeddedStreamTest, StreamKeepsItsSnapshotWhileAnotherThreadCommits) {
  run("CREATE TABLE t(a INT, b TEXT)");
  for (int i = 0; i < 20; ++i) run("INSERT INTO t VALUES (" + std::to_string(i) + ", 'x')");
  // The offset and limit apply to rows that pass the filter: of the values 2 to 19 one is skipped
  // and two are returned.
  const std::string q = "SELECT * FROM t WHERE a > 1 LIMIT 2 OFFSET 1";
  const auto expected = rows(q);
  auto plan = OwnedSqlStreamPlan::preflight(*db_, q);
  ASSERT_TRUE(plan);
  auto stream = SqlRowStream::open(db_, std::move(*plan));
  ASSERT_TRUE(stream);
  // One row is taken before the writer runs, so the stream is in the middle of its scan when the
  // commits land.
  auto first = stream->next_row();
  ASSERT_TRUE(first && *first);
  std::thread writer([&] { run("DELETE FROM t WHERE a < 5; INSERT INTO t VALUES (100, 'y')"); });
  // Joining at once makes sure both statements are finished before the stream reads on.
  writer.join();
  std::vector<std::string> got{cell((**first)[0]) + "|" + cell((**first)[1])};
  for (auto& line : drain(*stream)) got.push_back(line);
  EXPECT_EQ(got, expected);
  // Shows that the writer did change the query's answer. Otherwise the equality above would hold
  // even for a stream without a snapshot.
  EXPECT_NE(rows(q), expected);

  // The same with the commits racing the reads of a fresh stream.
  const auto now = rows(q);
  // The plan is made and the stream opened before the racer starts, so the expected rows are those
  // of the state just captured.
  auto again = OwnedSqlStreamPlan::preflight(*db_, q);
  ASSERT_TRUE(again);
  auto racing = SqlRowStream::open(db_, std::move(*again));
  ASSERT_TRUE(racing);
  std::thread racer([&] {
    for (int i = 5; i < 25; ++i) {
      // Each pass deletes one value that may be in the result and adds a row that passes the
      // filter, so a stream reading current data would be likely to differ.
      run("DELETE FROM t WHERE a = " + std::to_string(i) + "; INSERT INTO t VALUES (2, 'z')");
    }
  });
  const auto raced = drain(*racing);
  racer.join();
  EXPECT_EQ(raced, now);
}

// A stream is one statement: now() reads one instant on every row.
TEST_P(EmbeddedStreamTest, EveryRowReadsTheInstantTheStreamOpenedAt) {
  run("CREATE TABLE t(a INT)");
  std::string insert = "INSERT INTO t VALUES (0)";
  // One row comes from the opening text and 2999 from the loop, which makes the 3000 checked
  // below.
  for (int i = 1; i < 3000; ++i) insert += ", (" + std::to_string(i) + ")";
  run(insert);
  const auto instants = streamed("SELECT now() FROM t WHERE a >= 0");
  ASSERT_EQ(instants.size(), 3000u);
  // ASSERT stops at the first difference, which avoids thousands of repeated failures.
  for (const auto& instant : instants) ASSERT_EQ(instant, instants.front());
}

// A refusal comes back as an error from the preflight, before any stream is opened.
TEST_P(EmbeddedStreamTest, PreflightRefusals) {
  run("CREATE TABLE t(a INT, b TEXT)");
  // An empty text holds zero statements and gets the same answer as two. A null message checks
  // only that the query is refused, whatever the wording.
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT 1; SELECT 2", "error[unsupported_streaming_sql]: exactly one SELECT statement is required"},
      {"", "error[unsupported_streaming_sql]: exactly one SELECT statement is required"},
      {"SELECT a FROM t ORDER BY a",
       "error[unsupported_streaming_sql]: streaming supports only SELECT with one table, row-local WHERE, "
       "projection, LIMIT, and OFFSET"},
      {"SELECT count(*) FROM t", "error[unsupported_streaming_sql]: streaming supports only SELECT with one table, "
                                 "row-local WHERE, projection, LIMIT, and OFFSET"},
      {"SELECT DISTINCT a FROM t", "error[unsupported_streaming_sql]: streaming supports only SELECT with one "
                                   "table, row-local WHERE, projection, LIMIT, and OFFSET"},
      {"INSERT INTO t VALUES (1, 'x')", "error[unsupported_streaming_sql]: streaming supports only SELECT with one "
                                        "table, row-local WHERE, projection, LIMIT, and OFFSET"},
      {"SELECT * FROM (SELECT a FROM t LIMIT 3) s WHERE a > 1",
       "error[unsupported_streaming_sql]: streaming supports only SELECT with one table, row-local WHERE, "
       "projection, LIMIT, and OFFSET"},
      {"SELECT a FROM t FETCH FIRST 2 ROWS WITH TIES", nullptr},
  };
  for (const auto& [sql, message] : cases) {
    SCOPED_TRACE(sql);
    const std::string got = refusal(sql);
    if (message) {
      EXPECT_EQ(got, message);
    } else {
      EXPECT_NE(got, "admitted");
    }
  }
  // The query has an admissible shape, so the refusal here comes from the table's storage.
  run("CREATE TABLE c(a INT) WITH (storage = 'columnar')");
  EXPECT_EQ(refusal("SELECT a FROM c"),
            "error[unsupported_streaming_sql]: columnar tables require the LocalScan.columnar_segment streaming path");
}

// An unknown table is refused by the planner, before the preflight looks
// it up; the transaction's preflight sees the tables it created, the
// database's only once they are committed.
TEST_P(EmbeddedStreamTest, TablesAsEachPreflightSeesThem) {
  // Column 15 is where the table name starts: "SELECT * FROM " takes the first 14 columns. "SELECT
  // a FROM " is just as long, so the same column appears for fresh below.
  EXPECT_EQ(refusal("SELECT * FROM missing"), "error[QUIVEL-C001]: table 'missing' not found at line 1, column 15");
  auto begun = db_->begin_owned_embedded_transaction(quivel_core::TxnMode::ReadWrite);
  ASSERT_TRUE(begun);
  auto& txn = **begun;
  EXPECT_EQ(txn.preflight_sql_stream("SELECT * FROM missing").error().message(),
            "error[QUIVEL-C001]: table 'missing' not found at line 1, column 15");
  // Both statements run in the open transaction. Its own preflight then knows the table, while the
  // database's preflight still reports it missing.
  ASSERT_TRUE(txn.execute_sql("CREATE TABLE fresh(a INT); INSERT INTO fresh VALUES (5)"));
  EXPECT_TRUE(txn.preflight_sql_stream("SELECT a FROM fresh"));
  EXPECT_EQ(refusal("SELECT a FROM fresh"), "error[QUIVEL-C001]: table 'fresh' not found at line 1, column 15");
  ASSERT_TRUE(txn.commit());
  // The same text is now admitted, and only the commit lies between the two answers.
  EXPECT_EQ(refusal("SELECT a FROM fresh"), "admitted");
  EXPECT_EQ(streamed("SELECT a FROM fresh"), std::vector<std::string>{"5"});
}

// A slice below the filter selects other rows than the stream would.
TEST(EmbeddedStreamNodesTest, SliceBelowAFilterIsRefused) {
  namespace lp = quivel_sql::logical_plan;
  using quivel_sql::LogicalPlan;
  // The predicate is constantly true because only the shape of the plan matters: the nodes are
  // taken apart and no row is read.
  const auto truth = quivel_sql::TypedExpr{
      quivel_sql::typed_expr::Literal{quivel_sql::ast::Literal(quivel_sql::ast::literal::Boolean{true})},
      quivel_sql::ResolvedType::Boolean{}, {}};
  auto scan = [] { return LogicalPlan(lp::Scan{"t", quivel_sql::projection::All{{"a"}}}); };
  auto limit = [](LogicalPlan input) {
    return LogicalPlan(lp::Limit{quivel_sql::PlanBox(std::move(input)), 2, 1, std::nullopt});
  };
  auto filter = [&](LogicalPlan input) {
    return LogicalPlan(lp::Filter{quivel_sql::PlanBox(std::move(input)), truth});
  };
  // The order matters. With rows 1, 2, 3, a filter a > 1 and a limit of 2, filtering first gives 2
  // and 3. Limiting first keeps 1 and 2, and the filter then leaves only 2. The stream filters
  // first, so it can stand for the first plan and not for the second.
  auto admitted = owned_sql::unwrap_stream_nodes(limit(filter(scan())));
  ASSERT_TRUE(admitted) << admitted.error().message();
  EXPECT_EQ(admitted->limit, 2u);
  EXPECT_EQ(admitted->offset, 1u);
  EXPECT_TRUE(admitted->filter);
  auto refused = owned_sql::unwrap_stream_nodes(filter(limit(scan())));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "error[unsupported_streaming_sql]: streaming supports only SELECT with one table, row-local WHERE, "
            "projection, LIMIT, and OFFSET");
  // Two nodes of one kind are refused, even where they could be merged into one.
  EXPECT_EQ(owned_sql::unwrap_stream_nodes(filter(filter(scan()))).error().message(),
            "error[unsupported_streaming_sql]: multiple filter nodes are not streamable");
  EXPECT_EQ(owned_sql::unwrap_stream_nodes(limit(limit(scan()))).error().message(),
            "error[unsupported_streaming_sql]: multiple slice nodes are not streamable");
}

TEST_P(EmbeddedStreamTest, ColumnsAndCursors) {
  run("CREATE TABLE t(a INT, b TEXT)");
  auto plan = OwnedSqlStreamPlan::preflight(*db_, "SELECT a, a + 1, b AS bee FROM t WHERE a > 0 LIMIT 5 OFFSET 2");
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->columns.size(), 3u);
  EXPECT_EQ(plan->columns[0].name, "a");
  // An expression without an alias gets this placeholder name, while a plain column keeps its own
  // and AS sets a new one.
  EXPECT_EQ(plan->columns[1].name, "?column?");
  EXPECT_EQ(plan->columns[2].name, "bee");
  EXPECT_EQ(plan->limit, 5u);
  EXPECT_EQ(plan->offset, 2u);
  EXPECT_TRUE(plan->filter);
  ASSERT_TRUE(plan->source);
  std::string prefix;
  // The opener receives the key prefix to scan and supplies the cursor. Here it only records the
  // prefix, so no table data is needed.
  auto opened = plan->open_cursor([&](std::string_view p) -> quivel_core::Result<quivel_core::OwnedKVScanPtr> {
    prefix = std::string(p);
    return quivel_core::OwnedKVScanPtr(std::make_unique<OneRowCursor>());
  });
  ASSERT_TRUE(opened);
  // The expected prefix is a byte 1, three zero bytes and then the table id. The explicit length 4
  // keeps the zeros, because a plain C string would end after the first byte. The cast writes the
  // id as a single byte, so the comparison assumes a small id.
  EXPECT_EQ(prefix, std::string("\x01\x00\x00\x00", 4) + static_cast<char>(plan->source->table_id));

  // Without FROM: no source, one entry with an empty key and value, no opener call.
  auto literal = OwnedSqlStreamPlan::preflight(*db_, "SELECT 42");
  ASSERT_TRUE(literal);
  EXPECT_FALSE(literal->source);
  bool called = false;
  auto cursor = literal->open_cursor([&](std::string_view) -> quivel_core::Result<quivel_core::OwnedKVScanPtr> {
    called = true;
    return quivel_core::OwnedKVScanPtr();
  });
  ASSERT_TRUE(cursor);
  // The opener above would have returned a null cursor, so the entry below must come from a cursor
  // the plan made itself.
  EXPECT_FALSE(called);
  auto entry = (*cursor)->next_entry();
  ASSERT_TRUE(entry && *entry);
  EXPECT_TRUE((*entry)->key.empty() && (*entry)->value.empty());
  // The second read succeeds and is empty: the single entry is what yields one row for a query
  // without a table.
  EXPECT_FALSE(*(*cursor)->next_entry());
}

TEST_P(EmbeddedStreamTest, MissingProjectedColumnIsE020) {
  // The table has only column a, while the projection below also asks for z. The list is passed in
  // directly, so no query is planned.
  std::vector<quivel_sql::catalog::ColumnMetadata> columns = {
      quivel_sql::catalog::ColumnMetadata::create("a", quivel_sql::ResolvedType::Integer{})};
  auto described = owned_sql::columns_for(quivel_sql::projection::All{{"a", "z"}}, columns);
  ASSERT_FALSE(described);
  EXPECT_EQ(described.error().sql()->code(), "QUIVEL-E020");
  EXPECT_EQ(described.error().message(), "error[QUIVEL-E020]: column not found: z");
}

// The rows read here are uncommitted, so the stream must read through the transaction and not
// through the database.
TEST_P(EmbeddedStreamTest, TransactionStreamSeesTheTransactionAndHoldsItsLease) {
  auto begun = db_->begin_owned_embedded_transaction(quivel_core::TxnMode::ReadWrite);
  ASSERT_TRUE(begun);
  auto& txn = **begun;
  ASSERT_TRUE(txn.execute_sql("CREATE TABLE t(a INT); INSERT INTO t VALUES (1), (2), (3)"));
  auto plan = txn.preflight_sql_stream("SELECT a FROM t WHERE a <> 2");
  ASSERT_TRUE(plan) << plan.error().message();
  {
    auto stream = SqlRowStream::open_in(txn, std::move(*plan));
    ASSERT_TRUE(stream) << stream.error().message();
    // The preflight needs no lease and works beside an open stream. Opening the second stream is
    // what gets refused, since the first one holds the lease.
    auto second = txn.preflight_sql_stream("SELECT a FROM t");
    ASSERT_TRUE(second);
    EXPECT_FALSE(SqlRowStream::open_in(txn, std::move(*second)));
    // The refused open did not disturb the first stream, which still returns its rows, with 2
    // filtered out.
    EXPECT_EQ(drain(*stream), (std::vector<std::string>{"1", "3"}));
    // Exhausted: the lease is back.
    auto r = txn.execute_sql("INSERT INTO t VALUES (4)");
    // The first stream object is still in scope here, so it was reading to the end that returned
    // the lease, not its destruction.
    EXPECT_TRUE(r) << r.error().message();
  }
  ASSERT_TRUE(txn.commit());
  // Three rows from before the stream and one from after it were committed together.
  EXPECT_EQ(rows("SELECT count(*) FROM t"), std::vector<std::string>{"4"});
}

// It reports the database as open at all times, so the "stream is closed" answers at the end of
// the next test must come from the finished leases.
class AlwaysOpen final : public StreamControl {
 public:
  std::optional<std::string_view> ensure_open_for_native_worker() const override { return std::nullopt; }
};

// What the binding's close does to streams left open: their leases ended
// from outside, the transaction rolled back and let go, the database closed
// and let go. The streams then hold neither the database nor its store,
// so a disk store opens again at once, and they answer as closed.
TEST_P(EmbeddedStreamTest, StreamsEndedFromOutsideKeepNeitherTheDatabaseNorItsStore) {
  run("CREATE TABLE t(a INT); INSERT INTO t VALUES (1), (2), (3)");
  StreamRegistry registry;
  const auto control = std::make_shared<AlwaysOpen>();
  auto plan = OwnedSqlStreamPlan::preflight(*db_, "SELECT a FROM t");
  ASSERT_TRUE(plan) << plan.error().message();
  // Both streams register in the same registry, which is what lets one loop end them later without
  // knowing either stream.
  auto outside = NativeSqlStream::open_database(*db_, control, registry, std::move(*plan), StreamOptions{});
  ASSERT_TRUE(outside) << outside.error().message();
  auto begun = db_->begin_owned_embedded_transaction(quivel_core::TxnMode::ReadWrite);
  ASSERT_TRUE(begun);
  ASSERT_TRUE((*begun)->execute_sql("INSERT INTO t VALUES (4)"));
  auto inner_plan = (*begun)->preflight_sql_stream("SELECT a FROM t");
  ASSERT_TRUE(inner_plan) << inner_plan.error().message();
  // The stream is given the transaction's session, not the transaction object, so that object can
  // be dropped while the stream still exists.
  auto inside = NativeSqlStream::open_transaction(control, registry, (*begun)->session(), std::move(*inner_plan),
                                                  StreamOptions{});
  ASSERT_TRUE(inside) << inside.error().message();
  // One row is read from each so that both hold an open cursor in the middle of a scan when they
  // are ended.
  for (const auto* stream : {&*outside, &*inside}) {
    auto first = (*stream)->next_native_row();
    ASSERT_TRUE(first && *first);
  }

  // This has to come first: the inner stream holds the transaction's lease, and the rollback needs
  // it back.
  for (const StreamLease& lease : registry.live()) ASSERT_TRUE(lease.finish_native(LeaseOutcome::Closed));
  ASSERT_TRUE((*begun)->rollback());
  begun->reset();
  ASSERT_TRUE(db_->close());
  // The weak pointer does not keep the database alive, so it can show whether some other owner
  // still does.
  const std::weak_ptr<Database> closed = db_;
  db_.reset();
  // Both stream objects still exist at this point, so one that kept a shared pointer to the
  // database would make this fail.
  EXPECT_TRUE(closed.expired());
  if (disk()) {
    db_ = opener_.open();
    ASSERT_NE(db_, nullptr);
    // The fourth row was rolled back with its transaction, so the reopened store has the original
    // three.
    EXPECT_EQ(rows("SELECT count(*) FROM t"), std::vector<std::string>{"3"});
  }
  // On disk a new database is open by now, yet the old streams do not pick it up and keep
  // answering as closed.
  for (const auto* stream : {&*outside, &*inside}) {
    auto row = (*stream)->next_native_row();
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message, "stream is closed");
    EXPECT_EQ(row.error().code, "stream_closed");
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, EmbeddedStreamTest, ::testing::Values(OpenKind::New, OpenKind::Directory),
                         open_kind_name);

}  // namespace
}  // namespace quivel_embedded::testing
