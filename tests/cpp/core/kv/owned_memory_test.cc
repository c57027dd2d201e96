#include "core/kv/owned_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "core/kv/any.h"
#include "core/kv/owned_lsm.h"
#include "kv_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;
namespace fs = std::filesystem;

std::vector<KVPair> drain(OwnedKVScan& cursor) {
  std::vector<KVPair> out;
  for (;;) {
    auto e = cursor.next_entry();
    EXPECT_TRUE(e) << (e ? "" : e.error().message());
    if (!e || !*e) return out;
    out.push_back(std::move(**e));
  }
}

// The same through next_entry_into, one slot handed back entry after entry.
std::vector<KVPair> drain_into(OwnedKVScan& cursor) {
  std::vector<KVPair> out;
  KVPair slot;
  for (;;) {
    auto read = cursor.next_entry_into(slot);
    EXPECT_TRUE(read) << (read ? "" : read.error().message());
    if (!read || !*read) return out;
    out.push_back(slot);
  }
}

enum class Backend { Memory, Lsm };

// The owned-transaction cases both backends must pass alike: the
// in-memory store, and a disk store in a temporary directory with a small
// log and no container.
class OwnedTxnTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::Memory) {
      kv_.emplace(memory_store());
      return;
    }
    dir_ = scratch_dir("owned");
    fs::remove_all(dir_);
    kv_.emplace(small_disk_store(dir_ / "db"));
  }

  void TearDown() override {
    kv_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  AnyKV& kv() { return *kv_; }
  bool lsm() const { return GetParam() == Backend::Lsm; }

  std::uint64_t plain_id(AnyKVTransaction& t) { return t.memory() ? t.memory()->id() : t.lsm()->txn_id(); }

 private:
  fs::path dir_;
  std::optional<AnyKV> kv_;
};

INSTANTIATE_TEST_SUITE_P(Backends, OwnedTxnTest, ::testing::Values(Backend::Memory, Backend::Lsm),
                         [](const auto& info) { return info.param == Backend::Memory ? "Memory" : "Lsm"; });

TEST_P(OwnedTxnTest, NewerCommitsAreInvisibleAndOnlyWritesConflict) {
  auto reader = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  auto writer = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  commit_put(kv(), "born", "later");
  EXPECT_EQ(*reader->get("born"), std::nullopt);
  EXPECT_TRUE(drain(**reader->scan_prefix("b")).empty());
  EXPECT_TRUE(reader->commit());  // no writes: nothing is validated
  ASSERT_TRUE(writer->put("born", "mine"));
  EXPECT_EQ(error_text(writer->commit()), "transaction conflict");
}

TEST_P(OwnedTxnTest, OldVersionOfAChangedKeyIsReadAndConflicts) {
  commit_put(kv(), "k", "old");
  auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  commit_put(kv(), "k", "new");
  EXPECT_EQ(**t->get("k"), "old");
  EXPECT_EQ(drain(**t->scan_prefix("k")), (std::vector<KVPair>{{"k", "old"}}));
  ASSERT_TRUE(t->put("x", "1"));
  EXPECT_EQ(error_text(t->commit()), "transaction conflict");
}

// A long value an owned transaction asks to keep unpacked is held as it
// stands where the store would pack it, and read back the same.
TEST_P(OwnedTxnTest, ALongValueKeptUnpackedIsNotPacked) {
  const std::string bytes = repetitive_bytes(3 * PackedValue::kPackFrom + 11, 'w');
  auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  t->keep_unpacked("whole");
  ASSERT_TRUE(t->put("whole", bytes));
  ASSERT_TRUE(t->put("packed", bytes));
  ASSERT_TRUE(t->commit());
  auto r = kv().begin_owned_kv_transaction(TxnMode::ReadOnly);
  const auto whole = *r->get_held("whole");
  const auto packed = *r->get_held("packed");
  ASSERT_TRUE(whole && packed);
  EXPECT_TRUE(*whole->whole() == bytes);
  EXPECT_TRUE(*packed->whole() == bytes);
  if (lsm()) return;
  ASSERT_TRUE(whole->packed() && packed->packed());
  EXPECT_GE(whole->packed()->packed_size(), bytes.size());
  EXPECT_LT(packed->packed()->packed_size(), bytes.size() / 2);
}

// A read as the store holds the value: a long value the in-memory store
// keeps packed comes packed, at the transaction's snapshot; any other, and
// every value of the disk store, as its bytes; the transaction's own write
// and deletion first. It records the read as get does: a later commit of
// the key conflicts.
TEST_P(OwnedTxnTest, AReadAsHeldGivesTheSnapshotsBytesPackedWhereTheStoreKeepsThem) {
  const std::string old_bytes = repetitive_bytes(3 * PackedValue::kPackFrom + 11, 'o');
  commit_put(kv(), "long", old_bytes);
  commit_put(kv(), "short", "s");
  auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  commit_put(kv(), "long", repetitive_bytes(3 * PackedValue::kPackFrom + 11, 'n'));
  const auto held = *t->get_held("long");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->packed() != nullptr, !lsm());
  EXPECT_TRUE(*held->whole() == old_bytes);
  EXPECT_EQ(*(*t->get_held("short"))->whole(), "s");
  EXPECT_EQ((*t->get_held("short"))->packed(), nullptr);
  EXPECT_EQ(*t->get_held("none"), std::nullopt);
  ASSERT_TRUE(t->put("short", "mine"));
  EXPECT_EQ(*(*t->get_held("short"))->whole(), "mine");
  ASSERT_TRUE(t->del("short"));
  EXPECT_EQ(*t->get_held("short"), std::nullopt);
  EXPECT_EQ(error_text(t->commit()), "transaction conflict");
}

TEST_P(OwnedTxnTest, ReadOnlyAndWritelessCommitsSkipValidation) {
  commit_put(kv(), "k", "0");
  auto ro = kv().begin_owned_kv_transaction(TxnMode::ReadOnly);
  auto rw = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  ASSERT_TRUE(ro->get("k"));
  ASSERT_TRUE(rw->get("k"));
  commit_put(kv(), "k", "1");
  EXPECT_TRUE(ro->commit());
  EXPECT_TRUE(rw->commit());
}

