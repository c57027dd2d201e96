#include "core/lsm/lsm_kv.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/kv/any.h"
#include "core/lsm/checkpoint.h"
#include "core/lsm/wal.h"
#include "lsm_test_util.h"
#include "temp_dir.h"

namespace quivel_core {
namespace {

namespace fs = std::filesystem;


TEST(LsmPaths, ContainerAndLockPaths) {
  struct Case {
    const char* dir;
    ContainerMode mode;
    std::optional<std::string> container;
    std::string lock;
  };
  const Case cases[] = {
      {"x/db.quivel.d", ContainerMode::automatic(), "x/db.quivel", "x/db.quivel.lock"},
      {"x/db.quivel.d", ContainerMode::off(), std::nullopt, "x/db.quivel.lock"},
      {"x/db.d", ContainerMode::automatic(), std::nullopt, "x/db.d/.quivel.lock"},
      {"x/.d", ContainerMode::automatic(), std::nullopt, "x/.d/.quivel.lock"},
      {"x/db", ContainerMode::automatic(), std::nullopt, "x/db/.quivel.lock"},
      {"x/w", ContainerMode::explicit_path("y/data.bin"), "y/data.bin", "y/data.bin.lock"},
  };
  for (const auto& c : cases) {
    auto got = container_path_for(c.dir, c.mode);
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, c.container) << c.dir;
    EXPECT_EQ(lock_path_for(c.dir, c.mode).string(), c.lock) << c.dir;
  }
}

TEST(LsmKVTest, NewStoreLayout) {
  TempDir dir;
  auto kv = open_store(dir.path() / "db");
  ASSERT_TRUE(kv);
  EXPECT_TRUE(fs::exists(dir.path() / "db" / "lsm.wal"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "db" / "sst"));
  EXPECT_FALSE(fs::exists(dir.path() / "db" / "checkpoint.meta"));
  EXPECT_TRUE(fs::exists(dir.path() / "db" / ".quivel.lock"));
  EXPECT_EQ(kv->next_sequence(), 1u);
  EXPECT_EQ(kv->next_sstable_id(), 1u);
  auto stats = kv->runtime_stats();
  EXPECT_EQ(stats.sstables_per_level, std::vector<std::uint64_t>(7, 0));
  EXPECT_EQ(stats.buffer_pool_hit_rate, 1.0);
}

TEST(LsmKVTest, CommitCloseReopen) {
  TempDir dir;
  {
    auto kv = open_store(dir.path());
    put_commit(*kv, "a", "1");
    put_commit(*kv, "b", "2");
    auto t = kv->begin(TxnMode::ReadWrite);
    ASSERT_TRUE(t.del("a"));
    ASSERT_TRUE(t.put("c", "3"));
    ASSERT_TRUE(t.commit_self());
  }
  auto kv = open_store(dir.path());
  EXPECT_EQ(read(*kv, "a"), std::nullopt);
  EXPECT_EQ(read(*kv, "b"), "2");
  EXPECT_EQ(read(*kv, "c"), "3");
  EXPECT_GT(kv->next_sequence(), 3u);
}

TEST(LsmKVTest, SecondOpenIsRefusedWithTheOwner) {
  TempDir dir;
  auto first = open_store(dir.path());
  auto second = LsmKV::open_with_config(dir.path(), small_config());
  ASSERT_FALSE(second);
  ASSERT_TRUE(second.error().is<Error::DirectoryLocked>());
  EXPECT_NE(second.error().message().find("pid=" + std::to_string(::getpid())), std::string::npos)
      << second.error().message();
  first.reset();
  EXPECT_TRUE(LsmKV::open_with_config(dir.path(), small_config()));
}

TEST(LsmKVTest, ConflictRules) {
  TempDir dir;
  auto kv = open_store(dir.path());
  put_commit(*kv, "x", "0");

  // A blind write over a newer commit.
  auto a = kv->begin(TxnMode::ReadWrite);
  put_commit(*kv, "k", "b");
  ASSERT_TRUE(a.put("k", "a"));
  EXPECT_EQ(a.commit_self().error().message(), "transaction conflict");

  // A read that found nothing, then another transaction created the key.
  auto c = kv->begin(TxnMode::ReadWrite);
  ASSERT_EQ(*c.get("new"), std::nullopt);
  put_commit(*kv, "new", "v");
  ASSERT_TRUE(c.put("other", "v"));
  EXPECT_EQ(c.commit_self().error().message(), "transaction conflict");

  // Reads without writes never conflict; a deletion conflicts like a put.
  auto d = kv->begin(TxnMode::ReadWrite);
  ASSERT_TRUE(d.get("x"));
  auto e = kv->begin(TxnMode::ReadWrite);
  ASSERT_TRUE(e.get("x"));
  {
    auto del = kv->begin(TxnMode::ReadWrite);
    ASSERT_TRUE(del.del("x"));
    ASSERT_TRUE(del.commit_self());
  }
  EXPECT_TRUE(d.commit_self());
  ASSERT_TRUE(e.put("y", "1"));
  EXPECT_FALSE(e.commit_self());
}

// A write or read conflicts with a newer commit of its key wherever that
// version lives by commit time: in the active memtable, a frozen one or a
// table file; a newer commit of another key conflicts nowhere, nor does an
// older version of the key itself in any of them.
TEST(LsmKVTest, ConflictsFoundWhereverTheNewerVersionLives) {
  enum class Where { Active, Frozen, Table };
  struct Case {
    Where where;
    bool same_key;
    bool by_read;
  };
  const Case cases[] = {
      {Where::Active, true, false}, {Where::Active, false, false}, {Where::Active, true, true},
      {Where::Frozen, true, false}, {Where::Frozen, false, false}, {Where::Frozen, true, true},
      {Where::Table, true, false},  {Where::Table, false, false},  {Where::Table, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.where) << " same_key=" << c.same_key
                                    << " by_read=" << c.by_read);
    TempDir dir;
    auto config = small_config();
    if (c.where == Where::Frozen) {
      config.memtable_flush_threshold = 1;  // every commit freezes the memtable
      config.max_immutable_memtables = 64;  // and keeps it in memory
    }
    auto kv = open_store(dir.path(), config);
    // Older versions everywhere, the key's own included.
    put_commit(*kv, "k", "old");
    put_commit(*kv, "other", "old");
    if (c.where == Where::Table) {
      ASSERT_TRUE(kv->flush());
    }
    auto t = kv->begin(TxnMode::ReadWrite);
    if (c.by_read) {
      ASSERT_TRUE(t.get("k"));
      ASSERT_TRUE(t.put("elsewhere", "mine"));
    } else {
      ASSERT_TRUE(t.put("k", "mine"));
    }
    put_commit(*kv, c.same_key ? "k" : "other", "newer");
    if (c.where == Where::Table) {
      ASSERT_TRUE(kv->flush());
    }
    auto committed = t.commit_self();
    if (c.same_key) {
      ASSERT_FALSE(committed);
      EXPECT_EQ(committed.error().message(), "transaction conflict");
      EXPECT_EQ(read(*kv, "k"), "newer");
    } else {
      ASSERT_TRUE(committed) << committed.error().message();
      EXPECT_EQ(read(*kv, "k"), c.by_read ? "old" : "mine");
    }
  }
}

TEST(LsmKVTest, OwnWritesAndReadOnly) {
  TempDir dir;
  auto kv = open_store(dir.path());
  put_commit(*kv, "k", "old");
  auto t = kv->begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.put("k", "mine"));
  EXPECT_EQ(*t.get("k"), "mine");
  ASSERT_TRUE(t.del("k"));
  EXPECT_EQ(*t.get("k"), std::nullopt);
  EXPECT_TRUE(t.read_set().empty());
  ASSERT_TRUE(t.rollback_self());
  EXPECT_EQ(read(*kv, "k"), "old");

  auto ro = kv->begin(TxnMode::ReadOnly);
  EXPECT_EQ(ro.put("k", "v").error().message(), "transaction is read-only");
  EXPECT_TRUE(ro.commit_self());
}

TEST(LsmKVTest, SnapshotSurvivesFlushes) {
  TempDir dir;
  auto config = small_config();
  config.memtable_flush_threshold = 1;  // every commit freezes the memtable
  config.max_immutable_memtables = 0;   // and writes it out
  config.background_merges = false;     // which stay tables of their own
  auto kv = open_store(dir.path(), config);
  put_commit(*kv, "k", "v1");
  auto reader = kv->begin(TxnMode::ReadOnly);
  for (int i = 2; i <= 5; ++i) put_commit(*kv, "k", "v" + std::to_string(i));
  EXPECT_GE(kv->runtime_stats().sstables_per_level[0], 4u);
  EXPECT_EQ(*reader.get("k"), "v1");
  EXPECT_EQ(read(*kv, "k"), "v5");
  EXPECT_EQ(scan_keys(reader, ""), std::vector<std::string>{"k"});
}

