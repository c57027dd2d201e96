// Commit-time sequencers: writes worked out under the store's commit lock,
// for every backend and both transaction families.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/internal_fault.h"
#include "core/kv/any.h"
#include "core/kv/kv.h"
#include "core/kv/packed_value.h"
#include "core/try.h"
#include "kv_test_util.h"
#include "txn_families.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;
namespace fs = std::filesystem;

// Adds one to the decimal counter under `key`, noting each value it saw.
CommitSequencer increment(std::string key, std::shared_ptr<std::vector<std::optional<std::string>>> seen) {
  return [key = std::move(key), seen = std::move(seen)](const CommitTimeReader& read,
                                                        WriteSet& writes) -> Result<void> {
    auto current = read(key);
    if (!current) return fail(current.error());
    seen->push_back(*current);
    const int n = *current ? std::stoi(**current) : 0;
    writes.insert_or_assign(key, std::to_string(n + 1));
    return {};
  };
}

class SequencerTest : public TxnFamilyTest {
 protected:
  SequencerTest() : TxnFamilyTest("sequencer") {}

  std::optional<std::string> stored(std::string_view key) {
    auto t = kv().begin(TxnMode::ReadOnly);
    return *t.get(key);
  }

  std::shared_ptr<std::vector<std::optional<std::string>>> seen_ =
      std::make_shared<std::vector<std::optional<std::string>>>();
};

INSTANTIATE_TEST_SUITE_P(All, SequencerTest, every_backend_and_family(), case_name);

// A value a sequencer puts packed: a later sequencer of the commit reads
// its bytes, and it is stored whole. The in-memory store keeps a long one
// packed; the test's disk store, whose log is too small for one, writes it
// packed into the commit's own table, and a short one through the log.
TEST_P(SequencerTest, AValuePutPackedIsStoredWhole) {
  const bool memory = kv().memory() != nullptr;
  for (const std::size_t size : {std::size_t{1000}, memory ? 3 * PackedValue::kPackFrom + 9 : std::size_t{40000}}) {
    SCOPED_TRACE(size);
    const std::string bytes = repetitive_bytes(size, 'q');
    auto t = begin();
    // Its writer packs only where the store keeps it so, in either family.
    EXPECT_EQ(t.kv().keeps_packed_values(size), memory || size == 40000);
    ASSERT_TRUE(t.kv().put("short", "s"));
    ASSERT_TRUE(t.kv().sequence_at_commit([&](const CommitTimeReader&, WriteSet& writes) -> Result<void> {
      std::shared_ptr<const PackedValue> packed = PackedValue::pack(bytes);
      if (packed == nullptr) internal_fault("the test's value does not pack");
      writes.put_packed("long", std::move(packed));
      return {};
    }));
    std::optional<std::string> read_back;
    ASSERT_TRUE(t.kv().sequence_at_commit([&](const CommitTimeReader& read, WriteSet&) -> Result<void> {
      QUIVEL_TRY_ASSIGN(read_back, read("long"));
      return {};
    }));
    const Result<void> committed = t.commit();
    ASSERT_TRUE(committed) << committed.error().message();
    ASSERT_TRUE(read_back);
    EXPECT_TRUE(*read_back == bytes);
    const std::optional<std::string> stored_long = stored("long");
    ASSERT_TRUE(stored_long);
    EXPECT_TRUE(*stored_long == bytes);
    EXPECT_EQ(stored("short"), "s");
    if (memory) {
      EXPECT_EQ(std::get<MemoryRuntimeStats>(kv().runtime_stats()).kv_bytes, 4 + bytes.size() + 5 + 1);
      if (size >= PackedValue::kPackFrom) {
        EXPECT_LT((*kv().memory())->value_arena_bytes(), size / 2);
      }
    }
  }
}

// Savepoints belong to the owned family alone.
class OwnedSequencerTest : public SequencerTest {};

INSTANTIATE_TEST_SUITE_P(Owned, OwnedSequencerTest, every_backend_owned(), case_name);

// The counter both write is read at commit, not at begin: neither conflicts
// on it, and the later commit sees the earlier one's value.
TEST_P(SequencerTest, OverlappingTransactionsBothCommitInOrder) {
  commit_put(kv(), "n", "7");
  Txn a = begin();
  Txn b = begin();
  ASSERT_TRUE(a.kv().put("a", "1"));
  ASSERT_TRUE(b.kv().put("b", "1"));
  ASSERT_TRUE(b.kv().sequence_at_commit(increment("n", seen_)));
  ASSERT_TRUE(a.kv().sequence_at_commit(increment("n", seen_)));
  ASSERT_TRUE(a.commit());
  ASSERT_TRUE(b.commit());
  EXPECT_EQ(*seen_, (std::vector<std::optional<std::string>>{"7", "8"}));
  EXPECT_EQ(stored("n"), "9");
  EXPECT_EQ(stored("a"), "1");
  EXPECT_EQ(stored("b"), "1");
}

