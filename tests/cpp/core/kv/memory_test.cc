#include "core/kv/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/kv/any.h"
#include "kv_test_util.h"

namespace quivel_core {
namespace {

using namespace quivel_core::testing;

std::size_t used(const AnyKV& kv) { return std::get<MemoryRuntimeStats>(kv.runtime_stats()).kv_bytes; }

// An in-memory store and a disk store in `dir`, made afresh.
std::vector<AnyKV> memory_and_disk_stores(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::vector<AnyKV> stores;
  stores.push_back(memory_store());
  stores.push_back(small_disk_store(dir));
  return stores;
}

TEST(MemoryKVTest, ReadOnlyRefusesWritesAndStillCommits) {
  auto kv = memory_store();
  auto t = kv.begin(TxnMode::ReadOnly);
  EXPECT_EQ(t.kind(), 0);
  EXPECT_EQ(error_text(t.put("k", "v")), "transaction is read-only");
  EXPECT_EQ(error_text(t.del("k")), "transaction is read-only");
  EXPECT_TRUE(t.commit_self());
  EXPECT_EQ(error_text(t.get("k")), "transaction is closed");
  EXPECT_EQ(error_text(t.commit_self()), "transaction is closed");
}

TEST(MemoryKVTest, ClosedTransactionsRefuseEverything) {
  auto kv = memory_store();
  auto t = kv.begin(TxnMode::ReadWrite);
  EXPECT_EQ(t.kind(), 1);
  ASSERT_TRUE(t.rollback_self());
  EXPECT_EQ(error_text(t.get("k")), "transaction is closed");
  EXPECT_EQ(error_text(t.put("k", "v")), "transaction is closed");
  EXPECT_EQ(error_text(t.scan_prefix("")), "transaction is closed");
  EXPECT_EQ(error_text(t.rollback_self()), "transaction is closed");
}

TEST(MemoryKVTest, ReadWriteConflictOnAKeyReadThenChanged) {
  auto kv = memory_store();
  commit_put(kv, "k", "0");
  auto t1 = kv.begin(TxnMode::ReadWrite);
  auto t2 = kv.begin(TxnMode::ReadWrite);
  ASSERT_EQ(*t2.get("k"), "0");
  ASSERT_TRUE(t1.put("k", "1"));
  ASSERT_TRUE(t1.commit_self());
  ASSERT_TRUE(t2.put("other", "x"));
  EXPECT_EQ(error_text(t2.commit_self()), "transaction conflict");
  // The failed commit applied nothing.
  auto r = kv.begin(TxnMode::ReadOnly);
  EXPECT_EQ(*r.get("other"), std::nullopt);
}

TEST(MemoryKVTest, BlindWriteWriteConflict) {
  auto kv = memory_store();
  auto t1 = kv.begin(TxnMode::ReadWrite);
  auto t2 = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t1.put("k", "1"));
  ASSERT_TRUE(t2.put("k", "2"));
  EXPECT_TRUE(t1.commit_self());
  EXPECT_EQ(error_text(t2.commit_self()), "transaction conflict");
}

TEST(MemoryKVTest, KeyDeletedByAnotherTransactionPassesValidation) {
  auto kv = memory_store();
  commit_put(kv, "k", "0");
  auto t1 = kv.begin(TxnMode::ReadWrite);
  ASSERT_EQ(*t1.get("k"), "0");
  ASSERT_TRUE(t1.put("other", "x"));
  commit_delete(kv, "k");
  EXPECT_TRUE(t1.commit_self());
}

// A write over a key deleted meanwhile would bring the key back and lose
// the deletion its transaction was told had committed.
TEST(MemoryKVTest, WriteOverAKeyDeletedMeanwhileConflicts) {
  for (const bool rewrite : {true, false}) {
    auto kv = memory_store();
    commit_put(kv, "k", "0");
    auto t1 = kv.begin(TxnMode::ReadWrite);
    ASSERT_EQ(*t1.get("k"), "0");
    ASSERT_TRUE(rewrite ? t1.put("k", "1") : t1.del("k"));
    commit_delete(kv, "k");
    EXPECT_EQ(error_text(t1.commit_self()), "transaction conflict") << (rewrite ? "put" : "delete");
    auto r = kv.begin(TxnMode::ReadOnly);
    EXPECT_FALSE(r.get("k")->has_value());
  }
}

TEST(MemoryKVTest, ReadOnlyCommitSkipsValidation) {
  auto kv = memory_store();
  commit_put(kv, "k", "0");
  auto r = kv.begin(TxnMode::ReadOnly);
  ASSERT_EQ(*r.get("k"), "0");
  commit_put(kv, "k", "1");
  EXPECT_TRUE(r.commit_self());
}

TEST(MemoryKVTest, MemoryLimitAllowsExactlyTheLimit) {
  auto kv = memory_store(100);
  commit_put(kv, std::string(40, 'a'), std::string(50, 'b'));  // 90 bytes used
  ASSERT_EQ(used(kv), 90u);
  commit_put(kv, "kkkkkk", "vvvv");  // exactly 100
  EXPECT_EQ(used(kv), 100u);
  auto t = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.put("kkkkkk", "vvvvv"));  // one byte of growth
  EXPECT_EQ(error_text(t.commit_self()), "memory limit exceeded: limit=100, requested=101");
  EXPECT_EQ(used(kv), 100u);
  auto r = kv.begin(TxnMode::ReadOnly);
  EXPECT_EQ(*r.get("kkkkkk"), "vvvv");
}

TEST(MemoryKVTest, ShrinkingWritesNeverConsultTheLimit) {
  auto kv = memory_store(1000);
  commit_put(kv, "k", std::string(10, 'x'));
  (*kv.memory())->set_memory_limit(0);
  commit_put(kv, "k", "xy");
  EXPECT_EQ(used(kv), 3u);
  commit_delete(kv, "k");
  EXPECT_EQ(used(kv), 0u);
  auto stats = std::get<MemoryRuntimeStats>(kv.runtime_stats());
  EXPECT_EQ(stats.total_bytes, stats.kv_bytes);
  EXPECT_EQ(stats.index_bytes, 0u);
}