TEST(LsmKVTest, ScansMergeEverySource) {
  TempDir dir;
  auto kv = open_store(dir.path());
  put_commit(*kv, "p/a", "sst");
  put_commit(*kv, "p/b", "sst");
  put_commit(*kv, "p/c", "sst");
  put_commit(*kv, "q/x", "other");
  ASSERT_TRUE(kv->flush());
  put_commit(*kv, "p/a", "memtable");
  auto t = kv->begin(TxnMode::ReadWrite);
  put_commit(*kv, "p/late", "invisible");
  ASSERT_TRUE(t.del("p/b"));
  ASSERT_TRUE(t.put("p/d", "pending"));
  auto scan = t.scan_prefix("p/");
  ASSERT_TRUE(scan);
  auto pairs = (*scan)->collect().value();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (KVPair{"p/a", "memtable"}));
  EXPECT_EQ(pairs[1], (KVPair{"p/c", "sst"}));
  EXPECT_EQ(pairs[2], (KVPair{"p/d", "pending"}));
  EXPECT_TRUE(t.read_set().contains("p/b"));

  auto range = t.scan_range("p/b", "q/y");
  ASSERT_TRUE(range);
  EXPECT_EQ((*range)->collect().value().size(), 3u);  // p/c, p/d, q/x
}

// A read-write scan records each committed key it passes, deletions
// included, so a later commit to one of them is a conflict; a read-only
// one, which never validates, records nothing.
TEST(LsmKVTest, ScansRecordReadsOfReadWriteTransactionsOnly) {
  TempDir dir;
  auto kv = open_store(dir.path());
  put_commit(*kv, "k1", "v");
  put_commit(*kv, "k2", "v");
  ASSERT_TRUE(kv->flush());
  {
    auto t = kv->begin(TxnMode::ReadWrite);
    ASSERT_TRUE(t.del("k2"));
    ASSERT_TRUE(t.commit_self());
  }
  auto ro = kv->begin(TxnMode::ReadOnly);
  auto rw = kv->begin(TxnMode::ReadWrite);
  EXPECT_EQ(scan_keys(ro, "k"), (std::vector<std::string>{"k1"}));
  EXPECT_TRUE(ro.read_set().empty());
  EXPECT_EQ(scan_keys(rw, "k"), (std::vector<std::string>{"k1"}));
  EXPECT_TRUE(rw.read_set().contains("k1"));
  EXPECT_TRUE(rw.read_set().contains("k2"));  // its visible version is a deletion
  put_commit(*kv, "k2", "reborn");
  ASSERT_TRUE(rw.put("other", "x"));
  EXPECT_EQ(rw.commit_self().error().message(), "transaction conflict");
}

// A long scan records its first keys one by one and the rest as the
// stretch from the next key to the latest it passed. A commit since the
// scan's start conflicts on exactly the keys a per-key record would hold:
// those in the stretch that the snapshot held, a deletion included, up to
// and including both of its ends; a key created inside it or changed past
// its end does not. Wherever the newer version lives by commit time.
TEST(LsmKVTest, LongScanConflictsOnTheKeysItPassed) {
  enum class Where { Active, Frozen, Table };
  struct Case {
    const char* name;
    std::optional<std::string> put;  // the concurrent commit: put this key, else delete it
    std::string key;
    bool conflicts;
  };
  // The scan passes k000..k060 (k040 a deletion), the 33rd key, k032, first of the stretch.
  const Case cases[] = {
      {"inside", "newer", key_of(45), true},
      {"first key of the stretch", "newer", key_of(32), true},
      {"last key passed", "newer", key_of(60), true},
      {"a key recorded one by one", "newer", key_of(5), true},
      {"deleted inside", std::nullopt, key_of(50), true},
      {"deletion the snapshot held, written again", "reborn", key_of(40), true},
      {"created inside", "new", key_of(45) + "a", false},
      {"just past the last key passed", "newer", key_of(61), false},
      {"far past it", "newer", key_of(99), false},
  };
  for (Where where : {Where::Active, Where::Frozen, Where::Table}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << " where=" << static_cast<int>(where));
      TempDir dir;
      auto config = small_config();
      if (where == Where::Frozen) {
        config.memtable_flush_threshold = 1;  // every commit freezes the memtable
        config.max_immutable_memtables = 64;  // and keeps it in memory
      }
      auto kv = open_store(dir.path(), config);
      {
        auto load = kv->begin(TxnMode::ReadWrite);
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(load.put(key_of(i), "old"));
        ASSERT_TRUE(load.commit_self());
      }
      {
        auto del = kv->begin(TxnMode::ReadWrite);
        ASSERT_TRUE(del.del(key_of(40)));
        ASSERT_TRUE(del.commit_self());
      }
      if (where == Where::Table) {
        ASSERT_TRUE(kv->flush());
      }

      auto t = kv->begin(TxnMode::ReadWrite);
      auto scan = t.scan_prefix("k");
      ASSERT_TRUE(scan);
      for (;;) {
        auto pair = (*scan)->next();
        ASSERT_TRUE(pair && *pair);
        if ((*pair)->key == key_of(60)) break;
      }
      {
        auto other = kv->begin(TxnMode::ReadWrite);
        ASSERT_TRUE(c.put ? other.put(c.key, *c.put) : other.del(c.key));
        ASSERT_TRUE(other.commit_self());
      }
      if (where == Where::Table) {
        ASSERT_TRUE(kv->flush());
      }
      ASSERT_TRUE(t.put("z", "mine"));
      auto committed = t.commit_self();
      if (c.conflicts) {
        ASSERT_FALSE(committed);
        EXPECT_EQ(committed.error().message(), "transaction conflict");
        EXPECT_EQ(read(*kv, "z"), std::nullopt);
      } else {
        ASSERT_TRUE(committed) << committed.error().message();
        EXPECT_EQ(read(*kv, "z"), "mine");
      }
    }
  }
}

// What a scan read is validated only with something to commit, as keys
// read one by one are: a long scan alone commits over a change inside it.
TEST(LsmKVTest, LongScanWithoutWritesNeverConflicts) {
  TempDir dir;
  auto kv = open_store(dir.path());
  {
    auto load = kv->begin(TxnMode::ReadWrite);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(load.put(key_of(i), "old"));
    ASSERT_TRUE(load.commit_self());
  }
  auto t = kv->begin(TxnMode::ReadWrite);
  EXPECT_EQ(scan_keys(t, "k").size(), 100u);
  put_commit(*kv, key_of(80), "newer");
  EXPECT_TRUE(t.commit_self());

  // The stretch does not keep a later transaction from validating.
  auto u = kv->begin(TxnMode::ReadWrite);
  EXPECT_EQ(scan_keys(u, "k").size(), 100u);
  put_commit(*kv, key_of(81), "newer");
  ASSERT_TRUE(u.put("z", "mine"));
  EXPECT_EQ(u.commit_self().error().message(), "transaction conflict");
}

// A scan reads as it goes: pending writes made while it is open count from
// the next step on, and a commit on the same thread does not wait for it
// nor change what it sees.
TEST(LsmKVTest, ScanStepsOverWritesMadeWhileItIsOpen) {
  TempDir dir;
  auto kv = open_store(dir.path());
  for (int i = 0; i < 40; i += 2) put_commit(*kv, key_of(i), "c");
  ASSERT_TRUE(kv->flush());
  auto t = kv->begin(TxnMode::ReadWrite);
  auto scan = *t.scan_prefix("k");
  std::vector<std::string> seen;
  for (;;) {
    auto pair = scan->next();
    ASSERT_TRUE(pair) << pair.error().message();
    if (!*pair) break;
    seen.push_back((*pair)->key + "=" + (*pair)->value);
    if ((*pair)->key == key_of(10)) {
      ASSERT_TRUE(t.put(key_of(11), "p"));  // ahead of the scan: seen
      ASSERT_TRUE(t.put(key_of(1), "p"));   // behind it: not seen
      ASSERT_TRUE(t.del(key_of(12)));
      put_commit(*kv, key_of(13), "later");  // after the snapshot: never seen
    }
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 40; i += 2) {
    if (i == 12) continue;
    expected.push_back(key_of(i) + "=c");
    if (i == 10) expected.push_back(key_of(11) + "=p");
  }
  EXPECT_EQ(seen, expected);
}