// What a read records differs by backend: the in-memory store validates
// only keys it holds, while every LSM version (a deletion too) carries its
// sequence, so any read key changed since begin conflicts.
TEST_P(OwnedTxnTest, ReadKeysChangedMeanwhile) {
  struct Case {
    const char* name;
    bool key_exists_before;
    bool delete_meanwhile;  // else created or rewritten meanwhile
    bool read_by_cursor;
    const char* memory_result;
    const char* lsm_result;
  };
  const Case cases[] = {
      {"deleted, read by get", true, true, false, "<ok>", "transaction conflict"},
      {"deleted, read by cursor", true, true, true, "<ok>", "transaction conflict"},
      {"created, read by get", false, false, false, "<ok>", "transaction conflict"},
      {"created, read by cursor", false, false, true, "<ok>", "<ok>"},
      {"rewritten, read by cursor", true, false, true, "transaction conflict", "transaction conflict"},
  };
  int round = 0;
  for (const auto& c : cases) {
    const std::string key = "k" + std::to_string(round++);
    if (c.key_exists_before) commit_put(kv(), key, "0");
    auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
    if (c.read_by_cursor) {
      drain(**t->scan_prefix(key));
    } else {
      ASSERT_TRUE(t->get(key));
    }
    if (c.delete_meanwhile) {
      commit_delete(kv(), key);
    } else {
      commit_put(kv(), key, "1");
    }
    ASSERT_TRUE(t->put("other" + key, "x"));
    EXPECT_EQ(error_text(t->commit()), lsm() ? c.lsm_result : c.memory_result) << c.name;
  }
}

// A cursor that walks far reads as one that recorded every stored key it
// passed: a commit meanwhile under a key it read conflicts, and one under a
// key it did not read (a new key, one past the cursor's end) does not,
// early in the walk or late, alone or beside a second walk and the keys a
// pending write shadows. The key deleted before the transaction began is
// a deletion the disk store's walk yields and the in-memory one does not.
TEST_P(OwnedTxnTest, LongWalksConflictAsTheKeysTheyRead) {
  struct Case {
    const char* name;
    std::string key;
    bool delete_it;  // else written
    const char* memory_result;
    const char* lsm_result;
  };
  const Case cases[] = {
      {"rewritten early", fmt_key(5), false, "transaction conflict", "transaction conflict"},
      {"rewritten late", fmt_key(200), false, "transaction conflict", "transaction conflict"},
      {"rewritten last", fmt_key(249), false, "transaction conflict", "transaction conflict"},
      {"rewritten under a pending write", fmt_key(120), false, "transaction conflict", "transaction conflict"},
      {"rewritten early in the second walk", fmt_key(270), false, "transaction conflict", "transaction conflict"},
      {"rewritten last in the second walk", fmt_key(294), false, "transaction conflict", "transaction conflict"},
      {"deleted late", fmt_key(200), true, "<ok>", "transaction conflict"},
      {"created between read keys", fmt_key(100) + "x", false, "<ok>", "<ok>"},
      {"created again after its deletion", fmt_key(150), false, "<ok>", "transaction conflict"},
      {"rewritten between the walks", fmt_key(255), false, "<ok>", "<ok>"},
      {"rewritten past both walks", fmt_key(297), false, "<ok>", "<ok>"},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 300; ++i) commit_put(kv(), fmt_key(i), "c");
    commit_delete(kv(), fmt_key(150));
    auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
    ASSERT_TRUE(t->put(fmt_key(120), "mine"));
    EXPECT_EQ(drain(**t->scan_range(fmt_key(0), fmt_key(250))).size(), 249u) << c.name;
    EXPECT_EQ(drain(**t->scan_range(fmt_key(260), fmt_key(295))).size(), 35u) << c.name;
    if (c.delete_it) {
      commit_delete(kv(), c.key);
    } else {
      commit_put(kv(), c.key, "new");
    }
    ASSERT_TRUE(t->put("other", "x"));
    EXPECT_EQ(error_text(t->commit()), lsm() ? c.lsm_result : c.memory_result) << c.name;
    commit_delete(kv(), c.key);
  }
}

TEST_P(OwnedTxnTest, SavepointsNumberUpAndRollBack) {
  auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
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

TEST_P(OwnedTxnTest, CursorBoundsAndMerge) {
  for (const char* k : {"p1", "p2", "p3", "q1"}) commit_put(kv(), k, std::string("c-") + k);
  auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  ASSERT_TRUE(t->put("p2", "pending"));
  ASSERT_TRUE(t->del("p3"));
  ASSERT_TRUE(t->put("p4", "new"));
  ASSERT_TRUE(t->put("pz", "new"));
  EXPECT_EQ(drain(**t->scan_prefix("p")),
            (std::vector<KVPair>{{"p1", "c-p1"}, {"p2", "pending"}, {"p4", "new"}, {"pz", "new"}}));
  EXPECT_EQ(drain(**t->scan_range("p2", "pz")), (std::vector<KVPair>{{"p2", "pending"}, {"p4", "new"}}));
  EXPECT_EQ(drain(**t->scan_from("pz")), (std::vector<KVPair>{{"pz", "new"}, {"q1", "c-q1"}}));
  EXPECT_TRUE(drain(**t->scan_range("q", "p")).empty());
}

// Reading into a slot handed back gives what next_entry gives, over stored
// keys of every length, overwritten and deleted ones, and pending puts and
// deletions merged in.
TEST_P(OwnedTxnTest, ReadingIntoAHandedBackSlotGivesTheSameEntries) {
  std::mt19937 rng(11);
  const auto key = [&] { return "k" + std::string(1 + rng() % 30, static_cast<char>('a' + rng() % 3)); };
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 60; ++i) commit_put(kv(), key(), std::string(rng() % 40, 'v') + std::to_string(i));
  }
  auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  for (int i = 0; i < 40; ++i) {
    if (rng() % 3 == 0) {
      ASSERT_TRUE(t->del(key()));
    } else {
      ASSERT_TRUE(t->put(key(), std::string(rng() % 50, 'p')));
    }
  }
  for (const char* prefix : {"k", "ka", "kb", "kcc", "z"}) {
    const std::vector<KVPair> expected = drain(**t->scan_prefix(prefix));
    EXPECT_EQ(drain_into(**t->scan_prefix(prefix)), expected) << prefix;
    if (std::string(prefix) == "k") {
      EXPECT_GT(expected.size(), 50u);
    }
  }
}