// Commits whose own bytes pass the limit or not, beside the exact change:
// only the exact change decides, and the count follows it either way.
TEST(MemoryKVTest, TheExactChangeDecidesTheLimitWhateverTheWritesOwnBytes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::optional<std::string>>> writes;
    std::optional<std::string> error;
    std::size_t used_after;
  };
  // The store holds "aa" -> 40 bytes and "bb" -> 40 bytes: 84 of 100.
  const std::vector<Case> cases = {
      {"rewrites shrinking past what their bytes would need", {{"aa", std::string(30, 'x')}, {"cc", "12"}}, {}, 78},
      {"a put whose own bytes pass", {{"cc", "12"}}, {}, 88},
      {"rewrites growing past the limit", {{"aa", std::string(60, 'x')}, {"bb", std::string(39, 'y')}},
       "memory limit exceeded: limit=100, requested=103", 84},
      {"a deletion making room for a put", {{"aa", std::nullopt}, {"dd", std::string(50, 'z')}}, {}, 94},
      {"a deletion of an absent key beside a rewrite", {{"zz", std::nullopt}, {"bb", std::string(56, 'y')}}, {}, 100},
      {"one byte too many", {{"zz", std::nullopt}, {"bb", std::string(57, 'y')}},
       "memory limit exceeded: limit=100, requested=101", 84},
  };
  for (const Case& c : cases) {
    auto kv = memory_store(100);
    commit_put(kv, "aa", std::string(40, 'a'));
    commit_put(kv, "bb", std::string(40, 'b'));
    ASSERT_EQ(used(kv), 84u);
    auto t = kv.begin(TxnMode::ReadWrite);
    for (const auto& [key, value] : c.writes) ASSERT_TRUE(value ? t.put(key, *value) : t.del(key));
    const auto committed = t.commit_self();
    if (c.error) {
      EXPECT_EQ(error_text(committed), *c.error) << c.name;
    } else {
      EXPECT_TRUE(committed) << c.name;
    }
    EXPECT_EQ(used(kv), c.used_after) << c.name;
    auto r = kv.begin(TxnMode::ReadOnly);
    for (const auto& [key, value] : c.writes) {
      const std::optional<std::string> expected =
          c.error ? (key == "aa" ? std::optional<std::string>(std::string(40, 'a'))
                     : key == "bb" ? std::optional<std::string>(std::string(40, 'b'))
                                   : std::nullopt)
                  : value;
      EXPECT_EQ(*r.get(key), expected) << c.name << " " << key;
    }
  }
}

TEST(MemoryKVTest, PendingDeletionHidesOnlyFromItsOwnTransaction) {
  auto kv = memory_store();
  commit_put(kv, "k", "v");
  auto t = kv.begin(TxnMode::ReadWrite);
  auto other = kv.begin(TxnMode::ReadOnly);
  ASSERT_TRUE(t.del("k"));
  EXPECT_EQ(*t.get("k"), std::nullopt);
  EXPECT_EQ(*other.get("k"), "v");
  ASSERT_TRUE(t.commit_self());
  EXPECT_EQ(*kv.begin(TxnMode::ReadOnly).get("k"), std::nullopt);
}

TEST(MemoryKVTest, VersionsStartAtZeroAndTheFirstCommitIsOne) {
  auto kv = memory_store();
  auto before = kv.begin(TxnMode::ReadWrite);
  EXPECT_EQ(before.memory()->start_version(), 0u);
  commit_put(kv, "k", "v");
  EXPECT_EQ((*kv.memory())->commit_version(), 1u);
  EXPECT_EQ(kv.begin(TxnMode::ReadOnly).memory()->start_version(), 1u);
}

TEST(MemoryKVTest, TwoPutsOfOneKeyLeaveOnePendingWrite) {
  auto kv = memory_store();
  commit_put(kv, "k", "z");
  auto t = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.put("k", "a"));
  ASSERT_TRUE(t.put("k", "b"));
  auto pending = t.journal_pending_writes();
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ(**pending, (std::vector<PendingWrite>{{"k", "z", "b"}}));
}

TEST(MemoryKVTest, PendingWritesKeepTheFirstBeforeImage) {
  auto kv = memory_store();
  auto t = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.put("n", "1"));
  ASSERT_TRUE(t.del("n"));
  EXPECT_EQ(**t.journal_pending_writes(), (std::vector<PendingWrite>{{"n", std::nullopt, std::nullopt}}));
  auto ro = kv.begin(TxnMode::ReadOnly);
  auto none = ro.journal_pending_writes();
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->empty());
}

// The before-image is what the transaction's snapshot held, whatever was
// committed since.
TEST(MemoryKVTest, PendingWritesKeepTheSnapshotsBeforeImage) {
  auto kv = memory_store();
  commit_put(kv, "k", "old");
  auto t = kv.begin(TxnMode::ReadWrite);
  commit_put(kv, "k", "new");
  commit_put(kv, "fresh", "x");
  ASSERT_TRUE(t.put("k", "mine"));
  ASSERT_TRUE(t.put("fresh", "y"));
  EXPECT_EQ(**t.journal_pending_writes(),
            (std::vector<PendingWrite>{{"fresh", std::nullopt, "y"}, {"k", "old", "mine"}}));
  // The replaced stored value was read: the commit meets the newer one.
  EXPECT_FALSE(t.commit_self());
  // So it is when the write follows a read of its key.
  auto u = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(u.get("k"));
  ASSERT_TRUE(u.get("absent"));
  commit_put(kv, "k", "newer");
  ASSERT_TRUE(u.put("k", "mine"));
  EXPECT_FALSE(u.commit_self());
}

// The walk of a write set larger than one hold of the data lock reads the
// snapshot's before-images, older versions among them, while other
// transactions commit over the same keys between its batches.
TEST(MemoryKVTest, TheWalkOfManyWritesMatchesTheListAcrossCommits) {
  auto kv = memory_store();
  constexpr int kKeys = 20000;
  {
    auto seed = kv.begin(TxnMode::ReadWrite);
    for (int i = 0; i < kKeys; i += 2) ASSERT_TRUE(seed.put(fmt_key(i), "s" + std::to_string(i)));
    ASSERT_TRUE(seed.commit_self());
  }
  auto t = kv.begin(TxnMode::ReadWrite);
  for (int i = 0; i < kKeys; i += 3) commit_put(kv, fmt_key(i), "newer");
  for (int i = 0; i < kKeys; ++i) {
    ASSERT_TRUE(i % 5 == 0 ? t.del(fmt_key(i)) : t.put(fmt_key(i), "t" + std::to_string(i)));
  }
  const std::vector<PendingWrite> listed = **t.journal_pending_writes();
  std::atomic<bool> done = false;
  std::thread writer([&] {
    for (int round = 0; !done.load(); ++round) {
      auto w = kv.begin(TxnMode::ReadWrite);
      for (int i = round % 7; i < kKeys; i += 97) (void)w.put(fmt_key(i), "w" + std::to_string(round));
      (void)w.del(fmt_key(round % kKeys));
      (void)w.commit_self();
    }
  });
  for (int pass = 0; pass < 3; ++pass) {
    std::size_t n = 0;
    auto r = t.visit_pending_writes([&](std::string_view key, std::optional<std::string_view> before,
                                        std::optional<std::string_view> after) -> Result<void> {
      EXPECT_LT(n, listed.size());
      if (n < listed.size()) {
        const PendingWrite& w = listed[n];
        EXPECT_EQ(key, w.key);
        EXPECT_EQ(before, w.before ? std::optional<std::string_view>(*w.before) : std::nullopt) << w.key;
        EXPECT_EQ(after, w.after ? std::optional<std::string_view>(*w.after) : std::nullopt) << w.key;
      }
      ++n;
      return {};
    });
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(n, listed.size());
  }
  done = true;
  writer.join();
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(kKeys));
  // Keys rewritten or first written since the start show what the snapshot held.
  EXPECT_EQ(listed[6].before, "s6");
  EXPECT_EQ(listed[3].before, std::nullopt);
  EXPECT_EQ(listed[4].before, "s4");
}