// Scans and point reads agree with a model of the store at every
// snapshot, whatever mix of active, frozen and flushed sources holds the
// versions of a key.
TEST(LsmKVTest, ReadsMatchAModelAcrossEverySource) {
  TempDir dir;
  LsmConfig c = small_config();
  c.memtable_flush_threshold = 2048;
  c.max_immutable_memtables = 2;
  c.background_merges = false;  // every source stays, to be read
  auto kv = open_store(dir.path(), c);
  using Model = std::map<std::string, std::string>;
  struct Snapshot {
    LsmTransaction txn;
    Model model;
  };
  std::vector<std::unique_ptr<Snapshot>> snapshots;
  std::mt19937 rng(7);
  Model model;
  for (int step = 0; step < 600; ++step) {
    auto t = kv->begin(TxnMode::ReadWrite);
    const int ops = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < ops; ++i) {
      const std::string key = key_of(static_cast<int>(rng() % 150));
      if (rng() % 4 == 0) {
        ASSERT_TRUE(t.del(key));
        model.erase(key);
      } else {
        const std::string value = "v" + std::to_string(step) + "." + std::to_string(i);
        ASSERT_TRUE(t.put(key, value));
        model[key] = value;
      }
    }
    ASSERT_TRUE(t.commit_self());
    if (rng() % 40 == 0) {
      ASSERT_TRUE(kv->flush());
    }
    if (rng() % 30 == 0) snapshots.push_back(std::make_unique<Snapshot>(Snapshot{kv->begin(TxnMode::ReadOnly), model}));
  }
  snapshots.push_back(std::make_unique<Snapshot>(Snapshot{kv->begin(TxnMode::ReadOnly), model}));
  ASSERT_GT(kv->runtime_stats().sstables_per_level[0], 3u);
  ASSERT_FALSE(kv->view()->frozen.empty());
  for (auto& snap : snapshots) {
    const Model& m = snap->model;
    auto all = snap->txn.scan_prefix("");
    ASSERT_TRUE(all);
    std::vector<KVPair> expected;
    for (const auto& [k, v] : m) expected.push_back({k, v});
    ASSERT_EQ((*all)->collect().value(), expected);
    for (int r = 0; r < 20; ++r) {
      std::string a = key_of(static_cast<int>(rng() % 160)), b = key_of(static_cast<int>(rng() % 160));
      if (b < a) std::swap(a, b);
      auto range = snap->txn.scan_range(a, b);
      ASSERT_TRUE(range);
      std::vector<KVPair> want;
      for (auto it = m.lower_bound(a); it != m.end() && it->first < b; ++it) want.push_back({it->first, it->second});
      ASSERT_EQ((*range)->collect().value(), want) << a << " .. " << b;
    }
    for (int k = 0; k < 150; k += 7) {
      auto it = m.find(key_of(k));
      ASSERT_EQ(*snap->txn.get(key_of(k)), it == m.end() ? std::nullopt : std::optional(it->second)) << k;
    }
  }
}

// A scan read as views gives the pairs a scan read as copies gives, over
// flushed tables, memtables and the transaction's own writes that
// replace, hide and add keys, with values long enough to live on the heap
// and writes made while the scan is open.
TEST(LsmKVTest, ViewsOfAScanAreItsPairs) {
  TempDir dir;
  auto kv = open_store(dir.path());
  auto long_value = [](int i, const char* source) { return std::string(40 + i % 7, 'a' + i % 26) + source; };
  for (int i = 0; i < 120; ++i) put_commit(*kv, key_of(i), long_value(i, "flushed"));
  ASSERT_TRUE(kv->flush());
  for (int i = 0; i < 120; i += 3) put_commit(*kv, key_of(i), long_value(i, "memtable"));
  auto t = kv->begin(TxnMode::ReadWrite);
  for (int i = 0; i < 130; i += 5) {
    if (i % 10 == 0) {
      ASSERT_TRUE(t.del(key_of(i)));
    } else {
      ASSERT_TRUE(t.put(key_of(i), long_value(i, "pending")));
    }
  }
  auto copied = t.scan_prefix("k");
  ASSERT_TRUE(copied);
  const std::vector<KVPair> expected = (*copied)->collect().value();
  ASSERT_EQ(expected.size(), 120u - 12u + 1u);  // 0, 10, ..., 110 hidden; 125 added
  auto viewed = t.scan_prefix("k");
  ASSERT_TRUE(viewed);
  std::vector<KVPair> seen;
  for (;;) {
    auto view = (*viewed)->next_view();
    ASSERT_TRUE(view) << view.error().message();
    if (!*view) break;
    seen.push_back(KVPair{std::string((*view)->key), std::string((*view)->value)});
    // Past a pair of the write set and past a stored one.
    if ((*view)->key == key_of(55) || (*view)->key == key_of(57)) {
      const int next = (*view)->key == key_of(55) ? 56 : 58;
      ASSERT_TRUE(t.put(key_of(next), "written while open"));
    }
  }
  std::vector<KVPair> with_writes = expected;
  for (auto& pair : with_writes) {
    if (pair.key == key_of(56) || pair.key == key_of(58)) pair.value = "written while open";
  }
  EXPECT_EQ(seen, with_writes);
}

using KeyModel = std::map<std::string, std::string>;

std::vector<KVPair> pairs_in(const KeyModel& m, const std::string& from, const std::optional<std::string>& to) {
  std::vector<KVPair> pairs;
  for (auto it = m.lower_bound(from); it != m.end() && (!to || it->first < *to); ++it) pairs.push_back({it->first, it->second});
  return pairs;
}

// Up to `limit` pairs, read as views and copied.
std::vector<KVPair> view_pairs(KVScan& scan, std::size_t limit = SIZE_MAX) {
  std::vector<KVPair> seen;
  while (seen.size() < limit) {
    auto pair = scan.next_view();
    EXPECT_TRUE(pair) << pair.error().message();
    if (!pair || !*pair) break;
    seen.push_back(KVPair{std::string((*pair)->key), std::string((*pair)->value)});
  }
  return seen;
}

// A long scan reads the active memtable in runs that grow from one to the
// next and each frozen memtable from where its last step stopped. Commits
// made while it is open add newer versions and deletions to the memtable
// it reads, freeze it and flush: none of that changes what it yields,
// which is what a model of its snapshot holds, and a scan opened after
// them yields the model as it stands then.
TEST(LsmKVTest, LongScanKeepsItsSnapshotWhileCommitsFreezeAndFlush) {
  TempDir dir;
  LsmConfig c = small_config();
  c.memtable_flush_threshold = 96 * 1024;
  c.max_immutable_memtables = 8;
  // Room in the log for every frozen memtable, so none is written early.
  c.wal.segment_size = 1 << 20;
  c.wal.max_segments = 4;
  c.wal.sync_mode = WalSyncMode::never();  // what is read, not what survives, is tested
  auto kv = open_store(dir.path(), c);
  KeyModel model;
  std::mt19937 rng(11);
  int step = 0;
  auto commit_some = [&](int count) {
    for (int n = 0; n < count; ++n, ++step) {
      auto t = kv->begin(TxnMode::ReadWrite);
      for (int i = 0; i < 8; ++i) {
        const std::string key = key_of(static_cast<int>(rng() % 8000));
        if (rng() % 5 == 0) {
          ASSERT_TRUE(t.del(key));
          model.erase(key);
        } else {
          const std::string value = std::string(2 + rng() % 8, 'a' + step % 26) + std::to_string(step);
          ASSERT_TRUE(t.put(key, value));
          model[key] = value;
        }
      }
      ASSERT_TRUE(t.commit_self());
    }
  };
  commit_some(400);
  ASSERT_TRUE(kv->flush());
  // Overwrites and deletions of the flushed keys, in frozen memtables and
  // in an active one of more keys than the longest run.
  while (kv->view()->frozen.size() < 2) commit_some(50);
  commit_some(300);
  ASSERT_GT(kv->view()->active->entry_count(), 2200u);

  const KeyModel at_open = model;
  auto reader = kv->begin(TxnMode::ReadOnly);
  auto scan = reader.scan_prefix("k");
  ASSERT_TRUE(scan);
  std::vector<KVPair> seen = view_pairs(**scan, 700);
  ASSERT_EQ(seen.size(), 700u);
  // More than a memtable's worth: the active one the scan reads freezes.
  const std::size_t frozen_before = kv->view()->frozen.size();
  commit_some(500);
  ASSERT_NE(kv->view()->frozen.size(), frozen_before);
  std::vector<KVPair> more = view_pairs(**scan, 900);
  seen.insert(seen.end(), more.begin(), more.end());
  ASSERT_TRUE(kv->flush());
  commit_some(100);
  more = view_pairs(**scan);
  seen.insert(seen.end(), more.begin(), more.end());
  EXPECT_EQ(seen, pairs_in(at_open, "", std::nullopt));

  auto later = kv->begin(TxnMode::ReadOnly);
  auto fresh = later.scan_prefix("k");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(view_pairs(**fresh), pairs_in(model, "", std::nullopt));
  // A range that starts and ends inside runs and inside frozen tables.
  auto range = later.scan_range(key_of(1234), key_of(2345));
  ASSERT_TRUE(range);
  EXPECT_EQ(view_pairs(**range), pairs_in(model, key_of(1234), key_of(2345)));
}

TEST(LsmKVTest, DamagedSSTableFailsReadsInsteadOfHidingData) {
  TempDir dir;
  {
    auto kv = open_store(dir.path());
    put_commit(*kv, "k", "v");
    ASSERT_TRUE(kv->flush());
  }
  auto kv = open_store(dir.path());
  // Damaged after the store listed it: the read reports it rather than
  // answering from the other sources.
  fs::resize_file(dir.path() / "sst" / "1.sst", 10);
  auto t = kv->begin(TxnMode::ReadOnly);
  EXPECT_FALSE(t.get("k"));
  auto scan = t.scan_prefix("");
  EXPECT_TRUE(!scan || !(*scan)->collect());
}

// The offset of the last byte in which two files differ.
std::size_t last_difference(const std::string& a, const std::string& b) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) last = i;
  }
  return last;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LsmKVTest, DamagedLogTailIsCut) {
  TempDir dir;
  std::string before;
  {
    auto kv = open_store(dir.path());
    put_commit(*kv, "a", "1");
    put_commit(*kv, "b", "2");
    before = slurp(dir.path() / "lsm.wal");
    put_commit(*kv, "c", std::string(100, 'x'));
  }
  std::string after = slurp(dir.path() / "lsm.wal");
  const std::size_t at = last_difference(before, after);
  ASSERT_GT(at, 64u);
  after[at] = static_cast<char>(after[at] ^ 0x40);
  {
    std::ofstream out(dir.path() / "lsm.wal", std::ios::binary | std::ios::trunc);
    out << after;
  }
  {
    auto kv = open_store(dir.path());
    EXPECT_EQ(read(*kv, "a"), "1");
    EXPECT_EQ(read(*kv, "b"), "2");
    EXPECT_EQ(read(*kv, "c"), std::nullopt);
    put_commit(*kv, "d", "4");  // the log goes on from the cut
  }
  auto kv = open_store(dir.path());
  EXPECT_EQ(read(*kv, "d"), "4");
  EXPECT_EQ(read(*kv, "c"), std::nullopt);
}

