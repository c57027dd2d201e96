// Owned embedded transactions on both stores: many calls in one KV
// transaction, DDL private until commit, the failed flag and savepoints,
// commit and rollback, and the mended faults of commit and leasing.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/kv/change_journal.h"
#include "embedded/database.h"
#include "embedded/owned_transaction.h"
#include "embedded/row_stream.h"
#include "embedded_fixture.h"

namespace quivel_embedded::testing {
namespace {

using quivel_core::TxnMode;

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
};

TEST_P(EmbeddedTransactionTest, CallsShareOneTransactionAndDdlStaysPrivate) {
  auto txn = begin();
  run_in(*txn, "CREATE TABLE t(a INT PRIMARY KEY)");
  run_in(*txn, "INSERT INTO t VALUES (1), (2)");
  EXPECT_EQ(rows_in(*txn, "SELECT a FROM t ORDER BY a"), (std::vector<std::string>{"1", "2"}));
  // Its stream preflight sees the table; the database's scripts do not.
  auto plan = txn->preflight_sql_stream("SELECT a FROM t");
  EXPECT_TRUE(plan) << plan.error().message();
  EXPECT_NE(error_of("SELECT * FROM t"), "");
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
  EXPECT_NE(error_of("SELECT * FROM t"), "");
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
  EXPECT_NE(error_in(*txn, "INSERT INTO t VALUES (2); INSERT INTO t VALUES (1); INSERT INTO t VALUES (3)"), "");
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
  EXPECT_NE(error_in(*txn, "SELECT * FROM u"), "");
  ASSERT_TRUE(txn->rollback_to_savepoint("ddl"));
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(rows("SELECT a FROM t"), std::vector<std::string>{"1"});
  EXPECT_NE(error_of("SELECT * FROM u"), "");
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
  EXPECT_NE(error_of("SELECT * FROM u"), "");
  auto after = txn->rollback();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "core error: transaction is closed");
  EXPECT_EQ(rows("SELECT a FROM t"), std::vector<std::string>{"3"});
}

TEST_P(EmbeddedTransactionTest, ReadOnlyTransactionRefusesWrites) {
  run("CREATE TABLE t(a INT); INSERT INTO t VALUES (1)");
  auto txn = begin(TxnMode::ReadOnly);
  EXPECT_EQ(rows_in(*txn, "SELECT a FROM t"), std::vector<std::string>{"1"});
  EXPECT_NE(error_in(*txn, "INSERT INTO t VALUES (2)"), "");
  auto write = txn->ensure_owned_write_transaction();
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "core error: transaction is read-only");
  EXPECT_TRUE(begin()->ensure_owned_write_transaction());
}

TEST_P(EmbeddedTransactionTest, EmptyTextTouchesNothing) {
  auto txn = begin();
  ASSERT_TRUE(txn->create_savepoint("s"));
  EXPECT_NE(error_in(*txn, "SELEC"), "");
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
    ASSERT_TRUE(kv.put(quivel_core::HnswIndex::meta_key("idx"), "m"));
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
  EXPECT_NE(error_in(*txn, "INSERT INTO t VALUES (1)"), "");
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

  // The newest record: the one of the highest epoch.
  auto kv = db_->store().begin(TxnMode::ReadOnly);
  auto scan = kv.scan_prefix(quivel_core::kRangeChangePrefix);
  ASSERT_TRUE(scan);
  std::optional<quivel_core::RangeChangeRecord> newest;
  const auto pairs = (*scan)->collect().value();
  for (const auto& pair : pairs) {
    auto record = quivel_core::decode_range_change_record(pair.value);
    if (!record) continue;  // the epoch counter
    if (!newest || record->epoch > newest->epoch) newest = std::move(*record);
  }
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
    ASSERT_TRUE(kv.put(quivel_core::HnswIndex::meta_key("idx"), "m"));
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
    ASSERT_TRUE(kv.put(quivel_core::HnswIndex::meta_key("named"), "m"));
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