// A transaction sees the store as of its start, even after other commits.
TEST(MemoryKVTest, GetSeesTheStartVersionAfterConcurrentUpdates) {
  auto kv = memory_store();
  commit_put(kv, "k", "old");
  commit_put(kv, "gone", "here");
  auto t = kv.begin(TxnMode::ReadOnly);
  commit_put(kv, "k", "new");
  commit_delete(kv, "gone");
  commit_put(kv, "born", "later");
  EXPECT_EQ(*t.get("k"), "old");
  EXPECT_EQ(*t.get("gone"), "here");
  EXPECT_EQ(*t.get("born"), std::nullopt);
  EXPECT_EQ(*kv.begin(TxnMode::ReadOnly).get("k"), "new");
}

// A stale read still fails the commit of a writing transaction.
TEST(MemoryKVTest, ReadOfAnOlderVersionConflictsAtCommit) {
  auto kv = memory_store();
  commit_put(kv, "k", "old");
  auto t = kv.begin(TxnMode::ReadWrite);
  commit_put(kv, "k", "new");
  ASSERT_EQ(*t.get("k"), "old");
  ASSERT_TRUE(t.put("other", "x"));
  EXPECT_EQ(error_text(t.commit_self()), "transaction conflict");
}

TEST(MemoryKVTest, OldVersionsAreDroppedOnceNoSnapshotNeedsThem) {
  auto kv = memory_store();
  auto& store = *kv.memory();
  commit_put(kv, "k", "1");
  commit_put(kv, "k", "2");
  EXPECT_EQ(store->retained_versions(), 0u);
  {
    auto reader = kv.begin(TxnMode::ReadOnly);
    commit_put(kv, "k", "3");
    commit_delete(kv, "k");
    // "2" for the reader; "3" was replaced before any snapshot read it.
    EXPECT_EQ(store->retained_versions(), 1u);
    EXPECT_EQ(*reader.get("k"), "2");
  }
  commit_put(kv, "other", "x");  // the next commit collects what the reader kept
  EXPECT_EQ(store->retained_versions(), 0u);
  EXPECT_EQ(*kv.begin(TxnMode::ReadOnly).get("k"), std::nullopt);
}

TEST(MemoryKVTest, ConcurrentIncrementsNeverLoseAnUpdate) {
  auto kv = memory_store();
  commit_put(kv, "n", "0");
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int done = 0; done < kPerThread;) {
        auto t = kv.begin(TxnMode::ReadWrite);
        int n = std::stoi(**t.get("n"));
        ASSERT_TRUE(t.put("n", std::to_string(n + 1)));
        if (t.commit_self()) ++done;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(**kv.begin(TxnMode::ReadOnly).get("n"), std::to_string(kThreads * kPerThread));
}

// Reads through a cursor, ascending, descending, repeated and at random,
// with commits in between that add and remove keys under it.
TEST(MemoryKVTest, CursorReadsAgreeWithSearchesAcrossCommits) {
  auto kv = memory_store();
  auto& store = *kv.memory();
  for (int i = 0; i < 400; i += 2) commit_put(kv, fmt_key(i), "v" + std::to_string(i));
  const std::uint64_t old = store->commit_version();
  auto pin = store->pin_snapshot();
  std::mt19937 rng(11);
  MemoryKV::ReadCursor cursor;
  std::vector<int> reads;
  for (int i = 0; i < 420; ++i) reads.push_back(i);
  for (int i = 420; i-- > 0;) reads.push_back(i);
  for (int i = 0; i < 400; ++i) reads.push_back(static_cast<int>(rng() % 420));
  for (int i = 0; i < 100; ++i) reads.push_back(static_cast<int>(i / 4 * 9));
  for (std::size_t n = 0; n < reads.size(); ++n) {
    if (n % 37 == 0) {
      auto t = kv.begin(TxnMode::ReadWrite);
      ASSERT_TRUE(t.put(fmt_key(static_cast<int>(rng() % 420)), "new"));
      ASSERT_TRUE(t.del(fmt_key(static_cast<int>(rng() % 420))));
      ASSERT_TRUE(t.commit_self());
    }
    const std::string key = fmt_key(reads[n]);
    const std::uint64_t at = n % 2 == 0 ? old : store->commit_version();
    EXPECT_EQ(store->read_at(key, at, cursor), store->read_at(key, at)) << key << " at " << at;
  }
}

using Model = std::map<std::string, std::string>;
using HeldModels = std::vector<std::pair<SnapshotPinPtr, Model>>;

// Every pair a snapshot holds, read by the store's scan in batches.
std::vector<KVPair> scan_all_at(MemoryKV& store, std::uint64_t version) {
  std::vector<KVPair> all;
  std::optional<std::string> after;
  for (bool more = true; more;) {
    std::vector<KVPair> batch;
    more = store.scan_at(ScanBounds::from(""), after ? &*after : nullptr, version, 512, batch);
    if (!batch.empty()) after = batch.back().key;
    for (auto& p : batch) all.push_back(std::move(p));
  }
  return all;
}

std::size_t model_bytes(const Model& model) {
  std::size_t bytes = 0;
  for (const auto& [key, value] : model) bytes += key.size() + value.size();
  return bytes;
}

// Each held snapshot scans exactly the pairs of its model.
void expect_snapshots_read_their_models(MemoryKV& store, const HeldModels& held) {
  for (const auto& [pin, expected] : held) {
    const std::vector<KVPair> all = scan_all_at(store, pin->version());
    ASSERT_EQ(all.size(), expected.size()) << "at " << pin->version();
    auto e = expected.begin();
    for (const auto& p : all) {
      EXPECT_EQ(p.key, e->first);
      EXPECT_EQ(p.value, e->second) << p.key << " at " << pin->version();
      ++e;
    }
  }
}

// Commits of thousands of writes (new keys, replaced and deleted ones,
// deletions of keys never there, short keys and long) beside a model,
// with snapshots held open across them so that keys keep several versions.
TEST(MemoryKVTest, LargeCommitsMatchAModelAtEverySnapshot) {
  auto kv = memory_store();
  auto& store = *kv.memory();
  std::mt19937 rng(5);
  Model model;
  HeldModels held;
  for (int round = 0; round < 12; ++round) {
    auto t = kv.begin(TxnMode::ReadWrite);
    // Dense stretches and scattered keys, as a bulk statement and its
    // index entries write them.
    const int from = static_cast<int>(rng() % 3000);
    for (int i = 0; i < 2500; ++i) {
      const int k = i % 5 == 0 ? static_cast<int>(rng() % 6000) : from + i;
      // Of 9 to 32 bytes: the store keeps the short ones in place and the
      // long ones on the heap.
      const std::string key = fmt_key(k) + std::string(static_cast<std::size_t>(k % 24), '+');
      if (rng() % 4 == 0) {
        ASSERT_TRUE(t.del(key));
        model.erase(key);
      } else {
        std::string value = "r" + std::to_string(round) + "-" + std::to_string(i);
        // Some longer than an arena block, which the store keeps whole.
        if (i % 211 == 0) value += std::string(static_cast<std::size_t>(20000 + i), 'L');
        ASSERT_TRUE(t.put(key, value));
        model[key] = std::move(value);
      }
    }
    ASSERT_TRUE(t.commit_self());
    if (round % 3 == 0) held.emplace_back(store->pin_snapshot(), model);
    if (round % 4 == 3) held.erase(held.begin());
    EXPECT_EQ(used(kv), model_bytes(model)) << "round " << round;
  }
  held.emplace_back(store->pin_snapshot(), model);
  expect_snapshots_read_their_models(*store, held);
  held.clear();
  commit_put(kv, "~", "x");
  EXPECT_EQ(store->retained_versions(), 0u);
}