TEST(LsmKVTest, LogIsTrimmedSoItNeverFills) {
  TempDir dir;
  const std::string value(1000, 'v');
  std::size_t sstables_after_cycle = 0;
  int next = 0;
  // 128 KiB of ring; about ten times that in commits over five cycles.
  for (int cycle = 0; cycle < 5; ++cycle) {
    auto kv = open_store(dir.path());
    for (int i = 0; i < 260; ++i, ++next) put_commit(*kv, key_of(next % 300), value + std::to_string(next));
    ASSERT_TRUE(kv->close());
    sstables_after_cycle = kv->runtime_stats().sstables_per_level[0];
  }
  auto kv = open_store(dir.path());
  for (int i = next - 300; i < next; ++i) EXPECT_EQ(read(*kv, key_of(i % 300)), value + std::to_string(i));
  ASSERT_TRUE(kv->close());
  kv.reset();
  // Opening and closing without writes adds no table.
  kv = open_store(dir.path());
  ASSERT_TRUE(kv->close());
  EXPECT_EQ(kv->runtime_stats().sstables_per_level[0], sstables_after_cycle);
}

// The memtable of a large commit takes each value while the log is still
// writing the batch: the log must hold every value as it was written, and
// the store read them back, before a flush and after a replay.
TEST(LsmKVTest, LargeCommitLogsEveryValueItsMemtableTakes) {
  TempDir dir;
  LsmConfig config = small_config();
  // A ring the batch takes less than a quarter of, so that it is logged.
  config.wal.segment_size = 16 << 20;
  // Values long enough that the log writes them slower than the memtable
  // takes them.
  constexpr int kOps = 4500;
  const auto value_of = [](int i) { return std::string(1500, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  {
    auto kv = open_store(dir.path(), config);
    auto t = kv->begin(TxnMode::ReadWrite);
    for (int i = 0; i < kOps; ++i) {
      ASSERT_TRUE(i % 10 == 9 ? t.del(key_of(i)) : t.put(key_of(i), value_of(i)));
    }
    ASSERT_TRUE(t.commit_self());
    for (int i : {0, 1, 9, kOps / 2, kOps - 2}) EXPECT_EQ(read(*kv, key_of(i)), i % 10 == 9 ? std::nullopt : std::optional(value_of(i)));

    auto log = WalReader::open(dir.path() / "lsm.wal", config.wal);
    ASSERT_TRUE(log) << log.error().message();
    auto replayed = log->replay_with_resync();
    ASSERT_TRUE(replayed) << replayed.error().message();
    ASSERT_FALSE(replayed->stop);
    const WalEntry* batch = nullptr;
    for (const WalEntry& e : replayed->entries) {
      if (const auto* b = std::get_if<WalEntry::Batch>(&e.body); b && b->ops.size() == kOps) batch = &e;
    }
    ASSERT_NE(batch, nullptr);
    const auto& ops = std::get<WalEntry::Batch>(batch->body).ops;
    for (int i = 0; i < kOps; ++i) {
      ASSERT_EQ(ops[i].key, key_of(i));
      if (i % 10 == 9) {
        ASSERT_EQ(ops[i].op, WalOpType::Delete) << i;
      } else {
        ASSERT_EQ(ops[i].op, WalOpType::Put) << i;
        ASSERT_EQ(ops[i].value, value_of(i)) << i;
      }
    }
  }
  auto kv = open_store(dir.path(), config);
  for (int i = 0; i < kOps; i += 97) {
    EXPECT_EQ(read(*kv, key_of(i)), i % 10 == 9 ? std::nullopt : std::optional(value_of(i))) << i;
  }
}

TEST(LsmKVTest, ReplayFollowsTheCheckpoint) {
  TempDir dir;
  {
    auto kv = open_store(dir.path());
    put_commit(*kv, "a", "1");
    ASSERT_TRUE(kv->converge());
    put_commit(*kv, "b", "2");
  }
  auto checkpoint = load_checkpoint_meta(dir.path() / "checkpoint.meta");
  ASSERT_TRUE(checkpoint && *checkpoint);
  auto kv = open_store(dir.path());
  EXPECT_EQ(read(*kv, "a"), "1");
  EXPECT_EQ(read(*kv, "b"), "2");
  EXPECT_GT(kv->next_sequence(), (*checkpoint)->lsn + 1);
}

TEST(LsmKVTest, JournalBeforeImages) {
  TempDir dir;
  auto kv = open_store(dir.path());
  put_commit(*kv, "a", "old");
  auto t = kv->begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.put("a", "new"));
  ASSERT_TRUE(t.put("b", "fresh"));
  ASSERT_TRUE(t.del("c"));
  auto pending = t.journal_pending_writes();
  ASSERT_TRUE(pending && *pending);
  ASSERT_EQ((*pending)->size(), 3u);
  EXPECT_EQ((**pending)[0], (PendingWrite{"a", "old", "new"}));
  EXPECT_EQ((**pending)[1], (PendingWrite{"b", std::nullopt, "fresh"}));
  EXPECT_EQ((**pending)[2], (PendingWrite{"c", std::nullopt, std::nullopt}));
  EXPECT_TRUE(t.read_set().empty());
}

TEST(LsmKVTest, ThroughTheStoreHandle) {
  TempDir dir;
  auto kv = StorageFactory::create(StorageMode::disk(dir.path() / "db", small_config()));
  ASSERT_TRUE(kv);
  auto t = kv->begin(TxnMode::ReadWrite);
  EXPECT_EQ(t.kind(), 2);
  ASSERT_TRUE(t.put("k", "v"));
  ASSERT_TRUE(t.commit_self());
  EXPECT_EQ(**kv->begin(TxnMode::ReadOnly).get("k"), "v");
  EXPECT_TRUE(kv->set_cache_capacity_bytes(0));
  auto stats = kv->runtime_stats();
  ASSERT_TRUE(std::holds_alternative<LsmRuntimeStats>(stats));
  EXPECT_GT(std::get<LsmRuntimeStats>(stats).wal_write_bytes, 0u);
}

// A small memtable threshold: with 100-byte values, a few dozen commits
// freeze the memtable.
LsmConfig freezing_config() {
  LsmConfig c = small_config();
  c.memtable_flush_threshold = 4096;
  return c;
}

// Commits 100-byte values until one commit freezes the memtable; returns how many.
int commit_until_frozen(LsmKV& kv) {
  const std::uint64_t before = kv.runtime_stats().memtable_flushes;
  int i = 0;
  while (kv.runtime_stats().memtable_flushes == before) put_commit(kv, key_of(i++), std::string(100, 'v'));
  return i;
}

// Before-images of a large sorted write set, read from every kind of source
// a store holds (flushed tables, the active memtable) and from keys changed
// after the transaction began: each is what a point read at the
// transaction's start gives.
TEST(LsmKVTest, JournalBeforeImagesOfAWideWriteSet) {
  TempDir dir;
  auto kv = open_store(dir.path(), freezing_config());
  const auto value = [](const char* tag, int i) { return std::string(tag) + std::to_string(i) + std::string(90, '.'); };
  for (int i = 0; i < 300; i += 10) {
    auto t = kv->begin(TxnMode::ReadWrite);
    for (int j = i; j < i + 10; ++j) ASSERT_TRUE(t.put(key_of(j), value("a", j)));
    ASSERT_TRUE(t.commit_self());
  }
  for (int i = 0; i < 300; i += 3) put_commit(*kv, key_of(i), value("b", i));
  {
    auto t = kv->begin(TxnMode::ReadWrite);
    for (int i = 0; i < 300; i += 5) ASSERT_TRUE(t.del(key_of(i)));
    ASSERT_TRUE(t.commit_self());
  }
  ASSERT_GT(kv->runtime_stats().memtable_flushes, 2u);

  auto reader = kv->begin(TxnMode::ReadOnly);
  auto t = kv->begin(TxnMode::ReadWrite);
  put_commit(*kv, key_of(4), "after the start");
  std::vector<PendingWrite> want;
  for (int i = 0; i < 330; i += 2) {
    const std::string key = key_of(i);
    auto before = reader.get(key);
    ASSERT_TRUE(before);
    std::optional<std::string> after;
    if (i % 6 != 0) after = "new";
    ASSERT_TRUE(after ? t.put(key, *after) : t.del(key));
    want.push_back(PendingWrite{key, *before, after});
  }
  auto listed = t.journal_pending_writes();
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ(**listed, want);
  std::vector<PendingWrite> visited;
  auto walked = t.visit_pending_writes([&](std::string_view key, std::optional<std::string_view> before,
                                           std::optional<std::string_view> after) -> Result<void> {
    visited.push_back(PendingWrite{std::string(key), before ? std::optional<std::string>(*before) : std::nullopt,
                                   after ? std::optional<std::string>(*after) : std::nullopt});
    return {};
  });
  ASSERT_TRUE(walked && *walked);
  EXPECT_EQ(visited, want);
}

// The commit that freezes the memtable leaves the active one empty; every
// way of bringing the store to rest must cope with that, also when the
// memtable filled from the log at open.
TEST(LsmKVTest, RestAfterTheCommitThatFroze) {
  TempDir dir;
  using Op = std::function<Result<void>(LsmKV&)>;
  const std::pair<const char*, Op> ops[] = {
      {"flush", [](LsmKV& kv) { return kv.flush(); }},
      {"converge",
       [](LsmKV& kv) -> Result<void> {
         auto r = kv.converge();
         if (!r) return fail(r.error());
         return {};
       }},
      {"close", [](LsmKV& kv) { return kv.close(); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    const auto path = dir.path() / name;
    int commits = 0;
    {
      auto kv = open_store(path, freezing_config());
      commits = commit_until_frozen(*kv);
      auto r = op(*kv);
      ASSERT_TRUE(r) << r.error().message();
      put_commit(*kv, "after", "rest");
      r = op(*kv);
      ASSERT_TRUE(r) << r.error().message();
    }
    auto kv = open_store(path, freezing_config());
    for (int i = 0; i < commits; ++i) ASSERT_EQ(read(*kv, key_of(i)), std::string(100, 'v')) << i;
    EXPECT_EQ(read(*kv, "after"), "rest");
  }

  // A log that replays into a memtable past the threshold.
  const auto path = dir.path() / "replayed";
  {
    LsmConfig roomy = freezing_config();
    roomy.memtable_flush_threshold = 1 << 20;
    auto kv = open_store(path, roomy);
    for (int i = 0; i < 60; ++i) put_commit(*kv, key_of(i), std::string(100, 'r'));
  }
  {
    auto kv = open_store(path, freezing_config());
    put_commit(*kv, "after", "replay");  // freezes the replayed memtable
    auto r = kv->flush();
    ASSERT_TRUE(r) << r.error().message();
  }
  auto kv = open_store(path, freezing_config());
  for (int i = 0; i < 60; ++i) ASSERT_EQ(read(*kv, key_of(i)), std::string(100, 'r')) << i;
  EXPECT_EQ(read(*kv, "after"), "replay");
}

// Rewrites part of a file in place.
void overwrite(const fs::path& p, std::uint64_t offset, std::string_view bytes) {
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f) << p;
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.flush());
}

// A table that cannot be read fails the open, naming its file: skipping it
// would answer with older values, bring back keys it deleted or lose its
// keys, all as if nothing were wrong.
TEST(LsmKVTest, UnreadableTableFailsTheOpen) {
  TempDir dir;
  using Damage = std::function<void(const fs::path&)>;
  const std::pair<const char*, Damage> damages[] = {
      {"flipped byte", [](const fs::path& p) { overwrite(p, fs::file_size(p) / 2, "\x5a\xa5"); }},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); }},
      {"empty", [](const fs::path& p) { fs::resize_file(p, 0); }},
  };
  LsmConfig config = small_config();
  config.background_merges = false;  // table 2 stays as the second flush wrote it
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    const auto path = dir.path() / name;
    {
      auto kv = open_store(path, config);
      put_commit(*kv, "k", "old");
      put_commit(*kv, "gone", "soon");
      ASSERT_TRUE(kv->flush());
      put_commit(*kv, "k", "new");
      auto t = kv->begin(TxnMode::ReadWrite);
      ASSERT_TRUE(t.del("gone"));
      ASSERT_TRUE(t.commit_self());
      ASSERT_TRUE(kv->flush());
    }
    const fs::path table = path / "sst" / "2.sst";
    damage(table);
    auto kv = LsmKV::open_with_config(path, config);
    ASSERT_FALSE(kv);
    EXPECT_NE(kv.error().message().find(table.string()), std::string::npos) << kv.error().message();
  }
}