// A prefix of 0xFF bytes has no successor, so its scan has no end key; it
// must still stop at keys without the prefix. The empty prefix is the
// whole key space.
TEST_P(OwnedTxnTest, PrefixesWithoutSuccessor) {
  const std::string ff = "\xFF";
  for (const std::string& k : {std::string("\xFE"), ff, ff + ff, ff + "\x01", std::string("a")}) {
    commit_put(kv(), k, "c");
  }
  auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  ASSERT_TRUE(t->put(ff + ff + ff, "p"));
  ASSERT_TRUE(t->put("\xFE\xFF", "p"));
  EXPECT_EQ(keys_of(drain(**t->scan_prefix(ff))), (std::vector<std::string>{ff, ff + "\x01", ff + ff, ff + ff + ff}));
  EXPECT_EQ(keys_of(drain(**t->scan_prefix(ff + ff))), (std::vector<std::string>{ff + ff, ff + ff + ff}));
  EXPECT_EQ(drain(**t->scan_prefix("")).size(), 7u);
}

TEST_P(OwnedTxnTest, OpenCursorRefusesWritesSavepointsAndEnds) {
  commit_put(kv(), "k", "v");
  auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  auto ro = kv().begin_owned_kv_transaction(TxnMode::ReadOnly);
  auto cursor = *t->scan_prefix("k");
  auto ro_cursor = *ro->scan_prefix("k");
  EXPECT_EQ(error_text(t->put("x", "y")), "transaction is closed");
  EXPECT_EQ(error_text(t->del("k")), "transaction is closed");
  EXPECT_EQ(error_text(ro->put("x", "y")), "transaction is read-only");
  EXPECT_EQ(error_text(t->create_savepoint()), "transaction is closed");
  EXPECT_EQ(error_text(t->rollback_to_savepoint(1)), "transaction is closed");
  EXPECT_EQ(error_text(t->release_savepoint(1)), "transaction is closed");
  EXPECT_EQ(error_text(t->scan_prefix("k")), "transaction is closed");
  EXPECT_EQ(error_text(t->commit()), "transaction is closed");
  EXPECT_EQ(error_text(t->rollback()), "transaction is closed");
  EXPECT_EQ(**t->get("k"), "v");
  ASSERT_TRUE(cursor->close());
  EXPECT_EQ(*cursor->next_entry(), std::nullopt);
  EXPECT_TRUE(cursor->close());
  EXPECT_TRUE(t->put("x", "y"));
  // A cursor released unclosed is finished too.
  { auto other = *t->scan_prefix("k"); }
  EXPECT_TRUE(t->commit());
  EXPECT_EQ(error_text(t->get("k")), "transaction is closed");
}

TEST_P(OwnedTxnTest, CursorReachingTheEndFinishes) {
  commit_put(kv(), "k", "v");
  auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  auto cursor = *t->scan_prefix("k");
  EXPECT_EQ(drain(*cursor).size(), 1u);
  EXPECT_EQ(*cursor->next_entry(), std::nullopt);
  EXPECT_TRUE(cursor->close());
  EXPECT_TRUE(t->put("k2", "v"));
  cursor.reset();  // released after close: nothing more happens
  EXPECT_TRUE(t->commit());
}

// Open owned cursors never hold commits back, on any thread.
TEST_P(OwnedTxnTest, CommitWhileAnOwnedCursorIsOpenOnTheSameThread) {
  for (int i = 0; i < 50; ++i) commit_put(kv(), fmt_key(i), "old");
  auto streaming = kv().begin_owned_kv_transaction(TxnMode::ReadOnly);
  auto cursor = *streaming->scan_prefix("key");
  ASSERT_TRUE(cursor->next_entry()->has_value());
  for (int i = 0; i < 50; ++i) commit_put(kv(), fmt_key(i), "new");
  auto other_owned = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  ASSERT_TRUE(other_owned->put("x", "1"));
  ASSERT_TRUE(other_owned->commit());
  auto rest = drain(*cursor);
  ASSERT_EQ(rest.size(), 49u);
  for (const auto& p : rest) EXPECT_EQ(p.value, "old");
}

TEST_P(OwnedTxnTest, CursorStepAfterTheTransactionEndedIsRefused) {
  commit_put(kv(), "k1", "v");
  commit_put(kv(), "k2", "v");
  OwnedKVScanPtr cursor;
  {
    auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
    cursor = *t->scan_prefix("k");
  }
  // The transaction object is gone; the cursor still reads its snapshot.
  EXPECT_EQ(drain(*cursor).size(), 2u);
}

TEST_P(OwnedTxnTest, RollbackDiscardsAndEndsTheTransaction) {
  auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  ASSERT_TRUE(t->put("k", "v"));
  ASSERT_TRUE(t->rollback());
  EXPECT_EQ(error_text(t->commit()), "transaction is closed");
  EXPECT_EQ(error_text(t->rollback()), "transaction is closed");
  EXPECT_EQ(error_text(t->put("k", "v")), "transaction is closed");
  auto check = kv().begin_owned_kv_transaction(TxnMode::ReadOnly);
  EXPECT_EQ(*check->get("k"), std::nullopt);
}

TEST_P(OwnedTxnTest, IdsComeFromTheStoreCounter) {
  auto plain = kv().begin(TxnMode::ReadOnly);
  auto owned = kv().begin_owned_kv_transaction(TxnMode::ReadOnly);
  EXPECT_EQ(owned->id(), plain_id(plain) + 1);
  EXPECT_EQ(owned->mode(), TxnMode::ReadOnly);
}

TEST_P(OwnedTxnTest, PendingWritesListBeforeImagesWhereKept) {
  commit_put(kv(), "k", "z");
  auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  ASSERT_TRUE(t->put("k", "a"));
  ASSERT_TRUE(t->put("k", "b"));
  ASSERT_TRUE(t->put("n", "1"));
  ASSERT_TRUE(t->del("n"));
  auto pending = t->journal_pending_writes();
  ASSERT_TRUE(pending);
  ASSERT_TRUE(*pending);
  EXPECT_EQ(**pending, (std::vector<PendingWrite>{{"k", "z", "b"}, {"n", std::nullopt, std::nullopt}}));
}