// Commits with no snapshot open overwrite a key's one version in place
// and erase what they delete; the commits between, with one open, keep
// what it reads. Every commit is whole in both kinds, the byte count
// follows, and the last snapshot released leaves one version a key. A
// transaction of another thread begins and reads a whole commit at a time
// meanwhile.
TEST(MemoryKVTest, CommitsWithAndWithoutSnapshotsMatchAModel) {
  auto kv = memory_store();
  auto& store = *kv.memory();
  constexpr int kKeys = 3000;
  std::mt19937 rng(11);
  Model model;
  {
    auto t = kv.begin(TxnMode::ReadWrite);
    for (int i = 0; i < kKeys; ++i) {
      ASSERT_TRUE(t.put(fmt_key(i), "0"));
      model[fmt_key(i)] = "0";
    }
    ASSERT_TRUE(t.commit_self());
  }
  // Each commit writes one round's tag to every key it keeps: a reader
  // sees a single tag, or no key at all where a round deleted it.
  std::atomic<bool> done = false;
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!done) {
      auto t = kv.begin(TxnMode::ReadOnly);
      auto pairs = (*t.scan_prefix("key"))->collect();
      std::set<std::string> tags;
      for (const KVPair& p : *pairs) tags.insert(p.value.substr(0, p.value.find('|')));
      if (tags.size() > 1) ++torn;
      // Between transactions, so that some commits find no snapshot open.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  HeldModels held;
  for (int round = 1; round <= 16; ++round) {
    auto t = kv.begin(TxnMode::ReadWrite);
    const std::string tag = std::to_string(round);
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = fmt_key(i);
      // Some rounds also delete the last keys, after every value they
      // write, with no snapshot held (rounds 1, 5, ...) and with one.
      const bool tail = (round % 4 == 1 || round % 4 == 2) && i >= kKeys - 300;
      if (rng() % 10 == 0 || tail) {
        ASSERT_TRUE(t.del(key));
        model.erase(key);
      } else {
        // Some longer than an arena block, which the store keeps whole.
        std::string value =
            tag + "|" + (i % 401 == 0 ? std::string(static_cast<std::size_t>(20000 + i), 'L') : std::to_string(i));
        ASSERT_TRUE(t.put(key, value));
        model[key] = std::move(value);
      }
    }
    ASSERT_TRUE(t.commit_self());
    EXPECT_EQ(used(kv), model_bytes(model)) << "round " << round;
    // Open across every other commit.
    if (round % 2 == 1) {
      held.emplace_back(store->pin_snapshot(), model);
    } else {
      expect_snapshots_read_their_models(*store, held);
      held.clear();
    }
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  held.emplace_back(store->pin_snapshot(), model);
  expect_snapshots_read_their_models(*store, held);
  held.clear();
  commit_put(kv, "~", "x");
  EXPECT_EQ(store->retained_versions(), 0u);
}