// A flush writes its table under a temporary name and renames it once it
// is synced; what an interrupted one left is removed at open.
// Where the versions that the scans below read are kept. Scans whose
// bounds only one source can show are read from that source straight
// through; the last shape has two, which scans merge.
enum class Sources { Active, OneFrozen, OneTable, OneCompressedTable, TableAndMemtable };

struct SourcesCase {
  const char* name;
  Sources sources;
};

constexpr SourcesCase kSourcesCases[] = {
    {"the active memtable", Sources::Active},
    {"one frozen memtable", Sources::OneFrozen},
    {"one table", Sources::OneTable},
    {"one compressed table", Sources::OneCompressedTable},
    {"a table and a memtable", Sources::TableAndMemtable},
};

// A store with several versions of 320 keys, some of them deletions, and a
// snapshot kept after each round of commits; but for the active memtable's
// shape, a commit of large values under "z/" then freezes the memtable,
// which the shape asked for may flush.
struct BuiltSources {
  struct Snapshot {
    LsmTransaction txn;
    KeyModel model;
  };
  std::shared_ptr<LsmKV> kv;
  std::vector<std::unique_ptr<Snapshot>> snapshots;
  KeyModel model;  // as it stands
};

LsmConfig sources_config(Sources sources) {
  LsmConfig c = small_config();
  // Room in the log for everything, and a threshold only the large commit reaches.
  c.wal.segment_size = 4 << 20;
  c.wal.max_segments = 4;
  c.wal.sync_mode = WalSyncMode::never();
  c.memtable_flush_threshold = 1 << 20;
  c.max_immutable_memtables = 8;
  if (sources == Sources::OneCompressedTable) c.compression = CompressionV2::zstd(1);
  return c;
}

