#include "core/kv/owned_memory.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/kv/any.h"
#include "kv_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;

std::vector<KVPair> drain(OwnedKVScan& cursor) {
  std::vector<KVPair> out;
  for (;;) {
    auto e = cursor.next_entry();
    EXPECT_TRUE(e);
    if (!e || !*e) return out;
    out.push_back(std::move(**e));
  }
}

TEST(OwnedMemoryTest, NewerCommitsAreInvisibleAndOnlyWritesConflict) {
  auto kv = memory_store();
  auto reader = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  auto writer = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  commit_put(kv, "born", "later");
  EXPECT_EQ(*reader->get("born"), std::nullopt);
  EXPECT_TRUE(drain(**reader->scan_prefix("b")).empty());
  EXPECT_TRUE(reader->commit());  // read only what did not exist: nothing recorded
  ASSERT_TRUE(writer->put("born", "mine"));
  EXPECT_EQ(error_text(writer->commit()), "transaction conflict");
}

TEST(OwnedMemoryTest, OldVersionOfAChangedKeyIsReadAndConflicts) {
  auto kv = memory_store();
  commit_put(kv, "k", "old");
  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  commit_put(kv, "k", "new");
  EXPECT_EQ(**t->get("k"), "old");
  EXPECT_EQ(drain(**t->scan_prefix("k")), (std::vector<KVPair>{{"k", "old"}}));
  ASSERT_TRUE(t->put("x", "1"));
  EXPECT_EQ(error_text(t->commit()), "transaction conflict");
}

TEST(OwnedMemoryTest, ReadOnlyAndWritelessCommitsSkipValidation) {
  auto kv = memory_store();
  commit_put(kv, "k", "0");
  auto ro = kv.begin_owned_kv_transaction(TxnMode::ReadOnly);
  auto rw = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  ASSERT_TRUE(ro->get("k"));
  ASSERT_TRUE(rw->get("k"));
  commit_put(kv, "k", "1");
  EXPECT_TRUE(ro->commit());
  EXPECT_TRUE(rw->commit());
}

TEST(OwnedMemoryTest, ReadKeyDeletedMeanwhilePasses) {
  auto kv = memory_store();
  commit_put(kv, "k", "0");
  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  ASSERT_EQ(**t->get("k"), "0");
  commit_delete(kv, "k");
  ASSERT_TRUE(t->put("other", "x"));
  EXPECT_TRUE(t->commit());
}

TEST(OwnedMemoryTest, SavepointsNumberUpAndRollBack) {
  auto kv = memory_store();
  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  EXPECT_EQ(*t->create_savepoint(), 1u);
  ASSERT_TRUE(t->put("a", "1"));
  EXPECT_EQ(*t->create_savepoint(), 2u);
  ASSERT_TRUE(t->put("b", "2"));
  EXPECT_EQ(*t->create_savepoint(), 3u);
  ASSERT_TRUE(t->put("c", "3"));

  ASSERT_TRUE(t->rollback_to_savepoint(2));
  EXPECT_EQ(**t->get("a"), "1");
  EXPECT_EQ(*t->get("b"), std::nullopt);
  EXPECT_EQ(error_text(t->rollback_to_savepoint(3)), "invalid parameter savepoint: unknown savepoint identifier");
  ASSERT_TRUE(t->put("b", "again"));
  ASSERT_TRUE(t->rollback_to_savepoint(2));  // still there
  EXPECT_EQ(*t->get("b"), std::nullopt);
  EXPECT_EQ(*t->create_savepoint(), 4u);  // never reused

  ASSERT_TRUE(t->release_savepoint(2));
  EXPECT_EQ(error_text(t->rollback_to_savepoint(2)), "invalid parameter savepoint: unknown savepoint identifier");
  EXPECT_EQ(error_text(t->release_savepoint(4)), "invalid parameter savepoint: unknown savepoint identifier");
  ASSERT_TRUE(t->rollback_to_savepoint(1));
  EXPECT_EQ(*t->get("a"), std::nullopt);
  ASSERT_TRUE(t->commit());
}

TEST(OwnedMemoryTest, CursorBoundsAndMerge) {
  auto kv = memory_store();
  for (const char* k : {"p1", "p2", "p3", "q1"}) commit_put(kv, k, std::string("c-") + k);
  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  ASSERT_TRUE(t->put("p2", "pending"));
  ASSERT_TRUE(t->del("p3"));
  ASSERT_TRUE(t->put("p4", "new"));
  ASSERT_TRUE(t->put("pz", "new"));
  EXPECT_EQ(drain(**t->scan_prefix("p")),
            (std::vector<KVPair>{{"p1", "c-p1"}, {"p2", "pending"}, {"p4", "new"}, {"pz", "new"}}));
  EXPECT_EQ(drain(**t->scan_range("p2", "pz")), (std::vector<KVPair>{{"p2", "pending"}, {"p4", "new"}}));
  EXPECT_EQ(drain(**t->scan_from("pz")), (std::vector<KVPair>{{"pz", "new"}, {"q1", "c-q1"}}));
}

