// Owned embedded transactions on both stores: many calls in one KV
// transaction, DDL private until commit, the failed flag and savepoints,
// commit and rollback, and the mended faults of commit and leasing.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/kv/change_journal.h"
#include "embedded/database.h"
#include "embedded/owned_transaction.h"
#include "embedded/row_stream.h"
#include "embedded_fixture.h"
#include "sql/storage/journal.h"

namespace quivel_embedded::testing {
namespace {

using quivel_core::TxnMode;

// The failure of a second row with the primary key a of another.
constexpr const char* kDuplicateA =
    "error[QUIVEL-E999]: constraint violation: PRIMARY KEY constraint violated on columns: [\"a\"], value: None";

class EmbeddedTransactionTest : public EmbeddedFixture {
 protected:
  std::unique_ptr<OwnedEmbeddedTransaction> begin(TxnMode mode = TxnMode::ReadWrite) {
    auto txn = db_->begin_owned_embedded_transaction(mode);
    EXPECT_TRUE(txn) << txn.error().message();
    return txn ? std::move(*txn) : nullptr;
  }
  static std::vector<std::string> rows_in(OwnedEmbeddedTransaction& txn, std::string_view sql) {
    auto r = txn.execute_sql(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? row_texts(*r) : std::vector<std::string>{};
  }
  static void run_in(OwnedEmbeddedTransaction& txn, std::string_view sql) {
    auto r = txn.execute_sql(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  static std::string error_in(OwnedEmbeddedTransaction& txn, std::string_view sql) {
    auto r = txn.execute_sql(sql);
    return r ? std::string() : r.error().message();
  }
  // The newest range-change record: the one of the highest epoch.
  std::optional<quivel_core::RangeChangeRecord> newest_journal_record() {
    auto kv = db_->store().begin(TxnMode::ReadOnly);
    auto scan = kv.scan_prefix(quivel_core::kRangeChangePrefix);
    EXPECT_TRUE(scan);
    std::optional<quivel_core::RangeChangeRecord> newest;
    if (!scan) return newest;
    const auto pairs = (*scan)->collect().value();
    for (const auto& pair : pairs) {
      auto record = quivel_core::decode_range_change_record(pair.value);
      if (!record) continue;  // the epoch counter
      if (!newest || record->epoch > newest->epoch) newest = std::move(*record);
    }
    return newest;
  }
};

TEST_P(EmbeddedTransactionTest, CallsShareOneTransactionAndDdlStaysPrivate) {
  auto txn = begin();
  run_in(*txn, "CREATE TABLE t(a INT PRIMARY KEY)");
  run_in(*txn, "INSERT INTO t VALUES (1), (2)");
  EXPECT_EQ(rows_in(*txn, "SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"1", "2"}));
  // Its stream preflight sees the table; the database's scripts do not.
  auto plan = txn->preflight_sql_stream("SELECT a FROM t");
  EXPECT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(error_of("SELECT * FROM t"), "error[QUIVEL-C001]: table 't' not found at line 1, column 15");
  auto outside = OwnedSqlStreamPlan::preflight(*db_, "SELECT a FROM t");
  EXPECT_FALSE(outside);
  const std::uint64_t generation = db_->table_info_generation();
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(db_->table_info_generation(), generation + 1);
  EXPECT_EQ(rows("SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"1", "2"}));
  // Committed rows carry their journal record.
  EXPECT_GT(keys_under(quivel_core::kRangeChangePrefix), 0u);
  txn.reset();  // it keeps the database, and with it the directory, open
  reopen();
  EXPECT_EQ(rows("SELECT count(*) FROM t"), std::vector<std::string>{"2"});
}

TEST_P(EmbeddedTransactionTest, RolledBackTableNeverAppears) {
  auto txn = begin();
  run_in(*txn, "CREATE TABLE t(a INT); INSERT INTO t VALUES (1)");
  EXPECT_EQ(rows_in(*txn, "SELECT a FROM t"), std::vector<std::string>{"1"});
  ASSERT_TRUE(txn->rollback());
  EXPECT_EQ(error_of("SELECT * FROM t"), "error[QUIVEL-C001]: table 't' not found at line 1, column 15");
  run("CREATE TABLE t(b TEXT)");
  EXPECT_TRUE(rows("SELECT * FROM t").empty());
  auto again = txn->execute_sql("SELECT 1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "core error: transaction is closed");
}

TEST_P(EmbeddedTransactionTest, FailedCallRefusesCommitUntilRolledBackToASavepoint) {
  run("CREATE TABLE t(a INT PRIMARY KEY)");
  auto txn = begin();
  run_in(*txn, "INSERT INTO t VALUES (1)");
  ASSERT_TRUE(txn->create_savepoint("Before"));
  // The second of three statements fails; the first one's row stays in the transaction.
  EXPECT_EQ(error_in(*txn, "INSERT INTO t VALUES (2); INSERT INTO t VALUES (1); INSERT INTO t VALUES (3)"), kDuplicateA);
  EXPECT_TRUE(txn->failed());
  auto refused = txn->commit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "transaction is failed and must be rolled back");
  // Names compare without ASCII case.
  ASSERT_TRUE(txn->rollback_to_savepoint("bEFORE"));
  EXPECT_FALSE(txn->failed());
  EXPECT_EQ(rows_in(*txn, "SELECT a FROM t"), std::vector<std::string>{"1"});
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(rows("SELECT a FROM t"), std::vector<std::string>{"1"});
}

// A statement that fails midway is undone to its start: the transaction's
// own reads, through the primary key and the secondary indexes, see the
// rows from before it, and a rollback to a savepoint taken before it
// recovers as ever.
TEST_P(EmbeddedTransactionTest, FailingStatementLeavesNoneOfItsWrites) {
  using Reads = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Case {
    std::string name;
    std::string schema;  // committed before the transaction
    std::string kept;  // runs in the transaction, before the savepoint
    std::string failing;
    std::string error;  // the failing text's display
    Reads reads;  // as the transaction sees them afterwards, and as committed
  };
  const std::vector<Case> cases = {
      {"primary key",
       "CREATE TABLE s(i INT PRIMARY KEY, t TEXT); CREATE INDEX s_t ON s(t); INSERT INTO s VALUES (20, 'x')",
       "INSERT INTO s VALUES (1, 'b')",
       "INSERT INTO s VALUES (21, 'a'), (20, 'dup')",
       "error[QUIVEL-E999]: constraint violation: PRIMARY KEY constraint violated on columns: [\"i\"], value: None",
       {{"SELECT i, t FROM s ORDER BY i", {"1|b", "20|x"}},
        {"SELECT i FROM s WHERE i = 21", {}},
        {"SELECT i FROM s WHERE t = 'a'", {}},
        {"SELECT i FROM s WHERE t = 'dup'", {}}}},
      {"unique index",
       "CREATE TABLE u(id INT PRIMARY KEY, a INT UNIQUE); INSERT INTO u VALUES (1, 10)",
       "INSERT INTO u VALUES (2, 20)",
       "INSERT INTO u VALUES (3, 30), (4, 10)",
       "error[QUIVEL-E999]: constraint violation: UNIQUE constraint violated on index: __uq_u_0, columns: [\"a\"], value: None",
       {{"SELECT id, a FROM u ORDER BY id", {"1|10", "2|20"}}, {"SELECT id FROM u WHERE a = 30", {}}}},
      // Over 5,000 rows the statement writes its first batches before it
      // reaches the row 4,000.
      {"update in a later batch",
       "CREATE TABLE w(id INT PRIMARY KEY, b INT); CREATE INDEX w_b ON w(b);"
       " INSERT INTO w SELECT generate_series, CASE WHEN generate_series = 4000 THEN 0 ELSE 1 END"
       " FROM generate_series(1, 5000)",
       "UPDATE w SET b = 2 WHERE id = 5000",
       "UPDATE w SET b = 10 / b",
       "error[QUIVEL-E999]: evaluation error: division by zero",
       {{"SELECT count(*), sum(b) FROM w", {"5000|5000"}},
        {"SELECT count(*) FROM w WHERE b = 10", {"0"}},
        {"SELECT count(*) FROM w WHERE b = 1", {"4998"}},
        {"SELECT id FROM w WHERE b = 2", {"5000"}}}},
      {"delete in a later batch",
       "CREATE TABLE d(id INT PRIMARY KEY, b INT); INSERT INTO d SELECT generate_series,"
       " CASE WHEN generate_series = 4000 THEN 0 ELSE 1 END FROM generate_series(1, 5000)",
       "DELETE FROM d WHERE id = 5000",
       "DELETE FROM d WHERE 10 / b > 0",
       "error[QUIVEL-E999]: evaluation error: division by zero",
       {{"SELECT count(*) FROM d", {"4999"}}, {"SELECT b FROM d WHERE id = 1", {"1"}}}},
      {"second statement of a text",
       "CREATE TABLE m(i INT PRIMARY KEY)",
       "INSERT INTO m VALUES (1)",
       "INSERT INTO m VALUES (2); CREATE TABLE n(a INT); INSERT INTO m VALUES (3), (1)",
       "error[QUIVEL-E999]: constraint violation: PRIMARY KEY constraint violated on columns: [\"i\"], value: None",
       // The statements before the failing one keep their rows and their table.
       {{"SELECT i FROM m ORDER BY i", {"1", "2"}}, {"SELECT count(*) FROM n", {"0"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(c.schema);
    auto txn = begin();
    run_in(*txn, c.kept);
    ASSERT_TRUE(txn->create_savepoint("sp"));
    const std::vector<std::string> first_read = rows_in(*txn, c.reads.front().first);
    EXPECT_EQ(error_in(*txn, c.failing), c.error);
    EXPECT_TRUE(txn->failed());
    for (const auto& [query, expected] : c.reads) EXPECT_EQ(rows_in(*txn, query), expected) << query;
    auto refused = txn->commit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "transaction is failed and must be rolled back");
    ASSERT_TRUE(txn->rollback_to_savepoint("sp"));
    EXPECT_FALSE(txn->failed());
    EXPECT_EQ(rows_in(*txn, c.reads.front().first), first_read);
    ASSERT_TRUE(txn->commit());
    EXPECT_EQ(rows(c.reads.front().first), first_read);
  }
}

// The journal of a transaction that recovered from a failing statement
// lists only what it committed.
TEST_P(EmbeddedTransactionTest, JournalOmitsAnUndoneStatement) {
  run("CREATE TABLE t(a INT PRIMARY KEY, b TEXT); INSERT INTO t VALUES (1, 'old'), (3, 'three')");
  auto txn = begin();
  ASSERT_TRUE(txn->create_savepoint("s"));
  run_in(*txn, "INSERT INTO t VALUES (2, 'new')");
  EXPECT_EQ(error_in(*txn, "UPDATE t SET b = 'undone' WHERE a = 1; INSERT INTO t VALUES (4, 'x'), (3, 'dup')"),
            kDuplicateA);
  EXPECT_EQ(rows_in(*txn, "SELECT a, b FROM t ORDER BY a"), (std::vector<std::string>{"1|undone", "2|new", "3|three"}));
  ASSERT_TRUE(txn->rollback_to_savepoint("s"));
  run_in(*txn, "INSERT INTO t VALUES (4, 'kept')");
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(rows("SELECT a, b FROM t ORDER BY a"), (std::vector<std::string>{"1|old", "3|three", "4|kept"}));
  const std::optional<quivel_core::RangeChangeRecord> newest = newest_journal_record();
  ASSERT_TRUE(newest);
  // The row of 4 and its primary-key entry; nothing of the rows 1 and 3.
  std::vector<std::string> rows_put;
  for (const auto& payload : newest->payloads) {
    if (const auto* put = payload.get_if<quivel_core::RangeChangePayload::RowPut>()) {
      rows_put.push_back(put->value);
    } else {
      EXPECT_NE(payload.get_if<quivel_core::RangeChangePayload::IndexPut>(), nullptr);
    }
  }
  ASSERT_EQ(rows_put.size(), 1u);
  EXPECT_NE(rows_put[0].find("kept"), std::string::npos);
}

// A bulk statement's record runs to megabytes, which the in-memory store
// keeps compressed, as the journal packs it before the commit: it reads
// back whole, a payload a row in key order, under the identity of its
// payloads. Past some sixteen megabytes the record is packed as it is
// written, by a second walk of the writes.
TEST_P(EmbeddedTransactionTest, TheJournalRecordOfABulkStatementReadsBackWhole) {
  for (const int count : {30000, 200000}) {
    SCOPED_TRACE(count);
    run("DROP TABLE IF EXISTS t");
    run("CREATE TABLE t(a INT PRIMARY KEY, b TEXT)");
    // A series holds 10^5 values at most: rows of `count` / `per` series.
    const int per = std::min(count, 100000);
    const std::string g = "(h * " + std::to_string(per) + " + l)";
    run("INSERT INTO t SELECT " + g + ", 'row ' || CAST(" + g + " AS TEXT) || '.' FROM generate_series(0, " +
        std::to_string(count / per - 1) + ") AS a(h), generate_series(1, " + std::to_string(per) + ") AS b(l)");
    const std::optional<quivel_core::RangeChangeRecord> newest = newest_journal_record();
    ASSERT_TRUE(newest);
    int row = 0;
    for (const auto& payload : newest->payloads) {
      if (const auto* put = payload.get_if<quivel_core::RangeChangePayload::RowPut>()) {
        ++row;
        ASSERT_NE(put->value.find("row " + std::to_string(row) + "."), std::string::npos) << row;
      }
    }
    EXPECT_EQ(row, count);
    EXPECT_EQ(newest->payloads.size(), 2u * count);
    EXPECT_EQ(newest->replay_identity, quivel_sql::replay_identity(newest->payloads));
    EXPECT_EQ(rows("SELECT count(*), max(a) FROM t"), std::vector<std::string>{std::to_string(count) + "|" + std::to_string(count)});
  }
}

TEST_P(EmbeddedTransactionTest, SavepointsNewestFirstKeptOnRollbackTo) {
  run("CREATE TABLE t(a INT)");
  auto txn = begin();
  ASSERT_TRUE(txn->create_savepoint("sp"));
  run_in(*txn, "INSERT INTO t VALUES (1)");
  ASSERT_TRUE(txn->create_savepoint("sp"));
  run_in(*txn, "INSERT INTO t VALUES (2)");
  ASSERT_TRUE(txn->create_savepoint("later"));
  run_in(*txn, "INSERT INTO t VALUES (3)");
  // The newer "sp" is used; "later" goes; "sp" stays and works twice.
  ASSERT_TRUE(txn->rollback_to_savepoint("SP"));
  EXPECT_EQ(txn->savepoints().size(), 2u);
  EXPECT_EQ(rows_in(*txn, "SELECT a FROM t ORDER BY a"), std::vector<std::string>{"1"});
  run_in(*txn, "INSERT INTO t VALUES (4)");
  ASSERT_TRUE(txn->rollback_to_savepoint("sp"));
  EXPECT_EQ(rows_in(*txn, "SELECT a FROM t ORDER BY a"), std::vector<std::string>{"1"});
  auto missing = txn->rollback_to_savepoint("later");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "savepoint not found: later");
  // DDL after a savepoint is undone with it.
  ASSERT_TRUE(txn->create_savepoint("ddl"));
  run_in(*txn, "CREATE TABLE u(a INT)");
  ASSERT_TRUE(txn->rollback_to_savepoint("ddl"));
  EXPECT_EQ(error_in(*txn, "SELECT * FROM u"), "error[QUIVEL-C001]: table 'u' not found at line 1, column 15");
  ASSERT_TRUE(txn->rollback_to_savepoint("ddl"));
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(rows("SELECT a FROM t"), std::vector<std::string>{"1"});
  EXPECT_EQ(error_of("SELECT * FROM u"), "error[QUIVEL-C001]: table 'u' not found at line 1, column 15");
}

TEST_P(EmbeddedTransactionTest, ARepeatedTextIsPlannedAgainstTheCatalogItMeets) {
  run("CREATE TABLE t(id BIGINT PRIMARY KEY, name TEXT)");
  auto txn = begin();
  const std::string insert = "INSERT INTO t VALUES (?, ?)";
  const auto with = [&](std::vector<std::string> rendered) {
    auto r = txn->execute_sql(insert, rendered);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(with({"1", "'a'"}), "");
  ASSERT_TRUE(txn->create_savepoint("two_columns"));
  run_in(*txn, "ALTER TABLE t ADD COLUMN score DOUBLE");
  EXPECT_EQ(with({"2", "'b'"}), "error[QUIVEL-T006]: column count (3) does not match value count (2) at line 1, column 1");
  ASSERT_TRUE(txn->rollback_to_savepoint("two_columns"));
  EXPECT_EQ(with({"2", "'b'"}), "");
  run_in(*txn, "DROP TABLE t");
  EXPECT_EQ(with({"3", "'c'"}), "error[QUIVEL-C001]: table 't' not found at line 1, column 1");
  run_in(*txn, "CREATE TABLE t(name TEXT, flag BOOLEAN)");
  // A literal the tree cannot take is spliced and parsed: same errors, same rows.
  EXPECT_EQ(with({"3", "'c'"}), "error[QUIVEL-T001]: type mismatch: expected TEXT, found INTEGER at line 1, column 23");
  EXPECT_EQ(with({"'x'", "TRUE"}), "");
  EXPECT_EQ(with({"'y' || 'z'", "NULL"}), "");
  EXPECT_EQ(rows_in(*txn, "SELECT * FROM t ORDER BY name"), (std::vector<std::string>{"x|true", "yz|NULL"}));
  // The savepoint stays after the first rollback to it: the second returns
  // to the rows it saw.
  ASSERT_TRUE(txn->rollback_to_savepoint("two_columns"));
  EXPECT_EQ(rows_in(*txn, "SELECT * FROM t ORDER BY id"), (std::vector<std::string>{"1|a"}));
  ASSERT_TRUE(txn->commit());
}

TEST_P(EmbeddedTransactionTest, ConflictingCommitEndsTheTransaction) {
  run("CREATE TABLE t(a INT); INSERT INTO t VALUES (1)");
  auto txn = begin();
  run_in(*txn, "UPDATE t SET a = 2");
  run_in(*txn, "CREATE TABLE u(a INT)");
  run("UPDATE t SET a = 3");
  auto conflicted = txn->commit();
  ASSERT_FALSE(conflicted);
  EXPECT_EQ(conflicted.error().message(), "core error: transaction conflict");
  EXPECT_EQ(error_of("SELECT * FROM u"), "error[QUIVEL-C001]: table 'u' not found at line 1, column 15");
  auto after = txn->rollback();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "core error: transaction is closed");
  EXPECT_EQ(rows("SELECT a FROM t"), std::vector<std::string>{"3"});
}

TEST_P(EmbeddedTransactionTest, ReadOnlyTransactionRefusesWrites) {
  run("CREATE TABLE t(a INT); INSERT INTO t VALUES (1)");
  auto txn = begin(TxnMode::ReadOnly);
  EXPECT_EQ(rows_in(*txn, "SELECT a FROM t"), std::vector<std::string>{"1"});
  EXPECT_EQ(error_in(*txn, "INSERT INTO t VALUES (2)"), "error[QUIVEL-E002]: read-only transaction: cannot execute INSERT");
  auto write = txn->ensure_owned_write_transaction();
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "core error: transaction is read-only");
  EXPECT_TRUE(begin()->ensure_owned_write_transaction());
}

TEST_P(EmbeddedTransactionTest, EmptyTextTouchesNothing) {
  auto txn = begin();
  ASSERT_TRUE(txn->create_savepoint("s"));
  // The display goes on to list every statement keyword: its start and its
  // position say enough.
  const std::string parse_error = error_in(*txn, "SELEC");
  EXPECT_TRUE(parse_error.starts_with("error[QUIVEL-P001]: unexpected token: expected valid SQL, found ")) << parse_error;
  EXPECT_TRUE(parse_error.ends_with("(got tkIdent 'selec') at line 1, column 1")) << parse_error;
  ASSERT_TRUE(txn->failed());
  auto r = txn->execute_sql("  -- nothing");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is<quivel_sql::ExecutionResult::Success>());
  EXPECT_TRUE(txn->failed());
}

TEST_P(EmbeddedTransactionTest, WriteStatementEmptiesTheCachesEvenWhenItFails) {
  run("CREATE TABLE t(a INT PRIMARY KEY); INSERT INTO t VALUES (1)");
  {
    auto kv = db_->store().begin(TxnMode::ReadWrite);
    ASSERT_TRUE((*quivel_core::HnswIndex::create("idx", quivel_core::HnswConfig{4, 16, 200, quivel_core::Metric::L2}))->save(kv));
    ASSERT_TRUE(kv.commit_self());
  }
  auto cache = [&] {
    auto kv = db_->store().begin(TxnMode::ReadOnly);
    db_->hnsw_cache_insert("idx", std::move(quivel_core::HnswIndex::load("idx", kv).value()));
  };
  auto txn = begin();
  cache();
  run_in(*txn, "SELECT a FROM t");
  EXPECT_NE(db_->hnsw_cache_get("idx"), nullptr);
  EXPECT_EQ(error_in(*txn, "INSERT INTO t VALUES (1)"), kDuplicateA);
  EXPECT_EQ(db_->hnsw_cache_get("idx"), nullptr);
}

// The record an owned transaction commits lists exactly the rows it
// changed: a write undone by a rollback to a savepoint leaves no trace.
TEST_P(EmbeddedTransactionTest, JournalListsTheCommittedChangesOnly) {
  run("CREATE TABLE t(a INT, b TEXT); INSERT INTO t VALUES (1, 'old')");
  const std::size_t before = keys_under(quivel_core::kRangeChangePrefix);
  auto txn = begin();
  run_in(*txn, "INSERT INTO t VALUES (2, 'new')");
  ASSERT_TRUE(txn->create_savepoint("s"));
  run_in(*txn, "INSERT INTO t VALUES (3, 'undone'); UPDATE t SET b = 'undone' WHERE a = 2");
  ASSERT_TRUE(txn->rollback_to_savepoint("s"));
  run_in(*txn, "DELETE FROM t WHERE a = 1");
  ASSERT_TRUE(txn->commit());
  ASSERT_EQ(keys_under(quivel_core::kRangeChangePrefix), before + 1);

  const std::optional<quivel_core::RangeChangeRecord> newest = newest_journal_record();
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->payloads.size(), 2u);
  const auto* deleted = newest->payloads[0].get_if<quivel_core::RangeChangePayload::RowDelete>();
  const auto* put = newest->payloads[1].get_if<quivel_core::RangeChangePayload::RowPut>();
  ASSERT_NE(deleted, nullptr);
  ASSERT_NE(put, nullptr);
  EXPECT_NE(deleted->value.find("old"), std::string::npos);
  EXPECT_NE(put->value.find("new"), std::string::npos);
}

// A commit refused before the KV commit keeps the journal: the commit that
// follows stages the records of the rows written.
TEST_P(EmbeddedTransactionTest, RefusedCommitKeepsTheJournal) {
  run("CREATE TABLE t(a INT)");
  const std::size_t before = keys_under(quivel_core::kRangeChangePrefix);
  auto txn = begin();
  run_in(*txn, "INSERT INTO t VALUES (1)");
  {
    auto plan = txn->preflight_sql_stream("SELECT a FROM t");
    ASSERT_TRUE(plan);
    auto stream = SqlRowStream::open_in(*txn, std::move(*plan));
    ASSERT_TRUE(stream) << stream.error().message();
    auto refused = txn->commit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "core error: transaction is closed");
  }
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(rows("SELECT a FROM t"), std::vector<std::string>{"1"});
  EXPECT_GT(keys_under(quivel_core::kRangeChangePrefix), before);
}

// A call refused because a stream holds the lease ran nothing: the
// transaction can still commit its work.
TEST_P(EmbeddedTransactionTest, RefusedLeaseLeavesTheTransactionUsable) {
  run("CREATE TABLE t(a INT)");
  auto txn = begin();
  run_in(*txn, "INSERT INTO t VALUES (1)");
  {
    auto plan = txn->preflight_sql_stream("SELECT a FROM t");
    ASSERT_TRUE(plan);
    auto stream = SqlRowStream::open_in(*txn, std::move(*plan));
    ASSERT_TRUE(stream);
    EXPECT_EQ(error_in(*txn, "INSERT INTO t VALUES (2)"), "core error: transaction is closed");
    EXPECT_FALSE(txn->failed());
  }
  run_in(*txn, "INSERT INTO t VALUES (3)");
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(rows("SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"1", "3"}));
}

// After the commit of a transaction that ran a write, an index cached
// meanwhile by another reader is gone: it predates the commit.
TEST_P(EmbeddedTransactionTest, CommitOfAWritingTransactionEmptiesTheHnswCache) {
  run("CREATE TABLE t(a INT)");
  {
    auto kv = db_->store().begin(TxnMode::ReadWrite);
    ASSERT_TRUE((*quivel_core::HnswIndex::create("idx", quivel_core::HnswConfig{4, 16, 200, quivel_core::Metric::L2}))->save(kv));
    ASSERT_TRUE(kv.commit_self());
  }
  auto txn = begin();
  run_in(*txn, "INSERT INTO t VALUES (1)");
  {
    auto kv = db_->store().begin(TxnMode::ReadOnly);
    db_->hnsw_cache_insert("idx", std::move(quivel_core::HnswIndex::load("idx", kv).value()));
  }
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(db_->hnsw_cache_get("idx"), nullptr);
}

TEST_P(EmbeddedTransactionTest, CommittedWorkingIndexesGoIntoTheCache) {
  {
    auto kv = db_->store().begin(TxnMode::ReadWrite);
    ASSERT_TRUE((*quivel_core::HnswIndex::create("named", quivel_core::HnswConfig{4, 16, 200, quivel_core::Metric::L2}))->save(kv));
    ASSERT_TRUE(kv.commit_self());
  }
  auto txn = begin();
  auto entry = txn->hnsw_entry_mut("named");
  ASSERT_TRUE(entry) << entry.error().message();
  auto missing = txn->hnsw_entry_mut("absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "core error: index not found: absent");
  ASSERT_TRUE(txn->commit());
  auto cached = db_->hnsw_cache_get("named");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->name(), "named");
}

INSTANTIATE_TEST_SUITE_P(Stores, EmbeddedTransactionTest, ::testing::Values(OpenKind::New, OpenKind::Directory),
                         open_kind_name);

}  // namespace
}  // namespace quivel_embedded::testing