void freeze_with_large_values(BuiltSources& b, const std::string& tag) {
  auto t = b.kv->begin(TxnMode::ReadWrite);
  for (int i = 0; i < 20; ++i) {
    const std::string key = "z/" + tag + std::to_string(i);
    ASSERT_TRUE(t.put(key, std::string(60'000, 'p')));
    b.model[key] = std::string(60'000, 'p');
  }
  ASSERT_TRUE(t.commit_self());
}

void build_sources(BuiltSources& b, const fs::path& dir, Sources sources) {
  b.kv = open_store(dir, sources_config(sources));
  ASSERT_TRUE(b.kv);
  auto value_of = [](int i, int round) {
    return std::string(30 + i % 40, static_cast<char>('a' + (i + round) % 26)) + std::to_string(round);
  };
  for (int round = 0; round < 3; ++round) {
    for (int from = 0; from < 320; from += 40) {
      auto t = b.kv->begin(TxnMode::ReadWrite);
      for (int i = from; i < from + 40; ++i) {
        const bool put = round == 0 ? i < 300 : i % (round == 1 ? 3 : 5) == 0 || i >= 300;
        const bool del = round > 0 && i % (round == 1 ? 7 : 11) == 0;
        if (del) {
          ASSERT_TRUE(t.del(key_of(i)));
          b.model.erase(key_of(i));
        } else if (put) {
          ASSERT_TRUE(t.put(key_of(i), value_of(i, round)));
          b.model[key_of(i)] = value_of(i, round);
        }
      }
      ASSERT_TRUE(t.commit_self());
    }
    b.snapshots.push_back(
        std::make_unique<BuiltSources::Snapshot>(BuiltSources::Snapshot{b.kv->begin(TxnMode::ReadOnly), b.model}));
  }
  if (sources == Sources::Active) {
    ASSERT_TRUE(b.kv->view()->frozen.empty());
    return;
  }
  freeze_with_large_values(b, "a");
  const auto v = b.kv->view();
  ASSERT_EQ(v->frozen.size(), 1u);
  ASSERT_EQ(v->active->entry_count(), 0u);
  if (sources == Sources::OneFrozen) return;
  auto flushed = b.kv->flush();
  ASSERT_TRUE(flushed) << flushed.error().message();
  ASSERT_EQ(b.kv->runtime_stats().sstables_per_level[0], 1u);
  if (sources == Sources::TableAndMemtable) {
    put_commit(*b.kv, key_of(150) + "m", "memtable");
    b.model[key_of(150) + "m"] = "memtable";
  }
}

class LsmSourcesTest : public testing::TestWithParam<SourcesCase> {
 protected:
  void SetUp() override { build_sources(b, dir.path(), GetParam().sources); }

  TempDir dir;
  BuiltSources b;
};

INSTANTIATE_TEST_SUITE_P(Shapes, LsmSourcesTest, testing::ValuesIn(kSourcesCases),
                         [](const testing::TestParamInfo<SourcesCase>& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Full scans, prefixes and ranges that start and end between keys and
// inside blocks, at every snapshot and at the newest state, read as copies
// and as views.
TEST_P(LsmSourcesTest, ScansMatchAModel) {
  b.snapshots.push_back(
      std::make_unique<BuiltSources::Snapshot>(BuiltSources::Snapshot{b.kv->begin(TxnMode::ReadOnly), b.model}));
  std::mt19937 rng(5);
  for (auto& snap : b.snapshots) {
    auto all = snap->txn.scan_prefix("");
    ASSERT_TRUE(all);
    ASSERT_EQ((*all)->collect().value(), pairs_in(snap->model, "", std::nullopt));
    auto keys = snap->txn.scan_prefix("k");
    ASSERT_TRUE(keys);
    ASSERT_EQ(view_pairs(**keys), pairs_in(snap->model, "k", "l"));
    for (int r = 0; r < 30; ++r) {
      std::string a = key_of(static_cast<int>(rng() % 330)), z = key_of(static_cast<int>(rng() % 330));
      if (z < a) std::swap(a, z);
      if (r % 3 == 0) a += "a";  // between two keys
      auto range = snap->txn.scan_range(a, z);
      ASSERT_TRUE(range);
      ASSERT_EQ(view_pairs(**range), pairs_in(snap->model, a, z)) << a << " .. " << z;
    }
  }
}

// A scan opened before commits overwrite, delete and add keys ahead of it,
// freeze the memtable it reads and flush it to a table, yields its snapshot.
TEST_P(LsmSourcesTest, ScansKeepTheirSnapshotWhileCommitsAndFlushesLand) {
  const KeyModel at_open = b.model;
  auto reader = b.kv->begin(TxnMode::ReadOnly);
  auto scan = reader.scan_prefix("");
  ASSERT_TRUE(scan);
  std::vector<KVPair> seen = view_pairs(**scan, 100);
  {
    auto t = b.kv->begin(TxnMode::ReadWrite);
    for (int i = 150; i < 330; i += 4) {
      if (i % 8 == 0) {
        ASSERT_TRUE(t.del(key_of(i)));
        b.model.erase(key_of(i));
      } else {
        ASSERT_TRUE(t.put(key_of(i), "later"));
        b.model[key_of(i)] = "later";
      }
    }
    ASSERT_TRUE(t.commit_self());
  }
  freeze_with_large_values(b, "b");
  std::vector<KVPair> more = view_pairs(**scan, 100);
  seen.insert(seen.end(), more.begin(), more.end());
  ASSERT_TRUE(b.kv->flush());
  put_commit(*b.kv, key_of(290), "newest");
  b.model[key_of(290)] = "newest";
  more = view_pairs(**scan);
  seen.insert(seen.end(), more.begin(), more.end());
  EXPECT_EQ(seen, pairs_in(at_open, "", std::nullopt));

  auto later = b.kv->begin(TxnMode::ReadOnly);
  auto fresh = later.scan_prefix("");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(view_pairs(**fresh), pairs_in(b.model, "", std::nullopt));
}

// The transaction's own writes replace, hide and add keys, also those it
// makes once the scan is open with nothing written before; and a commit to
// a key the scan passed is a conflict.
TEST_P(LsmSourcesTest, ScansMergeTheTransactionsOwnWrites) {
  auto t = b.kv->begin(TxnMode::ReadWrite);
  auto scan = t.scan_prefix("k");
  ASSERT_TRUE(scan);
  std::vector<KVPair> seen = view_pairs(**scan, 10);
  ASSERT_EQ(seen.back().key, key_of(12));  // k000000, k000007 and k000011 are deleted
  KeyModel expected = b.model;
  ASSERT_TRUE(t.put(key_of(13), "mine"));  // ahead of the scan: seen
  expected[key_of(13)] = "mine";
  ASSERT_TRUE(t.put(key_of(13) + "a", "new"));
  expected[key_of(13) + "a"] = "new";
  ASSERT_TRUE(t.del(key_of(15)));
  expected.erase(key_of(15));
  ASSERT_TRUE(t.put(key_of(1), "behind"));  // behind it: not seen
  std::vector<KVPair> more = view_pairs(**scan, 20);
  seen.insert(seen.end(), more.begin(), more.end());
  ASSERT_TRUE(t.put(key_of(400), "past the stored keys"));
  expected[key_of(400)] = "past the stored keys";
  more = view_pairs(**scan);
  seen.insert(seen.end(), more.begin(), more.end());
  EXPECT_EQ(seen, pairs_in(expected, "k", "l"));

  put_commit(*b.kv, key_of(200), "changed meanwhile");
  auto committed = t.commit_self();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().is<Error::TxnConflict>());
}

// A block damaged after the store opened fails the scan at the first key
// it holds, with the checksum error, and again at the next step; what came
// before it is yielded whole, whether the table is read alone or merged.
TEST(LsmKVTest, DamagedBlockFailsTheScanOfOneSourceAtItsFirstKey) {
  for (const bool merged : {false, true}) {
    SCOPED_TRACE(merged ? "merged" : "alone");
    TempDir dir;
    KeyModel model;
    {
      auto kv = open_store(dir.path());
      auto t = kv->begin(TxnMode::ReadWrite);
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(t.put(key_of(i), std::string(40, 'v')));
        model[key_of(i)] = std::string(40, 'v');
      }
      ASSERT_TRUE(t.commit_self());
      ASSERT_TRUE(kv->flush());
    }
    auto kv = open_store(dir.path());
    ASSERT_EQ(kv->runtime_stats().sstables_per_level[0], 1u);
    const LiveSSTable& table = (*kv->view()->levels)[0][0];
    ASSERT_GT(table.layout->index.size(), 4u);
    const SSTableIndexEntry& damaged = table.layout->index[table.layout->index.size() / 2];
    {
      std::ifstream in(table.layout->path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(damaged.offset + kBlockHeaderSize + 1));
      char byte = 0;
      in.read(&byte, 1);
      overwrite(table.layout->path, damaged.offset + kBlockHeaderSize + 1, std::string(1, static_cast<char>(byte ^ 0x5A)));
    }
    if (merged) put_commit(*kv, key_of(299) + "m", "memtable");
    auto reader = kv->begin(TxnMode::ReadOnly);
    auto scan = reader.scan_prefix("k");
    ASSERT_TRUE(scan);
    std::vector<std::string> seen;
    Result<std::optional<KVView>> step;
    for (;;) {
      step = (*scan)->next_view();
      if (!step || !*step) break;
      seen.emplace_back((*step)->key);
    }
    ASSERT_FALSE(step);
    EXPECT_TRUE(step.error().is<Error::ChecksumMismatch>()) << step.error().message();
    std::vector<std::string> before;
    for (auto it = model.begin(); it != model.end() && it->first < damaged.first_key; ++it) before.push_back(it->first);
    EXPECT_EQ(seen, before);
    auto again = (*scan)->next_view();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is<Error::ChecksumMismatch>());
  }
}

TEST(LsmKVTest, LeftoverOfAnInterruptedFlushIsRemoved) {
  TempDir dir;
  {
    auto kv = open_store(dir.path());
    put_commit(*kv, "k", "v");
    ASSERT_TRUE(kv->flush());
  }
  const fs::path sst = dir.path() / "sst";
  EXPECT_EQ(names_in(sst), (std::vector<std::string>{"1.sst"}));
  { std::ofstream(sst / "2.sst.tmp", std::ios::binary) << "half a table"; }
  auto kv = open_store(dir.path());
  EXPECT_EQ(names_in(sst), (std::vector<std::string>{"1.sst"}));
  EXPECT_EQ(read(*kv, "k"), "v");
}

// A flush writes its queued memtables at once but places them oldest
// first: when one cannot be written, those before it are tables, it and
// those after it stay queued and readable with their ids given back, and
// no newer version is read from a table past an older one still queued.
TEST(LsmKVTest, FlushThatFailsPartWayKeepsTheQueueInOrder) {
  TempDir dir;
  auto config = small_config();
  config.memtable_flush_threshold = 1;  // every commit freezes the memtable
  config.max_immutable_memtables = 8;   // and leaves it queued
  config.background_merges = false;     // the ids stay as the flushes gave them
  const fs::path sst = dir.path() / "sst";
  {
    auto kv = open_store(dir.path(), config);
    for (int i = 1; i <= 5; ++i) {
      auto t = kv->begin(TxnMode::ReadWrite);
      ASSERT_TRUE(t.put("x", "v" + std::to_string(i)));
      ASSERT_TRUE(t.put(key_of(i), "only " + std::to_string(i)));
      ASSERT_TRUE(t.commit_self());
    }
    ASSERT_EQ(kv->runtime_stats().sstables_per_level[0], 0u);
    const std::uint64_t first = kv->next_sstable_id();
    // The third table's file cannot be made.
    fs::create_directories(sst / (std::to_string(first + 2) + ".sst.tmp") / "in the way");
    EXPECT_FALSE(kv->flush());
    EXPECT_EQ(kv->runtime_stats().sstables_per_level[0], 2u);
    EXPECT_EQ(kv->next_sstable_id(), first + 2);
    EXPECT_EQ(names_in(sst), (std::vector<std::string>{std::to_string(first) + ".sst",
                                                        std::to_string(first + 1) + ".sst",
                                                        std::to_string(first + 2) + ".sst.tmp"}));
    EXPECT_EQ(read(*kv, "x"), "v5");
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(read(*kv, key_of(i)), "only " + std::to_string(i));
    fs::remove_all(sst / (std::to_string(first + 2) + ".sst.tmp"));
    ASSERT_TRUE(kv->flush());
    EXPECT_EQ(kv->runtime_stats().sstables_per_level[0], 5u);
    EXPECT_EQ(kv->next_sstable_id(), first + 5);
    EXPECT_EQ(read(*kv, "x"), "v5");
  }
  auto kv = open_store(dir.path(), config);
  EXPECT_EQ(read(*kv, "x"), "v5");
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(read(*kv, key_of(i)), "only " + std::to_string(i));
}

// The checkpoint is not the only record of how far the sequence went: with
// it lost or damaged after the log was trimmed, the tables still say.
TEST(LsmKVTest, LostCheckpointKeepsTheTablesVisible) {
  TempDir dir;
  using Loss = std::function<void(const fs::path&)>;
  const std::pair<const char*, Loss> losses[] = {
      {"removed", [](const fs::path& p) { fs::remove(p); }},
      {"damaged", [](const fs::path& p) { overwrite(p, 5, "\xff"); }},
  };
  for (const auto& [name, loss] : losses) {
    SCOPED_TRACE(name);
    const auto path = dir.path() / name;
    {
      auto kv = open_store(path);
      for (int i = 0; i < 20; ++i) put_commit(*kv, key_of(i), "v" + std::to_string(i));
      ASSERT_TRUE(kv->flush());
    }
    loss(path / "checkpoint.meta");
    {
      auto kv = open_store(path);
      for (int i = 0; i < 20; ++i) ASSERT_EQ(read(*kv, key_of(i)), "v" + std::to_string(i)) << i;
      put_commit(*kv, key_of(3), "changed");  // no conflict with a version from the future
    }
    auto kv = open_store(path);
    EXPECT_EQ(read(*kv, key_of(3)), "changed");
    EXPECT_EQ(read(*kv, key_of(4)), "v4");
  }
}

// Only the exact name the store writes is a table: "+8.sst" and "08.sst"
// are someone else's files, ignored and left alone.
TEST(LsmKVTest, OnlyCanonicalNamesAreTables) {
  TempDir dir;
  LsmConfig config = small_config();
  config.background_merges = false;  // table 2 stays as the flush wrote it
  {
    auto kv = open_store(dir.path(), config);
    put_commit(*kv, "k", "v");
    ASSERT_TRUE(kv->flush());
  }
  const fs::path sst = dir.path() / "sst";
  for (const char* name : {"+8.sst", "08.sst", "x.sst", "9.sst.bak"}) fs::copy_file(sst / "1.sst", sst / name);
  auto kv = open_store(dir.path(), config);
  EXPECT_EQ(kv->next_sstable_id(), 2u);
  EXPECT_EQ(kv->runtime_stats().sstables_per_level[0], 1u);
  EXPECT_EQ(read(*kv, "k"), "v");
  put_commit(*kv, "k2", "v2");
  ASSERT_TRUE(kv->flush());
  EXPECT_TRUE(fs::exists(sst / "2.sst"));
  EXPECT_TRUE(fs::exists(sst / "+8.sst"));
}

// Reads stay right whatever the number of tables: each key's newest
// version lives in some table among hundreds, older versions in others.
TEST(LsmKVTest, PointReadsOverMoreTablesThanOpenFiles) {
  TempDir dir;
  LsmConfig config = small_config();
  config.background_merges = false;  // the tables stay many
  auto kv = open_store(dir.path(), config);
  constexpr int kTables = 300;
  for (int t = 0; t < kTables; ++t) {
    auto txn = kv->begin(TxnMode::ReadWrite);
    ASSERT_TRUE(txn.put(key_of(t % 50), "v" + std::to_string(t)));
    ASSERT_TRUE(txn.put(key_of(1000 + t), "only"));
    ASSERT_TRUE(txn.commit_self());
    ASSERT_TRUE(kv->flush());
  }
  ASSERT_EQ(kv->runtime_stats().sstables_per_level[0], static_cast<std::uint64_t>(kTables));
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 50; ++k) {
      const int newest = kTables - 50 + k;  // the last table that wrote key k
      ASSERT_EQ(read(*kv, key_of(k)), "v" + std::to_string(newest)) << k;
    }
    for (int t = 0; t < kTables; t += 7) ASSERT_EQ(read(*kv, key_of(1000 + t)), "only") << t;
    EXPECT_EQ(read(*kv, key_of(999)), std::nullopt);
  }
  {
    // A scan steps through every table at once, more than may stay open.
    auto t = kv->begin(TxnMode::ReadOnly);
    auto pairs = (*t.scan_prefix("k"))->collect().value();
    ASSERT_EQ(pairs.size(), 50u + kTables);
    EXPECT_EQ(pairs[0], (KVPair{key_of(0), "v" + std::to_string(kTables - 50)}));
    EXPECT_EQ(pairs.back(), (KVPair{key_of(1000 + kTables - 1), "only"}));
  }
  kv.reset();
  kv = open_store(dir.path(), config);
  EXPECT_EQ(read(*kv, key_of(0)), "v" + std::to_string(kTables - 50));
}

// ---- container stores ----

LsmConfig container_config() {
  LsmConfig c = small_config();
  c.container = ContainerMode::automatic();
  return c;
}

TEST(LsmContainerTest, CloseLeavesOneFileAndReopenRehydrates) {
  TempDir dir;
  const auto work = dir.path() / "db.quivel.d";
  {
    auto kv = open_store(work, container_config());
    for (int i = 0; i < 50; ++i) put_commit(*kv, key_of(i), "v" + std::to_string(i));
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"db.quivel", "db.quivel.lock"}));
  {
    auto kv = open_store(work, container_config());
    for (int i = 0; i < 50; ++i) EXPECT_EQ(read(*kv, key_of(i)), "v" + std::to_string(i));
    EXPECT_GT(kv->runtime_stats().rehydrate_bytes, 0u);
    put_commit(*kv, "after", "reopen");
  }
  auto kv = open_store(work, container_config());
  EXPECT_EQ(read(*kv, "after"), "reopen");
}