// A commit that deletes many keys after its last value, with no snapshot
// open, takes them out as it applies them: the keys it names and only
// those go, absent ones among them, and the store's count and its value
// arena lose exactly their bytes. The deletions fall at the store's ends,
// in runs, scattered, or take every key.
TEST(MemoryKVTest, ManyDeletionsAfterTheLastValueTakeOutExactlyTheirKeys) {
  constexpr int kKeys = 20000;
  struct Case {
    const char* name;
    std::function<bool(int)> deleted;
  };
  const std::vector<Case> cases = {
      {"every tenth", [](int i) { return i % 10 == 7; }},
      {"every key", [](int) { return true; }},
      {"the first and last runs", [](int i) { return i < 1500 || i >= kKeys - 1500; }},
      {"runs in between", [](int i) { return i / 100 % 7 == 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kv = memory_store();
    auto& store = *kv.memory();
    Model model;
    {
      auto t = kv.begin(TxnMode::ReadWrite);
      // Every fifth key of the store's range is absent; some values are
      // longer than an arena block, which the store keeps whole. The rest
      // fill more than the dead bytes the arena keeps uncopied.
      for (int i = 0; i < kKeys; ++i) {
        if (i % 5 == 1) continue;
        std::string value = i % 997 == 0 ? std::string(static_cast<std::size_t>(17000 + i), 'L')
                                         : "v" + std::to_string(i) + std::string(100, '.');
        ASSERT_TRUE(t.put(fmt_key(i), value));
        model[fmt_key(i)] = std::move(value);
      }
      ASSERT_TRUE(t.commit_self());
    }
    auto t = kv.begin(TxnMode::ReadWrite);
    // Values first, under keys that sort before the deletions.
    ASSERT_TRUE(t.put("a-first", "new"));
    ASSERT_TRUE(t.put("a-second", std::string(20000, 'S')));
    model["a-first"] = "new";
    model["a-second"] = std::string(20000, 'S');
    // Keys past the store's last one too.
    for (int i = 0; i < kKeys + 50; ++i) {
      if (!c.deleted(i)) continue;
      ASSERT_TRUE(t.del(fmt_key(i)));
      model.erase(fmt_key(i));
    }
    ASSERT_TRUE(t.commit_self());
    EXPECT_EQ(used(kv), model_bytes(model));
    std::vector<KVPair> expected;
    for (const auto& [key, value] : model) expected.push_back({key, value});
    EXPECT_EQ(scan_all_at(*store, std::numeric_limits<std::uint64_t>::max()), expected);
    // The store goes on: a later commit rewrites a key, and the last one
    // deletes every key left, after which the arena holds next to nothing:
    // it is copied once its dead bytes pass a quarter of the live ones, and
    // the copy checks its count of them.
    commit_put(kv, fmt_key(0), "again");
    model[fmt_key(0)] = "again";
    EXPECT_EQ(used(kv), model_bytes(model));
    EXPECT_EQ(store->retained_versions(), 0u);
    auto last = kv.begin(TxnMode::ReadWrite);
    for (const auto& [key, value] : model) ASSERT_TRUE(last.del(key));
    ASSERT_TRUE(last.commit_self());
    EXPECT_EQ(used(kv), 0u);
    EXPECT_EQ(scan_all_at(*store, std::numeric_limits<std::uint64_t>::max()), std::vector<KVPair>{});
    EXPECT_LT(store->value_arena_bytes(), 4096u);
  }
}

// A commit of new keys prunes the old versions of the few keys it
// rewrites wherever they fall among them: first, in between or last.
TEST(MemoryKVTest, RewrittenKeysAmongNewOnesArePrunedWhereverTheyFall) {
  for (const int rewritten : {0, 500, 999}) {
    SCOPED_TRACE(rewritten);
    auto kv = memory_store();
    auto& store = *kv.memory();
    commit_put(kv, fmt_key(rewritten), "old");
    auto t = kv.begin(TxnMode::ReadWrite);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(t.put(fmt_key(i), "new"));
    {
      auto reader = kv.begin(TxnMode::ReadOnly);
      ASSERT_TRUE(t.commit_self());
      // A snapshot from before still reads the old value...
      EXPECT_EQ(*reader.get(fmt_key(rewritten)), std::optional<std::string>("old"));
      EXPECT_EQ(store->retained_versions(), 1u);
    }
    // ...and once it is gone the next commit drops it.
    commit_put(kv, "~", "x");
    EXPECT_EQ(store->retained_versions(), 0u);
    auto again = kv.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(again.del(fmt_key(rewritten)));
    for (int i = 1000; i < 1100; ++i) ASSERT_TRUE(again.put(fmt_key(i), "more"));
    ASSERT_TRUE(again.commit_self());
    EXPECT_EQ(store->retained_versions(), 0u);
    EXPECT_EQ(*kv.begin(TxnMode::ReadOnly).get(fmt_key(rewritten)), std::nullopt);
  }
}

// A value longer than an arena block is freed as soon as no snapshot can
// read it, not at the next copy of the arena.
// Its bytes are random, so that the store keeps them as they are.
TEST(MemoryKVTest, ALongValueIsFreedOnceNoSnapshotReadsIt) {
  constexpr std::size_t kLong = 1 << 20;
  auto kv = memory_store();
  auto& store = *kv.memory();
  const std::string first = random_bytes(kLong, 1);
  commit_put(kv, "k", first);
  EXPECT_GE(store->value_arena_bytes(), kLong);
  auto reader = kv.begin(TxnMode::ReadOnly);
  commit_put(kv, "k", random_bytes(kLong, 2));
  EXPECT_GE(store->value_arena_bytes(), 2 * kLong);
  EXPECT_EQ(*reader.get("k"), std::optional<std::string>(first));
  ASSERT_TRUE(reader.commit_self());
  commit_put(kv, "other", "x");
  EXPECT_LT(store->value_arena_bytes(), kLong + kLong / 2);
  commit_delete(kv, "k");
  EXPECT_LT(store->value_arena_bytes(), kLong / 2);
  EXPECT_EQ(used(kv), std::string("other").size() + 1);
}

// A value of a megabyte or more that compresses is held packed: every read
// of it (a get, a scan, a first pair of a range, a before-image) gives its
// bytes back whole, a read as held hands it over packed, an older version stays readable at its snapshot, the
// store counts the bytes it stands for, and it is freed once no snapshot
// reads it.
// A long value its writer asks to keep unpacked is held as it stands, in
// the buffer the commit took, and handed over as a packed value of its
// bytes: read whole or a stretch at a time, it gives them back, and the
// store counts them alone. The hint of a transaction rolled back is gone.
TEST(MemoryKVTest, ALongValueKeptUnpackedIsHeldAsItStands) {
  constexpr std::size_t kLong = 3 * (1 << 20) + 5;
  auto kv = memory_store();
  auto& store = *kv.memory();
  const std::string bytes = repetitive_bytes(kLong, 'u');
  {
    auto t = kv.begin(TxnMode::ReadWrite);
    t.keep_unpacked("u");
    ASSERT_TRUE(t.put("u", bytes));
    ASSERT_TRUE(t.rollback_self());
  }
  auto t = kv.begin(TxnMode::ReadWrite);
  t.keep_unpacked("k");
  ASSERT_TRUE(t.put("k", bytes));
  ASSERT_TRUE(t.put("u", bytes));
  ASSERT_TRUE(t.commit_self());
  // Held once, the arena's copy given over; the other one packed small.
  EXPECT_LT(store->value_arena_bytes(), kLong + kLong / 2);
  EXPECT_EQ(used(kv), 1 + kLong + 1 + kLong);
  auto reader = kv.begin(TxnMode::ReadOnly);
  EXPECT_TRUE(*reader.get("k") == bytes);
  const auto held = *reader.get_held("k");
  ASSERT_TRUE(held && held->packed());
  EXPECT_GE(held->packed()->packed_size(), kLong);
  EXPECT_TRUE(*held->whole() == bytes);
  const PackedValue::StretchReader stretches(held->packed());
  EXPECT_TRUE(stretches.read(kLong - 1000, 1000) == bytes.substr(kLong - 1000));
  // The one put without the hint is packed as ever.
  EXPECT_LT((*reader.get_held("u"))->packed()->packed_size(), kLong / 2);
}

TEST(MemoryKVTest, ALongValueIsHeldPackedAndReadBackWhole) {
  constexpr std::size_t kLong = 3 * (1 << 20) + 5;
  auto kv = memory_store();
  auto& store = *kv.memory();
  const std::string first = repetitive_bytes(kLong, 'a');
  const std::string second = repetitive_bytes(kLong, 'b');
  commit_put(kv, "k", first);
  commit_put(kv, "l", "short");
  EXPECT_LT(store->value_arena_bytes(), kLong / 2);
  EXPECT_EQ(used(kv), 1 + kLong + 1 + 5);
  auto reader = kv.begin(TxnMode::ReadOnly);
  commit_put(kv, "k", second);
  EXPECT_EQ(used(kv), 1 + kLong + 1 + 5);

  const auto read_all = [](auto& t, const std::string& want) {
    EXPECT_TRUE(*t.get("k") == want);
    const auto held = *t.get_held("k");
    ASSERT_TRUE(held);
    ASSERT_NE(held->packed(), nullptr);
    EXPECT_TRUE(*held->whole() == want);
    EXPECT_EQ((*t.get_held("l"))->packed(), nullptr);
    const std::vector<KVPair> pairs = *(*t.scan_prefix(""))->collect();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].key, "k");
    EXPECT_TRUE(pairs[0].value == want);
    EXPECT_EQ(pairs[1].value, "short");
    bool seen = false;
    ASSERT_TRUE(t.read_first("k", "z", [&](const KVView& pair, bool more) {
      seen = true;
      EXPECT_TRUE(pair.value == want);
      EXPECT_TRUE(more);
    }));
    EXPECT_TRUE(seen);
  };
  read_all(reader, first);
  auto now = kv.begin(TxnMode::ReadWrite);
  read_all(now, second);
  ASSERT_TRUE(now.put("k", "replaced"));
  EXPECT_EQ(*(*now.get_held("k"))->whole(), "replaced");
  const std::vector<PendingWrite> pending = **now.journal_pending_writes();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].before == second);
  ASSERT_TRUE(now.rollback_self());

  ASSERT_TRUE(reader.commit_self());
  commit_put(kv, "other", "x");
  EXPECT_LT(store->value_arena_bytes(), kLong / 4);
  commit_delete(kv, "k");
  EXPECT_LT(store->value_arena_bytes(), std::size_t{1} << 16);
  EXPECT_EQ(used(kv), 1 + 5 + 5 + 1);
}