// The images are the snapshot's, read when the journal asks: a commit
// after the start changes none of them, and a key written blind still
// conflicts with it.
TEST_P(OwnedTxnTest, BeforeImagesAreTheSnapshotsAndABlindWriteStillConflicts) {
  commit_put(kv(), "k", "z");
  commit_put(kv(), "m", "y");
  auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  commit_put(kv(), "k", "newer");
  commit_put(kv(), "m", "newer");
  ASSERT_TRUE(t->put("k", "a"));
  ASSERT_TRUE(t->del("m"));
  ASSERT_TRUE(t->put("n", "1"));
  auto pending = t->journal_pending_writes();
  ASSERT_TRUE(pending);
  ASSERT_TRUE(*pending);
  EXPECT_EQ(**pending, (std::vector<PendingWrite>{{"k", "z", "a"}, {"m", "y", std::nullopt}, {"n", std::nullopt, "1"}}));
  EXPECT_EQ(error_text(t->commit()), "transaction conflict");
  auto after = kv().begin_owned_kv_transaction(TxnMode::ReadOnly);
  EXPECT_EQ(*after->get("k"), "newer");
  EXPECT_EQ(*after->get("n"), std::nullopt);
}

// Writes under statement marks keep the value each key held before the
// transaction's first write of it: a statement rolled back and written
// again, a key written twice in a statement, one deleted after its write.
TEST_P(OwnedTxnTest, PendingWritesKeepBeforeImagesAcrossStatementMarks) {
  commit_put(kv(), "k", "z");
  commit_put(kv(), "m", "y");
  auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  auto first = t->mark_statement();
  ASSERT_TRUE(first);
  ASSERT_TRUE(t->put("k", "a"));
  ASSERT_TRUE(t->put("n", "1"));
  ASSERT_TRUE(t->put("k", "b"));
  ASSERT_TRUE(t->rollback_to_statement_mark(*first));
  ASSERT_TRUE(t->put("k", "c"));
  auto second = t->mark_statement();
  ASSERT_TRUE(second);
  ASSERT_TRUE(t->put("m", "x"));
  ASSERT_TRUE(t->del("m"));
  ASSERT_TRUE(t->put("o", "2"));
  ASSERT_TRUE(t->put("o", "3"));
  ASSERT_TRUE(t->release_statement_mark(*second));
  EXPECT_EQ(*t->get("k"), "c");
  EXPECT_EQ(*t->get("n"), std::nullopt);
  EXPECT_EQ(*t->get("o"), "3");
  auto pending = t->journal_pending_writes();
  ASSERT_TRUE(pending);
  ASSERT_TRUE(*pending);
  EXPECT_EQ(**pending,
            (std::vector<PendingWrite>{{"k", "z", "c"}, {"m", "y", std::nullopt}, {"o", std::nullopt, "3"}}));
  ASSERT_TRUE(t->commit());
  auto after = kv().begin_owned_kv_transaction(TxnMode::ReadOnly);
  EXPECT_EQ(*after->get("k"), "c");
  EXPECT_EQ(*after->get("m"), std::nullopt);
  EXPECT_EQ(*after->get("n"), std::nullopt);
}

// Writes in ascending runs and at random, savepoints rolled back to, point
// reads and cursors over ranges, beside a model of what the transaction
// sees; the before-images listed for the journal are the stored values.
TEST_P(OwnedTxnTest, ManyWritesSavepointsAndCursorsMatchAModel) {
  std::map<std::string, std::string> stored;
  {
    auto t = kv().begin(TxnMode::ReadWrite);
    for (int i = 0; i < 600; i += 3) {
      ASSERT_TRUE(t.put(fmt_key(i), "s" + std::to_string(i)));
      stored[fmt_key(i)] = "s" + std::to_string(i);
    }
    ASSERT_TRUE(t.commit_self());
  }
  std::mt19937 rng(3);
  auto t = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  using View = std::map<std::string, std::optional<std::string>>;  // pending writes
  View pending;
  std::vector<std::pair<std::uint64_t, View>> savepoints;
  auto seen = [&](const std::string& key) -> std::optional<std::string> {
    if (auto p = pending.find(key); p != pending.end()) return p->second;
    if (auto s = stored.find(key); s != stored.end()) return s->second;
    return std::nullopt;
  };
  for (int round = 0; round < 30; ++round) {
    const int from = static_cast<int>(rng() % 600);
    for (int i = 0; i < 40; ++i) {
      const std::string key = fmt_key(round % 2 == 0 ? from + i : static_cast<int>(rng() % 650));
      ASSERT_EQ(*t->get(key), seen(key)) << key;
      if (rng() % 5 == 0) {
        ASSERT_TRUE(t->del(key));
        pending[key] = std::nullopt;
      } else {
        ASSERT_TRUE(t->put(key, "p" + std::to_string(round)));
        pending[key] = "p" + std::to_string(round);
      }
    }
    if (round % 4 == 0) savepoints.emplace_back(*t->create_savepoint(), pending);
    if (round % 7 == 6 && !savepoints.empty()) {
      ASSERT_TRUE(t->rollback_to_savepoint(savepoints.back().first));
      pending = savepoints.back().second;
    }
    const int low = static_cast<int>(rng() % 600);
    std::vector<KVPair> expected;
    for (int k = low; k < low + 80; ++k) {
      if (auto v = seen(fmt_key(k))) expected.push_back({fmt_key(k), *v});
    }
    ASSERT_EQ(drain(**t->scan_range(fmt_key(low), fmt_key(low + 80))), expected) << "round " << round;
  }
  auto listed = t->journal_pending_writes();
  ASSERT_TRUE(listed);
  ASSERT_TRUE(*listed);
  ASSERT_EQ((*listed)->size(), pending.size());
  auto p = pending.begin();
  for (const PendingWrite& w : **listed) {
    EXPECT_EQ(w.key, p->first);
    EXPECT_EQ(w.after, p->second);
    auto s = stored.find(w.key);
    EXPECT_EQ(w.before, s == stored.end() ? std::nullopt : std::optional<std::string>(s->second)) << w.key;
    ++p;
  }
  ASSERT_TRUE(t->commit());
  auto r = kv().begin(TxnMode::ReadOnly);
  auto all = r.scan_prefix("key");
  ASSERT_TRUE(all);
  std::vector<KVPair> expected;
  for (int k = 0; k < 700; ++k) {
    if (auto v = seen(fmt_key(k))) expected.push_back({fmt_key(k), *v});
  }
  EXPECT_EQ(*(*all)->collect(), expected);
}