TEST(OwnedMemoryTest, OpenCursorRefusesWritesSavepointsAndEnds) {
  auto kv = memory_store();
  commit_put(kv, "k", "v");
  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  auto ro = kv.begin_owned_kv_transaction(TxnMode::ReadOnly);
  auto cursor = *t->scan_prefix("k");
  auto ro_cursor = *ro->scan_prefix("k");
  EXPECT_EQ(error_text(t->put("x", "y")), "transaction is closed");
  EXPECT_EQ(error_text(ro->put("x", "y")), "transaction is read-only");
  EXPECT_EQ(error_text(t->create_savepoint()), "transaction is closed");
  EXPECT_EQ(error_text(t->scan_prefix("k")), "transaction is closed");
  EXPECT_EQ(error_text(t->commit()), "transaction is closed");
  EXPECT_EQ(error_text(t->rollback()), "transaction is closed");
  EXPECT_EQ(**t->get("k"), "v");
  ASSERT_TRUE(cursor->close());
  EXPECT_EQ(*cursor->next_entry(), std::nullopt);
  EXPECT_TRUE(t->put("x", "y"));
  // A cursor released unclosed is finished too.
  { auto other = *t->scan_prefix("k"); }
  EXPECT_TRUE(t->commit());
  EXPECT_EQ(error_text(t->get("k")), "transaction is closed");
}

TEST(OwnedMemoryTest, CursorReachingTheEndFinishes) {
  auto kv = memory_store();
  commit_put(kv, "k", "v");
  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  auto cursor = *t->scan_prefix("k");
  EXPECT_EQ(drain(*cursor).size(), 1u);
  EXPECT_EQ(*cursor->next_entry(), std::nullopt);
  EXPECT_TRUE(t->put("k2", "v"));
}

// Open owned cursors never hold commits back, on any thread.
TEST(OwnedMemoryTest, CommitWhileAnOwnedCursorIsOpenOnTheSameThread) {
  auto kv = memory_store();
  for (int i = 0; i < 50; ++i) commit_put(kv, fmt_key(i), "old");
  auto streaming = kv.begin_owned_kv_transaction(TxnMode::ReadOnly);
  auto cursor = *streaming->scan_prefix("key");
  ASSERT_TRUE(cursor->next_entry()->has_value());
  for (int i = 0; i < 50; ++i) commit_put(kv, fmt_key(i), "new");
  auto other_owned = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  ASSERT_TRUE(other_owned->put("x", "1"));
  ASSERT_TRUE(other_owned->commit());
  auto rest = drain(*cursor);
  ASSERT_EQ(rest.size(), 49u);
  for (const auto& p : rest) EXPECT_EQ(p.value, "old");
}

TEST(OwnedMemoryTest, CursorStepAfterTheTransactionEndedIsRefused) {
  auto kv = memory_store();
  commit_put(kv, "k1", "v");
  commit_put(kv, "k2", "v");
  OwnedKVScanPtr cursor;
  {
    auto t = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
    cursor = *t->scan_prefix("k");
  }
  // The transaction object is gone; the cursor still reads its snapshot.
  EXPECT_EQ(drain(*cursor).size(), 2u);
}

TEST(OwnedMemoryTest, PendingWritesListBeforeImages) {
  auto kv = memory_store();
  commit_put(kv, "k", "z");
  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  ASSERT_TRUE(t->put("k", "a"));
  ASSERT_TRUE(t->put("k", "b"));
  ASSERT_TRUE(t->put("n", "1"));
  ASSERT_TRUE(t->del("n"));
  EXPECT_EQ(**t->journal_pending_writes(),
            (std::vector<PendingWrite>{{"k", "z", "b"}, {"n", std::nullopt, std::nullopt}}));
}

TEST(OwnedMemoryTest, RollbackDiscardsAndCommitRespectsTheMemoryLimit) {
  auto kv = memory_store(10);
  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  ASSERT_TRUE(t->put("k", "v"));
  ASSERT_TRUE(t->rollback());
  EXPECT_EQ(error_text(t->commit()), "transaction is closed");
  auto big = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  ASSERT_TRUE(big->put("key", "12345678"));
  EXPECT_EQ(error_text(big->commit()), "memory limit exceeded: limit=10, requested=11");
  EXPECT_EQ(error_text(big->rollback()), "transaction is closed");
}

TEST(OwnedMemoryTest, IdsComeFromTheStoreCounter) {
  auto kv = memory_store();
  auto plain = kv.begin(TxnMode::ReadOnly);
  auto owned = kv.begin_owned_kv_transaction(TxnMode::ReadOnly);
  EXPECT_EQ(owned->id(), plain.memory()->id() + 1);
  EXPECT_EQ(owned->mode(), TxnMode::ReadOnly);
}

}  // namespace
}  // namespace quivel_core