// What a transaction's scans read conflicts when another commit changes
// it: each scan's keys from its first to the last it reached, overlapping
// scans among them; keys past where a scan stopped, keys created since
// the snapshot and keys deleted since do not.
TEST(MemoryKVTest, ScannedStretchesConflictOnlyOnKeysTheyRead) {
  struct Case {
    std::string change;  // the key another transaction writes
    bool deletes;
    bool conflicts;
  };
  const Case cases[] = {
      {fmt_key(5), false, true},        {fmt_key(7), false, true},   {fmt_key(9), false, true},
      {fmt_key(10), false, true},       {fmt_key(11), false, true},  {fmt_key(12), false, false},
      {fmt_key(4), false, false},       {fmt_key(6), true, false},   {fmt_key(7) + "a", false, false},
  };
  for (const Case& c : cases) {
    auto kv = memory_store();
    for (int i = 0; i < 20; ++i) commit_put(kv, fmt_key(i), "0");
    auto t = kv.begin(TxnMode::ReadWrite);
    {
      auto whole = *t.scan_range(fmt_key(5), fmt_key(10));
      ASSERT_EQ((*whole->collect()).size(), 5u);
      // Stopped after four keys: 8 to 11 read, 12 not reached.
      auto part = *t.scan_range(fmt_key(8), fmt_key(20));
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(*part->next());
      auto again = *t.scan_range(fmt_key(9), fmt_key(12));
      ASSERT_EQ((*again->collect()).size(), 3u);
    }
    ASSERT_TRUE(t.put("w", "1"));
    auto other = kv.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(c.deletes ? other.del(c.change) : other.put(c.change, "changed"));
    ASSERT_TRUE(other.commit_self());
    EXPECT_EQ(error_text(t.commit_self()), c.conflicts ? "transaction conflict" : "<ok>") << c.change;
  }
}

// The same with the scans still open when the transaction commits, reads
// of single keys between their steps, and a scan stepped on after the
// commit: the stretches reach where each scan stands at the commit.
TEST(MemoryKVTest, StretchesOfScansOpenAtTheCommitReachWhereTheyStand) {
  struct Case {
    int change;  // the key another transaction rewrites
    bool conflicts;
  };
  // Read: 5 to 8 by the first scan (9 alone between its steps), 30 to 33
  // by the second and 40 by a third, which reads one key.
  const Case cases[] = {{4, false},  {5, true},   {8, true},   {9, true},   {10, false}, {29, false},
                        {30, true},  {33, true},  {34, false}, {40, true},  {41, false}};
  for (const Case& c : cases) {
    auto kv = memory_store();
    for (int i = 0; i < 50; ++i) commit_put(kv, fmt_key(i), "0");
    auto t = kv.begin(TxnMode::ReadWrite);
    auto first = *t.scan_range(fmt_key(5), fmt_key(20));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(*first->next_view());
    ASSERT_TRUE(*t.get(fmt_key(9)));
    auto second = *t.scan_prefix("key00003");
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(*second->next_view());
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(*first->next_view());
    auto late = *t.scan_range(fmt_key(40), fmt_key(50));
    ASSERT_EQ((*late->next_view())->key, fmt_key(40));
    ASSERT_TRUE(t.put("w", "1"));
    auto other = kv.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(other.put(fmt_key(c.change), "changed"));
    ASSERT_TRUE(other.commit_self());
    EXPECT_EQ(error_text(t.commit_self()), c.conflicts ? "transaction conflict" : "<ok>") << c.change;
    // Read on past the commit: the rest of the snapshot, nothing recorded.
    std::vector<std::string> rest;
    while (auto next = *first->next_view()) rest.emplace_back(next->key);
    EXPECT_EQ(rest.size(), 11u);
    EXPECT_EQ(rest.front(), fmt_key(9));
  }
}

// A transaction that read a stretch, single keys and wrote some meets
// whatever commits between its start and its commit, through either kind
// of transaction: a commit of nothing, or one that fails, leaves its
// commit free; any commit at all makes it check every key by the rules.
TEST(MemoryKVTest, CommitsSinceTheStartDecideEveryCheck) {
  struct Case {
    const char* name;
    std::function<void(AnyKV&)> meanwhile;
    bool conflicts;
  };
  const auto put = [](std::string key) { return [key](AnyKV& kv) { commit_put(kv, key, "changed"); }; };
  const auto del = [](std::string key) { return [key](AnyKV& kv) { commit_delete(kv, key); }; };
  const Case cases[] = {
      {"nothing", [](AnyKV&) {}, false},
      {"a commit of no writes",
       [](AnyKV& kv) {
         auto other = kv.begin(TxnMode::ReadWrite);
         ASSERT_TRUE(*other.get(fmt_key(7)));
         ASSERT_TRUE(other.commit_self());
       },
       false},
      {"a commit refused by the limit",
       [](AnyKV& kv) {
         (*kv.memory())->set_memory_limit(0);
         auto other = kv.begin(TxnMode::ReadWrite);
         ASSERT_TRUE(other.put(fmt_key(7), std::string(200, 'x')));
         ASSERT_TRUE(error_text(other.commit_self()).starts_with("memory limit exceeded"));
         (*kv.memory())->set_memory_limit(std::nullopt);
       },
       false},
      {"a key elsewhere", put("elsewhere"), false},
      {"a key created inside the stretch", put(fmt_key(7) + "a"), false},
      {"a key of the stretch changed", put(fmt_key(7)), true},
      {"the stretch's last key changed", put(fmt_key(14)), true},
      {"a key of the stretch deleted", del(fmt_key(7)), false},
      {"a key read alone changed", put(fmt_key(20)), true},
      {"a key read alone deleted", del(fmt_key(20)), false},
      {"a written key changed", put(fmt_key(25)), true},
      {"a written key deleted", del(fmt_key(25)), true},
      {"a key written blind created", put(fmt_key(40)), true},
  };
  for (const bool owned : {false, true}) {
    for (const Case& c : cases) {
      auto kv = memory_store();
      for (int i = 0; i < 30; ++i) commit_put(kv, fmt_key(i), std::string(100, 'v'));
      std::string outcome;
      if (owned) {
        auto t = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
        auto scan = *t->scan_range(fmt_key(5), fmt_key(15));
        for (int i = 5; i < 15; ++i) ASSERT_TRUE(*scan->next_entry());
        ASSERT_TRUE(scan->close());
        ASSERT_TRUE(*t->get(fmt_key(20)));
        ASSERT_TRUE(t->put(fmt_key(25), "t"));
        ASSERT_TRUE(t->put(fmt_key(40), "t"));
        c.meanwhile(kv);
        outcome = error_text(t->commit());
      } else {
        auto t = kv.begin(TxnMode::ReadWrite);
        ASSERT_EQ((*(*t.scan_range(fmt_key(5), fmt_key(15)))->collect()).size(), 10u);
        ASSERT_TRUE(*t.get(fmt_key(20)));
        ASSERT_TRUE(t.put(fmt_key(25), "t"));
        ASSERT_TRUE(t.put(fmt_key(40), "t"));
        c.meanwhile(kv);
        outcome = error_text(t.commit_self());
      }
      EXPECT_EQ(outcome, c.conflicts ? "transaction conflict" : "<ok>") << c.name << (owned ? ", owned" : "");
      // A failed commit applied nothing, a good one all of its writes.
      auto r = kv.begin(TxnMode::ReadOnly);
      EXPECT_EQ(*r.get(fmt_key(40)) == std::optional<std::string>("t"), !c.conflicts) << c.name;
    }
  }
}

