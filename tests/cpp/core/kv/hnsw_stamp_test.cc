// The stamp of what a transaction sees of the "hnsw:" keys: equal stamps
// only over equal bytes, for every backend and both transaction families.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/kv/any.h"
#include "core/kv/kv.h"
#include "kv_test_util.h"
#include "txn_families.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;

class HnswStampTest : public TxnFamilyTest {
 protected:
  HnswStampTest() : TxnFamilyTest("hnsw_stamp") {}

  std::optional<HnswKeysStamp> fresh_stamp() { return begin(TxnMode::ReadOnly).stamp(); }
};

INSTANTIATE_TEST_SUITE_P(All, HnswStampTest, every_backend_and_family(), case_name);

// Only session transactions keep savepoints and statement marks.
class HnswSessionStampTest : public HnswStampTest {};

INSTANTIATE_TEST_SUITE_P(All, HnswSessionStampTest, every_backend_owned(), case_name);

// Own writes of such keys change the stamp and others do not; a commit
// hands the writer's last stamp to the snapshots that see it, and a
// snapshot from before it gets none.
TEST_P(HnswStampTest, ACommitHandsItsWritersStampOnToLaterSnapshots) {
  const std::optional<HnswKeysStamp> opened = fresh_stamp();
  ASSERT_TRUE(opened);
  Txn before = begin(TxnMode::ReadOnly);
  EXPECT_EQ(before.stamp(), opened);

  Txn writer = begin();
  EXPECT_EQ(writer.stamp(), opened);
  ASSERT_TRUE(writer.kv().put("row:1", "r"));
  EXPECT_EQ(writer.stamp(), opened);
  ASSERT_TRUE(writer.kv().put("hnsw:node:v:1", "a"));
  const std::optional<HnswKeysStamp> one = writer.stamp();
  ASSERT_TRUE(one);
  EXPECT_NE(one, opened);
  ASSERT_TRUE(writer.kv().del("hnsw:node:v:2"));
  const std::optional<HnswKeysStamp> two = writer.stamp();
  ASSERT_TRUE(two);
  EXPECT_NE(two, one);
  EXPECT_NE(two, opened);
  EXPECT_EQ(fresh_stamp(), opened);  // nothing committed yet
  ASSERT_TRUE(writer.commit());
  EXPECT_EQ(writer.stamp(), std::nullopt);

  EXPECT_EQ(before.stamp(), std::nullopt);
  EXPECT_EQ(fresh_stamp(), two);
  // A commit of other keys leaves it.
  Txn other = begin();
  ASSERT_TRUE(other.kv().put("row:2", "r"));
  ASSERT_TRUE(other.commit());
  EXPECT_EQ(fresh_stamp(), two);
}

// A rolled-back writer's stamp is never any snapshot's.
TEST_P(HnswStampTest, ARolledBackWritersStampIsNoSnapshots) {
  const std::optional<HnswKeysStamp> opened = fresh_stamp();
  Txn writer = begin();
  ASSERT_TRUE(writer.kv().put("hnsw:meta:v", "m"));
  const std::optional<HnswKeysStamp> staged = writer.stamp();
  ASSERT_TRUE(writer.rollback());
  const std::optional<HnswKeysStamp> now = fresh_stamp();
  EXPECT_EQ(now, opened);
  EXPECT_NE(now, staged);
}

// A writer whose snapshot missed an earlier commit of such keys saw other
// bytes than the store holds after its own: its commit takes a stamp of
// its own, neither the writer's nor the earlier commit's.
TEST_P(HnswStampTest, AWriterThatMissedAnEarlierCommitLeavesAStampOfItsOwn) {
  Txn first = begin();
  Txn second = begin();
  ASSERT_TRUE(first.kv().put("hnsw:node:a:1", "a"));
  ASSERT_TRUE(second.kv().put("hnsw:node:b:1", "b"));
  const std::optional<HnswKeysStamp> first_saw = first.stamp();
  const std::optional<HnswKeysStamp> second_saw = second.stamp();
  ASSERT_TRUE(first.commit());
  EXPECT_EQ(fresh_stamp(), first_saw);
  ASSERT_TRUE(second.commit());
  const std::optional<HnswKeysStamp> now = fresh_stamp();
  ASSERT_TRUE(now);
  EXPECT_NE(now, first_saw);
  EXPECT_NE(now, second_saw);
}

// Read-only transactions share a snapshot stamp exactly while no commit
// came between their starts; one that may write, or that ended, has none,
// and no two stores share one.
TEST_P(HnswStampTest, ReadOnlySnapshotsShareAStampUntilACommit) {
  Txn first = begin(TxnMode::ReadOnly);
  const std::optional<SnapshotStamp> opened = first.snapshot();
  ASSERT_TRUE(opened);
  EXPECT_EQ(begin(TxnMode::ReadOnly).snapshot(), opened);

  Txn writer = begin();
  EXPECT_EQ(writer.snapshot(), std::nullopt);
  ASSERT_TRUE(writer.kv().put("row:1", "r"));
  EXPECT_EQ(begin(TxnMode::ReadOnly).snapshot(), opened);  // nothing committed yet
  ASSERT_TRUE(writer.commit());
  const std::optional<SnapshotStamp> after = begin(TxnMode::ReadOnly).snapshot();
  ASSERT_TRUE(after);
  EXPECT_NE(after, opened);
  EXPECT_EQ(after->store, opened->store);
  EXPECT_EQ(first.snapshot(), opened);  // it still reads where it began
  ASSERT_TRUE(first.rollback());
  EXPECT_EQ(first.snapshot(), std::nullopt);

  AnyKV other = memory_store();
  const std::optional<SnapshotStamp> elsewhere = other.begin(TxnMode::ReadOnly).snapshot_stamp();
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(elsewhere->store, opened->store);
}

// Undoing writes of such keys changes the stamp, even to what the writer
// saw before them: a graph kept under the undone writes must not match.
TEST_P(HnswSessionStampTest, RollingBackToASavepointOrStatementMarkChangesTheStamp) {
  Txn writer = begin();
  OwnedKVTransaction& owned = *writer.owned();
  ASSERT_TRUE(writer.kv().put("hnsw:node:v:1", "a"));
  const std::uint64_t savepoint = *owned.create_savepoint();
  ASSERT_TRUE(writer.kv().put("hnsw:node:v:1", "b"));
  const std::optional<HnswKeysStamp> undone = writer.stamp();
  ASSERT_TRUE(owned.rollback_to_savepoint(savepoint));
  const std::optional<HnswKeysStamp> restored = writer.stamp();
  ASSERT_TRUE(restored);
  EXPECT_NE(restored, undone);

  const StatementMark mark = *owned.mark_statement();
  ASSERT_TRUE(writer.kv().put("hnsw:node:v:1", "c"));
  const std::optional<HnswKeysStamp> statement = writer.stamp();
  ASSERT_TRUE(owned.rollback_to_statement_mark(mark));
  EXPECT_NE(writer.stamp(), statement);
  EXPECT_NE(writer.stamp(), restored);

  // The committed stamp is the one the writer ended with.
  const std::optional<HnswKeysStamp> last = writer.stamp();
  ASSERT_TRUE(writer.commit());
  EXPECT_EQ(fresh_stamp(), last);
}

}  // namespace
}  // namespace quivel_core