// ---- scans of the adapter ----

std::vector<KVPair> rest_of(KVScan& scan) {
  auto pairs = scan.collect();
  EXPECT_TRUE(pairs) << (pairs ? "" : pairs.error().message());
  return pairs ? std::move(*pairs) : std::vector<KVPair>();
}

// A scan opened, read in part, then the transaction changes the keys it
// has still to read (and some it has read): it returns what it held when
// it opened, as a copy taken then would.
TEST_P(OwnedTxnTest, AdapterScanKeepsItsSnapshotAcrossChanges) {
  struct Case {
    const char* name;
    std::function<Result<void>(KVTransaction& kv, OwnedKVTransaction& owned, std::uint64_t savepoint)> change;
    std::vector<KVPair> after;  // what a scan opened afterwards reads
  };
  const Case cases[] = {
      {"put", [](KVTransaction& kv, OwnedKVTransaction&, std::uint64_t) { return kv.put("p2", "w"); },
       {{"p1", "c1"}, {"p2", "w"}, {"p3", "pending"}, {"p45", "new"}, {"p5", "c5"}}},
      {"del", [](KVTransaction& kv, OwnedKVTransaction&, std::uint64_t) { return kv.del("p5"); },
       {{"p1", "c1"}, {"p2", "c2"}, {"p3", "pending"}, {"p45", "new"}}},
      {"write_run",
       [](KVTransaction& kv, OwnedKVTransaction&, std::uint64_t) {
         std::vector<KVWrite> run{{"p0", "a"}, {"p3", std::nullopt}, {"p4", "back"}};
         return kv.write_run(run);
       },
       {{"p0", "a"}, {"p1", "c1"}, {"p2", "c2"}, {"p4", "back"}, {"p45", "new"}, {"p5", "c5"}}},
      {"owned put", [](KVTransaction&, OwnedKVTransaction& owned, std::uint64_t) { return owned.put("p6", "x"); },
       {{"p1", "c1"}, {"p2", "c2"}, {"p3", "pending"}, {"p45", "new"}, {"p5", "c5"}, {"p6", "x"}}},
      {"savepoint rollback",
       [](KVTransaction&, OwnedKVTransaction& owned, std::uint64_t savepoint) {
         return owned.rollback_to_savepoint(savepoint);
       },
       {{"p1", "c1"}, {"p2", "c2"}, {"p3", "c3"}, {"p4", "c4"}, {"p5", "c5"}}},
      {"statement rollback",
       [](KVTransaction& kv, OwnedKVTransaction& owned, std::uint64_t) -> Result<void> {
         auto mark = owned.mark_statement();
         if (!mark) return std::unexpected(mark.error());
         if (auto put = kv.put("p1", "gone"); !put) return put;
         return owned.rollback_to_statement_mark(*mark);
       },
       {{"p1", "c1"}, {"p2", "c2"}, {"p3", "pending"}, {"p45", "new"}, {"p5", "c5"}}},
  };
  for (int i = 1; i <= 5; ++i) commit_put(kv(), "p" + std::to_string(i), "c" + std::to_string(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
    const std::uint64_t savepoint = *owned->create_savepoint();
    // Pending writes the scan merges in.
    ASSERT_TRUE(owned->put("p3", "pending"));
    ASSERT_TRUE(owned->del("p4"));
    ASSERT_TRUE(owned->put("p45", "new"));
    auto t = AnyKVTransaction::adapter(*owned);
    auto scan = *t.scan_prefix("p");
    auto first = scan->next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->key, "p1");
    ASSERT_TRUE(c.change(t, *owned, savepoint)) << c.name;
    EXPECT_EQ(rest_of(*scan),
              (std::vector<KVPair>{{"p2", "c2"}, {"p3", "pending"}, {"p45", "new"}, {"p5", "c5"}}));
    EXPECT_EQ(rest_of(**t.scan_prefix("p")), c.after);
    ASSERT_TRUE(owned->rollback());
  }
}