// Each sequencer reads the transaction's own writes and the earlier
// sequencers' writes before the committed data.
TEST_P(SequencerTest, ReadsOwnWritesAndEarlierSequencers) {
  commit_put(kv(), "n", "1");
  Txn t = begin();
  ASSERT_TRUE(t.kv().put("n", "5"));
  ASSERT_TRUE(t.kv().sequence_at_commit(increment("n", seen_)));
  ASSERT_TRUE(t.kv().sequence_at_commit(increment("n", seen_)));
  ASSERT_TRUE(t.commit());
  EXPECT_EQ(*seen_, (std::vector<std::optional<std::string>>{"5", "6"}));
  EXPECT_EQ(stored("n"), "7");
}

TEST_P(SequencerTest, AloneItStillCommits) {
  Txn t = begin();
  ASSERT_TRUE(t.kv().sequence_at_commit(increment("n", seen_)));
  ASSERT_TRUE(t.commit());
  EXPECT_EQ(*seen_, std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(stored("n"), "1");
}

TEST_P(SequencerTest, ItsErrorFailsTheCommitAndNothingIsWritten) {
  Txn t = begin();
  ASSERT_TRUE(t.kv().put("k", "v"));
  ASSERT_TRUE(t.kv().sequence_at_commit(increment("n", seen_)));
  ASSERT_TRUE(t.kv().sequence_at_commit(
      [](const CommitTimeReader&, WriteSet&) -> Result<void> { return fail(Error::InvalidFormat{"bad counter"}); }));
  EXPECT_EQ(error_text(t.commit()), "invalid format: bad counter");
  EXPECT_EQ(stored("k"), std::nullopt);
  EXPECT_EQ(stored("n"), std::nullopt);
  EXPECT_EQ(t.commit().error().message(), "transaction is closed");
}

// A transaction that fails validation never reaches its sequencers.
TEST_P(SequencerTest, AConflictRunsNoSequencer) {
  Txn t = begin();
  ASSERT_TRUE(t.kv().put("k", "mine"));
  ASSERT_TRUE(t.kv().sequence_at_commit(increment("n", seen_)));
  commit_put(kv(), "k", "theirs");
  EXPECT_EQ(error_text(t.commit()), "transaction conflict");
  EXPECT_TRUE(seen_->empty());
  EXPECT_EQ(stored("n"), std::nullopt);
}

TEST_P(SequencerTest, RefusedWhereAWriteIsAndDroppedByRollback) {
  Txn ro = begin(TxnMode::ReadOnly);
  EXPECT_EQ(error_text(ro.kv().sequence_at_commit(increment("n", seen_))), "transaction is read-only");
  ASSERT_TRUE(ro.commit());

  Txn t = begin();
  ASSERT_TRUE(t.kv().sequence_at_commit(increment("n", seen_)));
  ASSERT_TRUE(t.rollback());
  EXPECT_EQ(error_text(t.kv().sequence_at_commit(increment("n", seen_))), "transaction is closed");
  EXPECT_TRUE(seen_->empty());
  EXPECT_EQ(stored("n"), std::nullopt);
}

TEST_P(OwnedSequencerTest, RollingBackToASavepointDropsTheLaterOnes) {
  Txn t = begin();
  ASSERT_TRUE(t.kv().sequence_at_commit(increment("n", seen_)));
  auto sp = t.owned()->create_savepoint();
  ASSERT_TRUE(sp);
  ASSERT_TRUE(t.kv().sequence_at_commit(increment("n", seen_)));
  ASSERT_TRUE(t.owned()->rollback_to_savepoint(*sp));
  ASSERT_TRUE(t.commit());
  EXPECT_EQ(seen_->size(), 1u);
  EXPECT_EQ(stored("n"), "1");
}

// The sequenced writes go through the log like the others: they survive a
// reopen of a disk store.
TEST(SequencerDiskTest, SequencedWritesAreDurable) {
  const fs::path dir = scratch_dir("sequencer");
  fs::remove_all(dir);
  auto seen = std::make_shared<std::vector<std::optional<std::string>>>();
  {
    AnyKV kv = small_disk_store(dir / "db");
    auto t = kv.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(t.put("k", "v"));
    ASSERT_TRUE(t.sequence_at_commit(increment("n", seen)));
    ASSERT_TRUE(t.commit_self());
  }
  {
    AnyKV kv = small_disk_store(dir / "db");
    auto t = kv.begin(TxnMode::ReadOnly);
    EXPECT_EQ(*t.get("n"), "1");
    EXPECT_EQ(*t.get("k"), "v");
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quivel_core