TEST(LsmContainerTest, ConvergeWithoutCommitsWritesNothing) {
  TempDir dir;
  auto kv = open_store(dir.path() / "db.quivel.d", container_config());
  put_commit(*kv, "k", "v");
  auto first = kv->converge();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->container_written);
  const std::string bytes = slurp(dir.path() / "db.quivel");
  auto second = kv->converge();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->container_written);
  EXPECT_EQ(slurp(dir.path() / "db.quivel"), bytes);
}

TEST(LsmContainerTest, NewerFormatVersionIsRefused) {
  TempDir dir;
  { auto kv = open_store(dir.path() / "db.quivel.d", container_config()); put_commit(*kv, "k", "v"); }
  std::string bytes = slurp(dir.path() / "db.quivel");
  bytes[6] = 2;  // minor version 2
  { std::ofstream(dir.path() / "db.quivel", std::ios::binary | std::ios::trunc) << bytes; }
  auto kv = LsmKV::open_with_config(dir.path() / "db.quivel.d", container_config());
  ASSERT_FALSE(kv);
  EXPECT_NE(kv.error().message().find("newer than reader version"), std::string::npos) << kv.error().message();
}

// The drop of a container store right after the commit that froze its
// memtable still writes the container and removes the working directory.
TEST(LsmContainerTest, DropAfterTheCommitThatFrozeWritesTheContainer) {
  TempDir dir;
  LsmConfig c = container_config();
  c.memtable_flush_threshold = 4096;
  int commits = 0;
  {
    auto kv = open_store(dir.path() / "db.quivel.d", c);
    commits = commit_until_frozen(*kv);
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"db.quivel", "db.quivel.lock"}));
  auto kv = open_store(dir.path() / "db.quivel.d", c);
  for (int i = 0; i < commits; ++i) ASSERT_EQ(read(*kv, key_of(i)), std::string(100, 'v')) << i;
}

// A container cut too short for its header and footer is damage, not an
// empty database: the open fails and the file stays as it was. An empty
// file is a database that was never written.
TEST(LsmContainerTest, ContainerCutShortIsRefusedAndKept) {
  TempDir dir;
  for (std::uint64_t size : {1u, 64u, 127u}) {
    SCOPED_TRACE(size);
    const auto work = dir.path() / (std::to_string(size) + ".quivel.d");
    const auto file = dir.path() / (std::to_string(size) + ".quivel");
    { put_commit(*open_store(work, container_config()), "k", "v"); }
    fs::resize_file(file, size);
    const std::string cut = slurp(file);
    auto kv = LsmKV::open_with_config(work, container_config());
    ASSERT_FALSE(kv);
    EXPECT_NE(kv.error().message().find("incomplete"), std::string::npos) << kv.error().message();
    EXPECT_EQ(slurp(file), cut);
  }
  const auto file = dir.path() / "empty.quivel";
  { std::ofstream(file, std::ios::binary); }
  {
    auto kv = open_store(dir.path() / "empty.quivel.d", container_config());
    ASSERT_TRUE(kv);
    EXPECT_EQ(read(*kv, "k"), std::nullopt);
    put_commit(*kv, "k", "v");
  }
  auto kv = open_store(dir.path() / "empty.quivel.d", container_config());
  EXPECT_EQ(read(*kv, "k"), "v");
}

// ---- crash safety ----