// Two scans read in turns, longer than the chunks a scan reads on in once
// the other took the cursor, with writes between their steps.
TEST_P(OwnedTxnTest, AdapterScansReadInTurnsKeepTheirSnapshots) {
  constexpr int kKeys = 700;
  for (int i = 0; i < kKeys; i += 2) commit_put(kv(), fmt_key(i), "c");
  auto owned = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  for (int i = 1; i < kKeys; i += 2) ASSERT_TRUE(owned->put(fmt_key(i), "p"));
  auto t = AnyKVTransaction::adapter(*owned);
  auto a = *t.scan_prefix("key");
  auto b = *t.scan_range(fmt_key(100), fmt_key(600));
  std::vector<std::string> read_a;
  std::vector<std::string> read_b;
  for (int step = 0;; ++step) {
    auto pa = a->next();
    ASSERT_TRUE(pa);
    if (*pa) read_a.push_back((*pa)->key + "=" + (*pa)->value);
    auto pb = b->next_view();
    ASSERT_TRUE(pb);
    if (*pb) read_b.push_back(std::string((*pb)->key) + "=" + std::string((*pb)->value));
    if (!*pa && !*pb) break;
    // Overwrites and deletes keys both scans are still to read.
    if (step == 150) {
      for (int i = 0; i < kKeys; i += 3) ASSERT_TRUE(t.put(fmt_key(i), "late"));
      for (int i = 0; i < kKeys; i += 5) ASSERT_TRUE(t.del(fmt_key(i)));
    }
  }
  ASSERT_EQ(read_a.size(), static_cast<std::size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(read_a[i], fmt_key(i) + (i % 2 ? "=p" : "=c"));
  ASSERT_EQ(read_b.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(read_b[i], fmt_key(100 + i) + (i % 2 ? "=p" : "=c"));
  EXPECT_EQ(**t.get(fmt_key(3)), "late");
  EXPECT_EQ(*t.get(fmt_key(5)), std::nullopt);
}

// The transaction's own cursor, a savepoint and the transaction's end take
// the cursor from an open scan; it reads on with what it held.
TEST_P(OwnedTxnTest, AdapterScanOutlastsOwnCursorsSavepointsAndTheEnd) {
  for (int i = 0; i < 200; ++i) commit_put(kv(), fmt_key(i), "c");
  auto owned = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  auto t = AnyKVTransaction::adapter(*owned);
  auto scan = *t.scan_prefix("key");
  ASSERT_TRUE(scan->next());
  // Refused while the scan held the transaction's cursor before.
  ASSERT_TRUE(owned->create_savepoint());
  {
    auto cursor = *owned->scan_prefix("key");
    EXPECT_EQ(error_text(owned->put(fmt_key(10), "x")), "transaction is closed");
    EXPECT_EQ(error_text(t.scan_prefix("key")), "transaction is closed");
    EXPECT_EQ(drain(*cursor).size(), 200u);
  }
  ASSERT_TRUE(owned->put(fmt_key(10), "x"));
  auto second = *t.scan_range(fmt_key(150), fmt_key(160));
  ASSERT_TRUE(second->next());
  ASSERT_TRUE(owned->commit());
  auto rest = rest_of(*scan);
  ASSERT_EQ(rest.size(), 199u);
  EXPECT_EQ(rest[9], (KVPair{fmt_key(10), "c"}));
  EXPECT_EQ(rest_of(*second).size(), 9u);
  EXPECT_EQ(**kv().begin(TxnMode::ReadOnly).get(fmt_key(10)), "x");
}

// A scan released before its end (a batch of a statement, a lookup of the
// first entry) records the reads of a scan of its whole range: a key it
// never reached, changed by a commit meanwhile, fails the commit. Batches
// are scans each from the twentieth key after the last one the scan before
// read, so the keys between are only in that scan's range.
TEST_P(OwnedTxnTest, AdapterScanReleasedEarlyRecordsItsWholeRange) {
  struct Case {
    const char* name;
    int batches;
    int read;  // pairs each batch reads before its scan is released
    int changed;  // the key a commit rewrites meanwhile
    const char* result;
  };
  const Case cases[] = {
      {"changed key read", 1, 5, 3, "transaction conflict"},
      {"changed key past a short read", 1, 1, 180, "transaction conflict"},
      {"changed key past a long read", 1, 120, 190, "transaction conflict"},
      {"changed key outside the range", 1, 1, 250, "<ok>"},
      {"changed key read by a later batch", 3, 40, 70, "transaction conflict"},
      {"changed key between batches", 3, 40, 57, "transaction conflict"},
      {"changed key past the batches", 3, 40, 199, "transaction conflict"},
      {"batches to the end, key outside", 6, 40, 230, "<ok>"},
  };
  for (int i = 0; i < 260; ++i) commit_put(kv(), fmt_key(i), "c");
  for (const Case& c : cases) {
    auto owned = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
    {
      auto t = AnyKVTransaction::adapter(*owned);
      std::string from = fmt_key(0);
      for (int batch = 0; batch < c.batches; ++batch) {
        auto scan = *t.scan_range(from, fmt_key(200));
        for (int i = 0; i < c.read; ++i) {
          auto pair = scan->next();
          ASSERT_TRUE(pair);
          if (!*pair) break;
          from = fmt_key(std::stoi((*pair)->key.substr(3)) + 20);
        }
        // Released without reading on, then the writes go ahead.
        scan.reset();
        ASSERT_TRUE(t.put("mine" + std::to_string(batch), "x"));
      }
    }
    commit_put(kv(), fmt_key(c.changed), "new");
    EXPECT_EQ(error_text(owned->commit()), c.result) << c.name;
  }
}

// The adapter reads a first pair without a scan of its own. Against the
// scan a read_first of any transaction opens, over the same transaction
// state: the same pair and "more", and a commit that a later write of each
// key fails or lets through alike, so the same reads recorded. The ranges
// hold no key, only pending writes, a pending deletion over a stored key,
// and more stored keys than a released scan reads on.
TEST_P(OwnedTxnTest, AdapterReadFirstReadsAsTheScanItStandsFor) {
  struct Range {
    int start;
    int end;
  };
  const Range ranges[] = {{10, 10}, {61, 70}, {20, 21}, {21, 23}, {24, 26}, {30, 33}, {0, 40}, {3, 60}};
  const int changes[] = {0, 3, 4, 5, 20, 21, 22, 25, 30, 32, 39, 50, 59, 65};
  for (int i = 0; i < 60; ++i) {
    if (i != 20) commit_put(kv(), fmt_key(i), "c");
  }
  const auto prepare = [&](OwnedKVTransaction& owned) {
    ASSERT_TRUE(owned.put(fmt_key(20), "pending"));  // no stored key under it
    ASSERT_TRUE(owned.del(fmt_key(21)));
    ASSERT_TRUE(owned.del(fmt_key(24)));
    ASSERT_TRUE(owned.put(fmt_key(65), "pending"));
  };
  struct Read {
    bool found = false;
    std::optional<KVPair> pair;
    bool more = false;
    std::string commit;
    bool operator==(const Read&) const = default;
  };
  for (const TxnMode mode : {TxnMode::ReadWrite, TxnMode::ReadOnly}) {
    for (const Range& range : ranges) {
      for (const int change : changes) {
        Read reads[2];
        for (int road = 0; road < 2; ++road) {
          auto owned = kv().begin_owned_kv_transaction(mode);
          if (mode == TxnMode::ReadWrite) {
            prepare(*owned);
          }
          OwnedKVTransactionAdapter adapter(*owned);
          Read& read = reads[road];
          const auto take = [&](const KVView& pair, bool more) {
            read.pair = KVPair{std::string(pair.key), std::string(pair.value)};
            read.more = more;
          };
          const std::string start = fmt_key(range.start);
          const std::string end = fmt_key(range.end);
          auto found = road == 0 ? adapter.read_first(start, end, take)
                                 : adapter.KVTransaction::read_first(start, end, take);
          ASSERT_TRUE(found) << found.error().message();
          read.found = *found;
          if (mode == TxnMode::ReadWrite) {
            ASSERT_TRUE(owned->put("mine", "x"));
          }
          commit_put(kv(), fmt_key(change), "new");
          read.commit = error_text(owned->commit());
          commit_put(kv(), fmt_key(change), "c");
        }
        EXPECT_EQ(reads[0], reads[1]) << range.start << ".." << range.end << " change " << change;
      }
    }
  }
}

// A transaction asks again and again what lies in small ranges, as a load
// asks of each next row's key. What the store is found to hold nothing of
// is known from then on; each answer must still be the scan's: stored
// keys, a deleted one, keys committed after the transaction began (which
// it does not see), and its own writes made between the asking.
TEST_P(OwnedTxnTest, AdapterReadFirstAskedAgainReadsAsTheScan) {
  struct Ask {
    int start;
    int end;
    int write;  // a key the transaction writes after asking, or -1
  };
  const Ask asks[] = {{11, 12, -1}, {12, 13, 13}, {13, 14, -1}, {14, 16, -1}, {14, 21, -1}, {11, 20, -1},
                      {16, 21, -1}, {21, 22, -1}, {22, 23, 23}, {21, 29, -1}, {31, 35, -1}, {35, 43, -1},
                      {35, 42, -1}, {41, 42, -1}, {43, 45, -1}, {44, 46, 47}, {46, 48, -1}, {50, 51, -1},
                      {51, 52, -1}, {9, 11, -1},  {0, 5, -1},   {52, 99, -1}, {12, 14, -1}, {61, 62, 61},
                      {61, 62, -1}, {60, 61, -1}, {30, 31, -1}};
  // The second round runs on keys of its own; on disk, what was committed
  // before the transaction is then in a table rather than the memtable.
  for (const int base : {0, 100}) {
    for (const int i : {10, 20, 30, 40, 42}) commit_put(kv(), fmt_key(base + i), "c");
    commit_delete(kv(), fmt_key(base + 40));
    if (base > 0 && lsm()) {
      ASSERT_TRUE((*kv().lsm())->flush());
    }
    auto owned = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
    for (const int i : {15, 25, 45, 60}) commit_put(kv(), fmt_key(base + i), "after");
    OwnedKVTransactionAdapter adapter(*owned);
    for (const Ask& ask : asks) {
      const std::string start = fmt_key(base + ask.start);
      const std::string end = fmt_key(base + ask.end);
      std::optional<KVPair> pairs[2];
      bool more[2] = {false, false};
      bool found[2] = {false, false};
      for (int road = 0; road < 2; ++road) {
        const auto take = [&](const KVView& pair, bool m) {
          pairs[road] = KVPair{std::string(pair.key), std::string(pair.value)};
          more[road] = m;
        };
        auto read =
            road == 0 ? adapter.read_first(start, end, take) : adapter.KVTransaction::read_first(start, end, take);
        ASSERT_TRUE(read) << read.error().message();
        found[road] = *read;
      }
      const std::string at = start + ".." + end;
      EXPECT_EQ(found[0], found[1]) << at;
      EXPECT_EQ(pairs[0], pairs[1]) << at;
      EXPECT_EQ(more[0], more[1]) << at;
      if (ask.write >= 0) {
        ASSERT_TRUE(adapter.put(fmt_key(base + ask.write), "mine"));
      }
    }
    EXPECT_TRUE(owned->commit());
  }
}

// Writes inside the stretches a transaction found empty are handed to the
// change record with no before-image, without the store being asked; every
// other write's image is still the snapshot's. The keys lie at and beside
// each stretch's ends, and one was committed inside a stretch after the
// transaction began, which its snapshot does not see.
TEST_P(OwnedTxnTest, WritesInsideStretchesFoundEmptyHaveNoBeforeImage) {
  for (const int base : {0, 100}) {
    for (const int i : {10, 20, 40}) commit_put(kv(), fmt_key(base + i), "c");
    if (base > 0 && lsm()) {
      ASSERT_TRUE((*kv().lsm())->flush());
    }
    auto owned = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
    commit_put(kv(), fmt_key(base + 15), "after");
    OwnedKVTransactionAdapter adapter(*owned);
    const auto take = [](const KVView&, bool) {};
    for (const auto& [start, end] : {std::pair{11, 12}, std::pair{12, 13}, std::pair{21, 22}, std::pair{41, 42},
                                     std::pair{42, 43}}) {
      auto found = adapter.read_first(fmt_key(base + start), fmt_key(base + end), take);
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_FALSE(*found) << start;
    }
    std::vector<PendingWrite> expected;
    for (const int i : {10, 11, 12, 15, 19, 20, 21, 30, 40, 41, 90}) {
      const std::string key = fmt_key(base + i);
      ASSERT_TRUE(i == 30 ? adapter.del(key) : adapter.put(key, "mine"));
      const bool stored = i == 10 || i == 20 || i == 40;
      expected.push_back({key, stored ? std::optional<std::string>("c") : std::nullopt,
                          i == 30 ? std::nullopt : std::optional<std::string>("mine")});
    }
    std::vector<PendingWrite> walked;
    auto r = adapter.visit_pending_writes([&](std::string_view key, std::optional<std::string_view> before,
                                              std::optional<std::string_view> after) -> Result<void> {
      walked.push_back({std::string(key), before ? std::optional<std::string>(*before) : std::nullopt,
                        after ? std::optional<std::string>(*after) : std::nullopt});
      return {};
    });
    ASSERT_TRUE(r && *r) << error_text(r);
    EXPECT_EQ(walked, expected) << base;
    ASSERT_TRUE(owned->rollback());
  }
}

// The lookup parks a scan that holds the transaction's cursor, which then
// reads on with what it held, and is refused while the transaction's own
// cursor is open or once it ended.
TEST_P(OwnedTxnTest, AdapterReadFirstBesideCursors) {
  for (int i = 0; i < 100; ++i) commit_put(kv(), fmt_key(i), "c");
  auto owned = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
  OwnedKVTransactionAdapter adapter(*owned);
  auto scan = *adapter.scan_prefix("key");
  ASSERT_TRUE(scan->next());
  std::string key;
  const auto take = [&](const KVView& pair, bool) { key = pair.key; };
  ASSERT_TRUE(adapter.read_first(fmt_key(50), fmt_key(60), take));
  EXPECT_EQ(key, fmt_key(50));
  EXPECT_FALSE(*adapter.read_first(fmt_key(50) + "a", fmt_key(51), take));
  ASSERT_TRUE(adapter.put(fmt_key(7), "mine"));
  EXPECT_EQ(rest_of(*scan).size(), 99u);
  {
    auto cursor = *owned->scan_prefix("key");
    EXPECT_EQ(error_text(adapter.read_first(fmt_key(500), fmt_key(501), take)), "transaction is closed");
  }
  ASSERT_TRUE(adapter.read_first(fmt_key(7), fmt_key(8), take));
  ASSERT_TRUE(owned->rollback());
  EXPECT_EQ(error_text(adapter.read_first(fmt_key(500), fmt_key(501), take)), "transaction is closed");
}

// What one road of AdapterRewriteActsAsGetThenPut met.
struct RewriteOutcome {
  std::string rewritten;
  std::string seen;
  std::optional<std::string> after;
  std::string scanned;
  std::string commit;
  std::string stored;
  bool operator==(const RewriteOutcome&) const = default;
  friend void PrintTo(const RewriteOutcome& o, std::ostream* os) {
    *os << o.rewritten << ", saw " << o.seen << ", then " << o.after.value_or("none") << ", scan " << o.scanned
        << ", " << o.commit << ", stored " << o.stored;
  }
};

// rewrite() under one taking of the state must read, write, record and
// refuse exactly as a get() then a put() do, on every kind of key and
// beside what may be open: a statement mark rolled back, a scan, a cursor.
TEST_P(OwnedTxnTest, AdapterRewriteActsAsGetThenPut) {
  enum class Key { Absent, Stored, Pending, PendingDeletion };
  enum class Beside { Nothing, RolledBackMark, Scan, Cursor };
  for (const TxnMode mode : {TxnMode::ReadWrite, TxnMode::ReadOnly}) {
    for (const Key key : {Key::Absent, Key::Stored, Key::Pending, Key::PendingDeletion}) {
      for (const Beside beside : {Beside::Nothing, Beside::RolledBackMark, Beside::Scan, Beside::Cursor}) {
        for (const bool makes : {true, false}) {
          for (const bool changed_meanwhile : {false, true}) {
            if (mode == TxnMode::ReadOnly && (key == Key::Pending || key == Key::PendingDeletion)) continue;
            RewriteOutcome outcomes[2];
            for (int road = 0; road < 2; ++road) {
              SCOPED_TRACE(::testing::Message() << "mode " << int(mode) << " key " << int(key) << " beside "
                                                << int(beside) << " makes " << makes << " changed "
                                                << changed_meanwhile << " road " << road);
              commit_put(kv(), "a", "0");
              if (key == Key::Stored || key == Key::PendingDeletion) {
                commit_put(kv(), "k", "stored");
              } else {
                auto clear = kv().begin_owned_kv_transaction(TxnMode::ReadWrite);
                ASSERT_TRUE(clear->del("k"));
                ASSERT_TRUE(clear->commit());
              }
              auto owned = kv().begin_owned_kv_transaction(mode);
              OwnedKVTransactionAdapter adapter(*owned);
              if (key == Key::Pending) {
                ASSERT_TRUE(adapter.put("k", "pending"));
              }
              if (key == Key::PendingDeletion) {
                ASSERT_TRUE(adapter.del("k"));
              }
              std::optional<StatementMark> mark;
              if (beside == Beside::RolledBackMark) mark = *owned->mark_statement();
              KVScanPtr scan;
              if (beside == Beside::Scan) {
                scan = *adapter.scan_prefix("");
                ASSERT_TRUE(scan->next());
              }
              OwnedKVScanPtr cursor;
              if (beside == Beside::Cursor) cursor = *owned->scan_prefix("a");
              RewriteOutcome& out = outcomes[road];
              const auto next = [&](std::optional<std::string_view> value) -> std::optional<std::string> {
                out.seen = value ? std::string(*value) : "none";
                if (!makes) return std::nullopt;
                return out.seen + "+1";
              };
              const Result<void> rewritten =
                  road == 0 ? adapter.rewrite("k", next) : adapter.KVTransaction::rewrite("k", next);
              out.rewritten = rewritten ? "done" : error_text(rewritten);
              if (scan) out.scanned = std::to_string(rest_of(*scan).size());
              cursor.reset();
              if (mark) {
                ASSERT_TRUE(owned->rollback_to_statement_mark(*mark));
              }
              // A read of the key would record it: the case that must
              // conflict by the rewrite's own read alone reads nothing more.
              if (!changed_meanwhile) {
                auto after = adapter.get("k");
                ASSERT_TRUE(after);
                out.after = *after;
              } else {
                commit_put(kv(), "k", "meanwhile");
              }
              if (mode == TxnMode::ReadWrite) {
                ASSERT_TRUE(adapter.put("w", "x"));
              }
              const Result<void> committed = owned->commit();
              out.commit = committed ? "committed" : error_text(committed);
              auto reader = kv().begin_owned_kv_transaction(TxnMode::ReadOnly);
              auto stored = reader->get("k");
              ASSERT_TRUE(stored);
              out.stored = stored->value_or("none");
            }
            EXPECT_EQ(outcomes[0], outcomes[1]);
          }
        }
      }
    }
  }
}

TEST(OwnedMemoryTest, CommitRespectsTheMemoryLimit) {
  auto kv = memory_store(10);
  auto big = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  ASSERT_TRUE(big->put("key", "12345678"));
  EXPECT_EQ(error_text(big->commit()), "memory limit exceeded: limit=10, requested=11");
  EXPECT_EQ(error_text(big->rollback()), "transaction is closed");
}

}  // namespace
}  // namespace quivel_core