TEST(MemoryKVTest, WritesOfOneTransactionConflictWhateverItRead) {
  auto kv = memory_store();
  for (int i = 0; i < 50; ++i) commit_put(kv, fmt_key(i), "0");
  auto t = kv.begin(TxnMode::ReadWrite);
  // Written without a read, in order, after a scan that read other keys.
  auto scan = *t.scan_prefix(fmt_key(4));
  ASSERT_TRUE(scan->collect());
  for (int i = 10; i < 30; ++i) ASSERT_TRUE(t.put(fmt_key(i), "t"));
  commit_put(kv, fmt_key(29), "other");
  EXPECT_EQ(error_text(t.commit_self()), "transaction conflict");
  EXPECT_EQ(**kv.begin(TxnMode::ReadOnly).get(fmt_key(10)), "0");
}

// A run lands as its puts and deletes one by one would, a later write of a
// key winning, on either store; a scan open across it sees the writes
// ahead of its position, and a read-only transaction refuses it whole.
TEST(MemoryKVTest, WriteRunActsAsItsWritesInOrder) {
  const auto dir = scratch_dir("write_run");
  std::vector<AnyKV> stores = memory_and_disk_stores(dir);
  for (AnyKV& kv : stores) {
    commit_put(kv, "a", "1");
    commit_put(kv, "c", "3");
    auto t = kv.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(t.put("b", "pending"));
    auto scan = t.scan_prefix("");
    ASSERT_TRUE(scan);
    EXPECT_EQ((*scan)->next().value()->key, "a");
    std::vector<KVWrite> run{{"b", std::nullopt}, {"c", "30"}, {"d", "4"}, {"d", "40"}, {"e", "5"}};
    ASSERT_TRUE(t.write_run(run));
    EXPECT_EQ(keys_of((*scan)->collect().value()), (std::vector<std::string>{"c", "d", "e"}));
    ASSERT_TRUE(t.commit_self());
    auto read = kv.begin(TxnMode::ReadOnly);
    EXPECT_EQ((*read.scan_prefix(""))->collect().value(),
              (std::vector<KVPair>{{"a", "1"}, {"c", "30"}, {"d", "40"}, {"e", "5"}}));
    std::vector<KVWrite> refused{{"f", "6"}};
    EXPECT_EQ(error_text(read.write_run(refused)), "transaction is read-only");
    EXPECT_EQ(*read.get("f"), std::nullopt);
  }
  std::filesystem::remove_all(dir);
}


// The first pair of a range read alone is the first a scan of the range
// gives, over pending puts and deletions and past keys committed after the
// snapshot, on either store; "more" is false only when the scan gives no
// second pair.
TEST(MemoryKVTest, ReadFirstGivesTheFirstPairOfAScan) {
  const auto dir = scratch_dir("read_first");
  std::vector<AnyKV> stores = memory_and_disk_stores(dir);
  const std::pair<std::string, std::string> ranges[] = {
      {"", "z"}, {"a", "b"},  {"b", "c"},   {"b", "bz"}, {"c", "d"},   {"c", "cb"}, {"d", "e"},
      {"d", "z"}, {"e", "z"}, {"ba", "bb"}, {"f", "g"},  {"g", "z"},   {"b", "b"},  {"dd", "e"},
  };
  for (AnyKV& kv : stores) {
    for (const char* key : {"a", "b", "c", "ca", "d", "f"}) commit_put(kv, key, std::string("committed ") + key);
    auto t = kv.begin(TxnMode::ReadWrite);
    commit_put(kv, "e", "after the snapshot");
    commit_put(kv, "cb", "after the snapshot");
    ASSERT_TRUE(t.put("b", "pending b"));
    ASSERT_TRUE(t.put("bb", "pending bb"));
    ASSERT_TRUE(t.del("c"));
    ASSERT_TRUE(t.del("ca"));
    ASSERT_TRUE(t.del("f"));
    ASSERT_TRUE(t.put("dd", "pending dd"));
    ASSERT_TRUE(t.del("g"));
    for (const auto& [start, end] : ranges) {
      auto scan = *t.scan_range(start, end);
      const std::optional<KVPair> first = *scan->next();
      const bool second = (*scan->next()).has_value();
      std::optional<KVPair> read;
      bool more = false;
      const auto found = t.read_first(start, end, [&](const KVView& pair, bool after) {
        read = KVPair{std::string(pair.key), std::string(pair.value)};
        more = after;
      });
      ASSERT_TRUE(found) << start;
      EXPECT_EQ(*found, first.has_value()) << start << " " << end;
      EXPECT_EQ(read, first) << start << " " << end;
      if (second) {
        EXPECT_TRUE(more) << start << " " << end;
      }
    }
    ASSERT_TRUE(t.rollback_self());
    EXPECT_EQ(error_text(t.read_first("", "z", [](const KVView&, bool) {})), "transaction is closed");
  }
  std::filesystem::remove_all(dir);
}

// A first pair read alone conflicts as a scan stopped after it: on the key
// it gives, past the one the transaction deletes, and not on keys after
// it, before it or created since the snapshot; the disk store's scan reads
// the next key too, to tell whether more follow. A range that held no key
// reads none, on either store.
TEST(MemoryKVTest, ReadFirstConflictsOnTheKeysItRead) {
  struct Case {
    std::string change;  // the key another transaction writes
    bool in_memory;  // whether the commit conflicts there
    bool on_disk;
  };
  const Case cases[] = {
      {fmt_key(4), true, true},          {fmt_key(5), false, true}, {fmt_key(2), false, false},
      {fmt_key(3) + "a", false, false},  {fmt_key(8), false, false}, {fmt_key(6), false, false},
      {fmt_key(6) + "a", false, false},
  };
  const auto dir = scratch_dir("read_first_conflicts");
  for (const Case& c : cases) {
    std::vector<AnyKV> stores = memory_and_disk_stores(dir);
    for (std::size_t store = 0; store < stores.size(); ++store) {
      AnyKV& kv = stores[store];
      for (int i = 0; i < 10; ++i) commit_put(kv, fmt_key(i), "0");
      auto t = kv.begin(TxnMode::ReadWrite);
      ASSERT_TRUE(t.del(fmt_key(3)));
      std::string key;
      ASSERT_TRUE(t.read_first(fmt_key(3), fmt_key(9), [&](const KVView& pair, bool) { key = pair.key; }));
      ASSERT_EQ(key, fmt_key(4));
      EXPECT_FALSE(*t.read_first(fmt_key(6) + "a", fmt_key(7), [&](const KVView&, bool) {}));
      auto other = kv.begin(TxnMode::ReadWrite);
      ASSERT_TRUE(other.put(c.change, "changed"));
      ASSERT_TRUE(other.commit_self());
      const bool conflicts = store == 0 ? c.in_memory : c.on_disk;
      EXPECT_EQ(error_text(t.commit_self()), conflicts ? "transaction conflict" : "<ok>") << c.change << " " << store;
    }
    std::filesystem::remove_all(dir);
  }
}