// A child commits numbered batches of three keys and reports each success
// on a pipe; it is killed at a random moment. Every reported commit must be
// there whole, and nothing else but the one in flight.
// A writer killed at a random moment, three times over one store, every
// reopen checked against the commits it reported. `large_every`: every so
// many commits one is too large for the log and goes in as a table.
void kill_writer_rounds(const LsmConfig& config, int large_every) {
  TempDir dir;
  std::mt19937 rng(1234);
  int reported = -1;
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto kv = LsmKV::open_with_config(dir.path(), config);
      if (!kv) ::_exit(2);
      for (int i = reported + 1;; ++i) {
        auto t = (*kv)->begin(TxnMode::ReadWrite);
        for (const char* part : {"a", "b", "c"}) (void)t.put(key_of(i) + part, std::to_string(i));
        if (large_every > 0 && i % large_every == large_every - 1) {
          for (int j = 0; j < 1000; ++j) (void)t.put(key_of(i) + "x" + std::to_string(j), std::string(40, 'x'));
        }
        if (!t.commit_self()) ::_exit(3);
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
      }
    }
    ::close(fds[1]);
    // The random moment is counted from the child's first commit, not from
    // the fork: on a loaded machine (a sanitizer build beside other tests)
    // opening the store alone can take longer than the wait. A child that
    // fails first closes the pipe, and the read ends.
    int n;
    if (::read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    while (::read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);

    auto kv = open_store(dir.path(), config);
    ASSERT_TRUE(kv);
    for (int i = 0; i <= reported; ++i) {
      for (const char* part : {"a", "b", "c"}) ASSERT_EQ(read(*kv, key_of(i) + part), std::to_string(i)) << i;
    }
    // The one commit in flight is there whole or not at all; none beyond it.
    const int in_flight = reported + 1;
    const bool present = read(*kv, key_of(in_flight) + "a").has_value();
    for (const char* part : {"b", "c"}) EXPECT_EQ(read(*kv, key_of(in_flight) + part).has_value(), present);
    EXPECT_FALSE(read(*kv, key_of(in_flight + 1) + "a").has_value());
    if (present) reported = in_flight;
  }
  EXPECT_GT(reported, 0);
}

TEST(LsmCrashTest, KilledWriterLosesNoReportedCommit) { kill_writer_rounds(small_config(), 0); }

// The same with a flush every few commits, so that the kill falls into
// flushes, background merges and commits written as tables as well.
TEST(LsmCrashTest, KilledWriterAmidMergesAndLargeCommitsLosesNoReportedCommit) {
#ifdef __SANITIZE_THREAD__
  // Once its first check has opened the store, the parent forks as a
  // threaded process, and the sanitizer ends a child that then starts
  // threads (the store's merges).
  GTEST_SKIP() << "ThreadSanitizer ends a child that starts threads after the fork of a threaded process";
#endif
  LsmConfig config = small_config();
  config.memtable_flush_threshold = 4096;
  config.max_immutable_memtables = 0;
  kill_writer_rounds(config, 25);
}

// A lookup of keys no table holds is answered, after the first, from the
// stretch that lookup found free in each table. The answers must stay
// those of a walk: per file, for every read sequence, and never from a
// stretch a version of a key lay in, even one the reader could not see.
TEST(LsmSurelyEmpty, FreeStretchesFoundInTablesAnswerAsTheWalk) {
  TempDir dir;
  auto kv = open_store(dir.path());
  char key[16];
  for (int i = 0; i < 400; i += 2) {
    std::snprintf(key, sizeof key, "a%04d", i);
    put_commit(*kv, key, "v");
    std::snprintf(key, sizeof key, "c%04d", i);
    put_commit(*kv, key, "v");
  }
  ASSERT_TRUE(kv->flush());
  const auto one = [](std::string k) { return std::pair{k, k + std::string(1, '\0')}; };
  struct Case {
    std::string start;
    std::string end;
    bool empty;
  };
  const auto check = [&](LsmTransaction& t, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.start + " .. " + c.end);
      EXPECT_EQ(t.range_surely_empty(c.start, c.end), c.empty);
      auto scan = t.scan_range(c.start, c.end);
      ASSERT_TRUE(scan);
      EXPECT_EQ((*scan)->collect().value().empty(), c.empty);
    }
  };
  {
    auto t = kv->begin(TxnMode::ReadOnly);
    check(t, {
                 {"b0000", "b0001", true},   // finds the stretch up to c0000 free
                 {"b0005", "b0006", true},   // inside it
                 {"b0005", "c0000", true},   // up to its end, which it leaves out
                 {"b0005", "c0000\x01", false},  // past it
                 {"a0398", "b0001", false},  // from before it
                 {"a0399", "b0003", true},   // a free stretch of its own
                 {one("a0399").first, one("a0399").second, true},
                 {one("a0398").first, one("a0398").second, false},
                 {"b0200", "b0300", true},
                 {"c0001", "c0002", true},
                 {"c0398", "d", false},
                 {"c0399", "d", true},  // past the table's last key
             });
  }
  // Point reads and a write set's before-images, which a commit reads in
  // key order, answer from the stretches noted above ([a0399, c0000) and
  // [c0001, c0002)) as from the table: the keys at their edges are stored.
  {
    auto t = kv->begin(TxnMode::ReadWrite);
    const std::vector<std::pair<std::string, std::optional<std::string>>> keys = {
        {"a0398", "v"}, {"a0399", std::nullopt}, {"b0100", std::nullopt}, {"c0000", "v"},
        {"c0001", std::nullopt}, {"c0002", "v"}, {"c0003", std::nullopt}};
    for (const auto& [k, stored] : keys) {
      EXPECT_EQ(t.get(k).value(), stored) << k;
      ASSERT_TRUE(t.put(k, "new"));
    }
    auto pending = t.journal_pending_writes();
    ASSERT_TRUE(pending && *pending);
    ASSERT_EQ((*pending)->size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ((**pending)[i], (PendingWrite{keys[i].first, keys[i].second, "new"})) << keys[i].first;
    }
  }
  // A key written into a stretch found free: its own memtable, and then its
  // own table, tell; the older table's stretch still holds for that table.
  put_commit(*kv, "b0007", "v");
  {
    auto t = kv->begin(TxnMode::ReadOnly);
    check(t, {{"b0005", "b0008", false}, {"b0000", "b0006", true}});
  }
  ASSERT_TRUE(kv->flush());
  {
    auto t = kv->begin(TxnMode::ReadOnly);
    check(t, {{"b0005", "b0008", false}, {one("b0007").first, one("b0007").second, false}, {"b0008", "b0009", true}});
  }
  // A version the reader cannot see: the table it lies in holds older
  // versions the reader does see, so the walk reads through it. It is no
  // free stretch, and a later reader sees it.
  put_commit(*kv, "e0000", "v");
  auto before = kv->begin(TxnMode::ReadOnly);
  put_commit(*kv, "e0100", "v");
  put_commit(*kv, "e0200", "v");
  ASSERT_TRUE(kv->flush());
  check(before, {{"e0050", "e0150", true}, {one("e0100").first, one("e0100").second, true}, {"e0101", "e0199", true}});
  auto after = kv->begin(TxnMode::ReadOnly);
  check(after, {{"e0050", "e0150", false}, {one("e0100").first, one("e0100").second, false}, {"e0101", "e0199", true}});
}

// A transaction's writes inside the stretches it found free are listed
// with no before-image, with no read of the store; the others keep the
// image their snapshot holds: keys at and beside each stretch's ends, in a
// table and in the memtable, and a key committed inside a stretch after
// the transaction began. A walk cut into stretches hands over the list.
TEST(LsmSurelyEmpty, WritesInsideStretchesFoundFreeHaveNoBeforeImage) {
  TempDir dir;
  auto kv = open_store(dir.path());
  put_commit(*kv, "a0010", "v");
  put_commit(*kv, "a0020", "v");
  ASSERT_TRUE(kv->flush());
  put_commit(*kv, "a0040", "v");
  auto t = kv->begin(TxnMode::ReadWrite);
  put_commit(*kv, "a0015", "after");
  for (const auto& [start, end] : {std::pair{"a0011", "a0012"}, std::pair{"a0012", "a0013"},
                                   std::pair{"a0021", "a0022"}, std::pair{"a0041", "a0042"}}) {
    EXPECT_TRUE(t.range_surely_empty(start, end)) << start;
  }
  std::vector<PendingWrite> expected;
  for (const char* key : {"a0010", "a0011", "a0012", "a0015", "a0019", "a0020", "a0021", "a0030", "a0040",
                          "a0041", "a0090"}) {
    const bool deleted = std::string_view(key) == "a0030";
    ASSERT_TRUE(deleted ? t.del(key) : t.put(key, "new"));
    const bool stored = std::string_view(key) == "a0010" || std::string_view(key) == "a0020" ||
                        std::string_view(key) == "a0040";
    expected.push_back({key, stored ? std::optional<std::string>("v") : std::nullopt,
                        deleted ? std::nullopt : std::optional<std::string>("new")});
  }
  auto pending = t.journal_pending_writes();
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ(**pending, expected);
  std::vector<PendingWrite> walked;
  for (const KeyStretch& stretch : {KeyStretch{"", "a0020"}, KeyStretch{"a0020", std::nullopt}}) {
    auto r = t.visit_pending_writes_in(stretch, [&](std::string_view key, std::optional<std::string_view> before,
                                                    std::optional<std::string_view> after) -> Result<void> {
      walked.push_back({std::string(key), before ? std::optional<std::string>(*before) : std::nullopt,
                        after ? std::optional<std::string>(*after) : std::nullopt});
      return {};
    });
    ASSERT_TRUE(r && *r);
  }
  EXPECT_EQ(walked, expected);
}

}  // namespace
}  // namespace quivel_core
