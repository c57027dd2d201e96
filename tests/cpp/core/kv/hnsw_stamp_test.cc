// The stamp of what a transaction sees of the "hnsw:" keys: equal stamps
// only over equal bytes, for every backend and both transaction families.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/kv/any.h"
#include "core/kv/kv.h"
#include "kv_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;
namespace fs = std::filesystem;

enum class Backend { Memory, Lsm };
enum class Family { Plain, Owned };

// One transaction of either family behind the KVTransaction face.
class Txn {
 public:
  Txn(AnyKV& kv, Family family, TxnMode mode) {
    if (family == Family::Plain) {
      plain_.emplace(kv.begin(mode));
      return;
    }
    owned_ = kv.begin_owned_kv_transaction(mode);
    adapter_.emplace(AnyKVTransaction::adapter(*owned_));
  }
  KVTransaction& kv() { return plain_ ? static_cast<KVTransaction&>(*plain_) : *adapter_; }
  OwnedKVTransaction* owned() { return owned_.get(); }
  std::optional<HnswKeysStamp> stamp() { return kv().hnsw_keys_stamp(); }
  Result<void> commit() { return plain_ ? plain_->commit_self() : owned_->commit(); }
  Result<void> rollback() { return plain_ ? plain_->rollback_self() : owned_->rollback(); }

 private:
  std::optional<AnyKVTransaction> plain_;
  OwnedKVTransactionPtr owned_;
  std::optional<AnyKVTransaction> adapter_;
};

class HnswStampTest : public ::testing::TestWithParam<std::tuple<Backend, Family>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam()) == Backend::Memory) {
      kv_.emplace(memory_store());
      return;
    }
    dir_ = scratch_dir("hnsw_stamp");
    fs::remove_all(dir_);
    kv_.emplace(small_disk_store(dir_ / "db"));
  }
  void TearDown() override {
    kv_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  Txn begin(TxnMode mode = TxnMode::ReadWrite) { return Txn(*kv_, std::get<1>(GetParam()), mode); }
  std::optional<HnswKeysStamp> fresh_stamp() { return begin(TxnMode::ReadOnly).stamp(); }

 private:
  fs::path dir_;
  std::optional<AnyKV> kv_;
};

std::string case_name(const ::testing::TestParamInfo<std::tuple<Backend, Family>>& info) {
  return std::string(std::get<0>(info.param) == Backend::Memory ? "Memory" : "Lsm") +
         (std::get<1>(info.param) == Family::Plain ? "Plain" : "Owned");
}

INSTANTIATE_TEST_SUITE_P(All, HnswStampTest,
                         ::testing::Combine(::testing::Values(Backend::Memory, Backend::Lsm),
                                            ::testing::Values(Family::Plain, Family::Owned)),
                         case_name);

// Only session transactions keep savepoints and statement marks.
class HnswSessionStampTest : public HnswStampTest {};

INSTANTIATE_TEST_SUITE_P(All, HnswSessionStampTest,
                         ::testing::Combine(::testing::Values(Backend::Memory, Backend::Lsm),
                                            ::testing::Values(Family::Owned)),
                         case_name);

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