// A transaction held open while every row is rewritten, three times, in
// statements of many thousands of writes, reads each old value back by
// key and by scan; the rewrites free enough bytes for the store to move
// its values, the held ones among them. Once it ends, the store holds
// one version a key and the newest values.
TEST(MemoryKVTest, ALongSnapshotReadsOldValuesAcrossRewritesOfEveryRow) {
  constexpr int kRows = 60000;
  auto kv = memory_store();
  auto& store = *kv.memory();
  auto row = [](int round, int i) {
    return "round " + std::to_string(round) + " row " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 31), '.');
  };
  auto rewrite = [&](int round) {
    auto t = kv.begin(TxnMode::ReadWrite);
    for (int i = 0; i < kRows; ++i) ASSERT_TRUE(t.put(fmt_key(i), row(round, i)));
    ASSERT_TRUE(t.commit_self());
  };
  rewrite(0);
  auto reader = kv.begin(TxnMode::ReadOnly);
  const std::uint64_t old = store->commit_version();
  for (int round = 1; round <= 3; ++round) rewrite(round);
  EXPECT_EQ(store->retained_versions(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; i += 97) ASSERT_EQ(*reader.get(fmt_key(i)), row(0, i)) << i;
  const std::vector<KVPair> seen = scan_all_at(*store, old);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)].value, row(0, i)) << i;
  ASSERT_TRUE(reader.commit_self());
  rewrite(4);
  EXPECT_EQ(store->retained_versions(), 0u);
  // The values of the four rounds gone are no longer held.
  EXPECT_LE(store->value_arena_bytes(), used(kv));
  const std::vector<KVPair> now = scan_all_at(*store, store->commit_version());
  ASSERT_EQ(now.size(), static_cast<std::size_t>(kRows));
  for (int i = 0; i < kRows; ++i) ASSERT_EQ(now[static_cast<std::size_t>(i)].value, row(4, i)) << i;
}

// A statement that rewrites a tenth of the keys, then deletes another
// tenth, with a snapshot held across both: the snapshot keeps reading the
// old values, and once it is let go the keys are back to one version each
// and read as a model says, by point reads and by scans.
TEST(MemoryKVTest, ASnapshotAcrossARewriteAndADeletionOfATenthReadsTheOldRows) {
  constexpr int kRows = 20000;
  auto kv = memory_store();
  auto& store = *kv.memory();
  std::map<std::string, std::string> model;
  {
    auto t = kv.begin(TxnMode::ReadWrite);
    for (int i = 0; i < kRows; ++i) {
      model[fmt_key(i)] = "row " + std::to_string(i);
      ASSERT_TRUE(t.put(fmt_key(i), model[fmt_key(i)]));
    }
    ASSERT_TRUE(t.commit_self());
  }
  const std::map<std::string, std::string> old_model = model;
  auto reader = kv.begin(TxnMode::ReadOnly);
  const std::uint64_t old = store->commit_version();
  {
    auto t = kv.begin(TxnMode::ReadWrite);
    for (int i = 3; i < kRows; i += 10) {
      model[fmt_key(i)] = "new " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), '+');
      ASSERT_TRUE(t.put(fmt_key(i), model[fmt_key(i)]));
    }
    ASSERT_TRUE(t.commit_self());
  }
  {
    auto t = kv.begin(TxnMode::ReadWrite);
    for (int i = 7; i < kRows; i += 10) {
      model.erase(fmt_key(i));
      ASSERT_TRUE(t.del(fmt_key(i)));
    }
    ASSERT_TRUE(t.commit_self());
  }
  EXPECT_EQ(store->retained_versions(), static_cast<std::size_t>(kRows / 5));
  for (int i = 0; i < kRows; i += 3) ASSERT_EQ(*reader.get(fmt_key(i)), old_model.at(fmt_key(i))) << i;
  const std::vector<KVPair> seen = scan_all_at(*store, old);
  ASSERT_EQ(seen.size(), old_model.size());
  auto expected_old = old_model.begin();
  for (const KVPair& pair : seen) {
    ASSERT_EQ(pair.key, expected_old->first);
    ASSERT_EQ(pair.value, (expected_old++)->second);
  }
  ASSERT_TRUE(reader.commit_self());
  commit_put(kv, "zz", "last");  // collects what the reader kept
  model["zz"] = "last";
  EXPECT_EQ(store->retained_versions(), 0u);
  std::size_t bytes = 0;
  for (const auto& [key, value] : model) bytes += key.size() + value.size();
  EXPECT_EQ(used(kv), bytes);
  const std::vector<KVPair> now = scan_all_at(*store, store->commit_version());
  ASSERT_EQ(now.size(), model.size());
  auto expected = model.begin();
  for (const KVPair& pair : now) {
    ASSERT_EQ(pair.key, expected->first);
    ASSERT_EQ(pair.value, (expected++)->second);
  }
  auto r = kv.begin(TxnMode::ReadOnly);
  for (int i = 0; i < kRows; i += 5) {
    const auto it = model.find(fmt_key(i));
    ASSERT_EQ(*r.get(fmt_key(i)), it == model.end() ? std::nullopt : std::optional<std::string>(it->second)) << i;
  }
}

// Rounds that replace, delete and empty values of a few hundred kilobytes
// at a time beside a model, with snapshots held across some of them: an
// empty value stays a value, a deletion stays absent, and the byte count
// stays that of the newest values whenever the store moves its bytes.
TEST(MemoryKVTest, RewrittenValuesMatchAModelAtEverySnapshot) {
  auto kv = memory_store();
  auto& store = *kv.memory();
  std::mt19937 rng(9);
  Model model;
  HeldModels held;
  for (int round = 0; round < 30; ++round) {
    auto t = kv.begin(TxnMode::ReadWrite);
    for (int i = 0; i < 800; ++i) {
      const std::string key = fmt_key(static_cast<int>(rng() % 1000));
      const unsigned kind = rng() % 6;
      if (kind == 0) {
        ASSERT_TRUE(t.del(key));
        model.erase(key);
      } else {
        std::string value = kind == 1 ? std::string() : std::string(rng() % 1500, static_cast<char>('a' + round % 26));
        ASSERT_TRUE(t.put(key, value));
        model[key] = std::move(value);
      }
    }
    ASSERT_TRUE(t.commit_self());
    if (round % 7 == 0) held.emplace_back(store->pin_snapshot(), model);
    if (round % 7 == 5 && held.size() > 1) held.erase(held.begin());
    EXPECT_EQ(used(kv), model_bytes(model)) << "round " << round;
  }
  held.emplace_back(store->pin_snapshot(), model);
  expect_snapshots_read_their_models(*store, held);
  for (const auto& [pin, expected] : held) {
    for (const auto& [key, value] : expected) ASSERT_EQ(store->read_at(key, pin->version()), value) << key;
  }
}

}  // namespace
}  // namespace quivel_core
