// The merges of the store's tables: which tables the policy picks, and a
// store that merges while it is read and written, against the in-memory
// store doing the same work.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/kv/any.h"
#include "core/lsm/live_tables.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/merge_policy.h"
#include "lsm_test_util.h"
#include "temp_dir.h"

namespace quivel_core {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

struct PolicyCase {
  const char* name;
  std::vector<MergeCandidate> tables;
  std::vector<std::size_t> picked;
};

MergeCandidate sized(std::uint64_t size, const char* first = "a", const char* last = "z") {
  return {size, size / 64, 0, first, last};
}

MergeCandidate deleting(std::uint64_t deletions, std::uint64_t entries, const char* first, const char* last) {
  return {entries * 32, entries, deletions, first, last};
}

TEST(MergePolicy, PicksByTheRulesInTheirOrder) {
  const std::vector<PolicyCase> cases = {
      {"one table", {sized(100)}, {}},
      {"newer half the oldest: everything", {sized(100 * kMiB), sized(30 * kMiB), sized(20 * kMiB)}, {0, 1, 2}},
      {"newer under half the oldest", {sized(100 * kMiB), sized(30 * kMiB), sized(19 * kMiB)}, {}},
      {"four of one tier",
       {sized(100 * kMiB), sized(64 * kKiB), sized(100 * kKiB), sized(70 * kKiB), sized(200 * kKiB)},
       {1, 2, 3, 4}},
      {"three of one tier wait", {sized(100 * kMiB), sized(64 * kKiB), sized(100 * kKiB), sized(70 * kKiB)}, {}},
      {"four apart in size are no tier",
       {sized(100 * kMiB), sized(64 * kKiB), sized(1 * kMiB), sized(5 * kMiB), sized(20 * kMiB)},
       {}},
      {"mostly deletions: with the older tables it overlaps",
       {sized(100 * kMiB, "a", "m"), sized(1 * kMiB, "x", "z"), deleting(2000, 2000, "c", "f")},
       {0, 2}},
      {"deletions with nothing older under them",
       {sized(100 * kMiB, "a", "m"), deleting(2000, 2000, "p", "q")},
       {}},
      {"too few deletions", {sized(100 * kMiB, "a", "m"), deleting(1000, 1000, "c", "f")}, {}},
      {"deletions under half", {sized(100 * kMiB, "a", "m"), deleting(2000, 4001, "c", "f")}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_merge(c.tables), c.picked) << c.name;
}

// Flushes at every few commits, so that the workload makes many tables.
// The merges happen where the test asks for them.
LsmConfig merging_config() {
  LsmConfig c = small_config();
  c.memtable_flush_threshold = 2048;
  c.max_immutable_memtables = 0;
  c.background_merges = false;
  return c;
}

std::size_t live_table_count(const fs::path& data_dir) {
  auto record = load_live_tables(data_dir);
  EXPECT_TRUE(record && *record);
  return record && *record ? (*record)->size() : 0;
}

std::uint64_t table_bytes(const fs::path& data_dir) {
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(data_dir / "sst")) total += e.file_size();
  return total;
}

// Descriptors of this process open on removed table files, which keep
// their disk space while they stay open.
std::size_t open_removed_tables() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.find("/sst/") != std::string::npos && target.ends_with(" (deleted)")) ++n;
  }
  return n;
}

using State = std::map<std::string, std::string>;

template <class Txn>
State scan_all(Txn& t) {
  auto scan = t.scan_prefix("");
  EXPECT_TRUE(scan) << (scan ? "" : scan.error().message());
  State state;
  if (!scan) return state;
  auto pairs = (*scan)->collect();
  EXPECT_TRUE(pairs) << (pairs ? "" : pairs.error().message());
  if (!pairs) return state;
  for (auto& p : *pairs) state.emplace(std::move(p.key), std::move(p.value));
  return state;
}

// Random puts, overwrites and deletions over a few hundred keys, the same
// on both stores; read-only transactions opened at random points stay open
// for a while; merges are forced at random points. Every open snapshot of
// the disk store reads what the in-memory store's snapshot of the same
// moment reads, by scan and by point reads, before and after each merge.
TEST(LsmMerges, SnapshotsReadAsTheInMemoryStoreWhateverMerges) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir dir;
    auto disk = open_store(dir.path() / "db", merging_config());
    auto memory = StorageFactory::create(StorageMode::memory(std::nullopt));
    ASSERT_TRUE(memory);
    std::mt19937 rng(seed);
    struct Snapshot {
      LsmTransaction disk;
      AnyKVTransaction memory;
    };
    std::vector<std::unique_ptr<Snapshot>> open;
    const auto check = [&](const char* when) {
      for (auto& s : open) {
        const State want = scan_all(s->memory);
        ASSERT_EQ(scan_all(s->disk), want) << when;
        for (int k = 0; k < 400; k += 7) {
          const std::string key = key_of(k);
          auto got = s->disk.get(key);
          auto expected = s->memory.get(key);
          ASSERT_TRUE(got && expected);
          ASSERT_EQ(*got, *expected) << when << ": " << key;
        }
      }
    };
    for (int step = 0; step < 600; ++step) {
      auto d = disk->begin(TxnMode::ReadWrite);
      auto m = memory->begin(TxnMode::ReadWrite);
      const int writes = 1 + static_cast<int>(rng() % 8);
      for (int w = 0; w < writes; ++w) {
        const std::string key = key_of(static_cast<int>(rng() % 400));
        if (rng() % 4 == 0) {
          ASSERT_TRUE(d.del(key));
          ASSERT_TRUE(m.del(key));
        } else {
          const std::string value = "s" + std::to_string(step) + std::string(rng() % 200, 'v');
          ASSERT_TRUE(d.put(key, value));
          ASSERT_TRUE(m.put(key, value));
        }
      }
      ASSERT_TRUE(d.commit_self());
      ASSERT_TRUE(m.commit_self());
      if (rng() % 40 == 0) {
        open.push_back(std::make_unique<Snapshot>(Snapshot{disk->begin(TxnMode::ReadOnly), memory->begin(TxnMode::ReadOnly)}));
      }
      if (open.size() > 4 || (!open.empty() && rng() % 60 == 0)) open.erase(open.begin() + rng() % open.size());
      if (rng() % 50 == 0) {
        ASSERT_NO_FATAL_FAILURE(check("before a merge"));
        auto settled = disk->settle_merges();
        ASSERT_TRUE(settled) << settled.error().message();
        ASSERT_NO_FATAL_FAILURE(check("after a merge"));
      }
    }
    open.clear();
    ASSERT_TRUE(disk->settle_merges());
    EXPECT_GT(disk->runtime_stats().compaction_count, 0u);
    State want;
    {
      auto last = memory->begin(TxnMode::ReadOnly);
      want = scan_all(last);
      auto now = disk->begin(TxnMode::ReadOnly);
      EXPECT_EQ(scan_all(now), want);
    }
    ASSERT_TRUE(disk->close());
    disk.reset();
    auto reopened = open_store(dir.path() / "db", merging_config());
    auto after = reopened->begin(TxnMode::ReadOnly);
    EXPECT_EQ(scan_all(after), want);
  }
}

// Whole rewrites of the same keys: the tables stay within about one and a
// half rewrites' size, and the inputs' files leave the disk.
TEST(LsmMerges, RewritesOfTheSameKeysStayCompact) {
  TempDir dir;
  auto kv = open_store(dir.path(), merging_config());
  std::uint64_t one_round = 0;
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 300; i += 10) {
      auto t = kv->begin(TxnMode::ReadWrite);
      for (int k = i; k < i + 10; ++k) ASSERT_TRUE(t.put(key_of(k), "round " + std::to_string(round)));
      ASSERT_TRUE(t.commit_self());
    }
    ASSERT_TRUE(kv->flush());
    ASSERT_TRUE(kv->settle_merges());
    if (round == 0) one_round = table_bytes(dir.path());
  }
  EXPECT_LE(table_bytes(dir.path()), one_round * 2);
  EXPECT_LE(names_in(dir.path() / "sst").size(), 4u);
  EXPECT_EQ(read(*kv, key_of(299)), "round 11");
}

// Deleting what a table holds takes it off the disk once merged.
TEST(LsmMerges, DeletedRangeLeavesTheDisk) {
  TempDir dir;
  LsmConfig config = small_config();
  config.background_merges = false;
  auto kv = open_store(dir.path(), config);
  {
    auto t = kv->begin(TxnMode::ReadWrite);
    for (int k = 0; k < 3000; ++k) ASSERT_TRUE(t.put(key_of(k), "row"));
    ASSERT_TRUE(t.commit_self());
  }
  put_commit(*kv, "other", "stays");
  ASSERT_TRUE(kv->flush());
  const std::uint64_t loaded = table_bytes(dir.path());
  {
    auto t = kv->begin(TxnMode::ReadWrite);
    for (int k = 0; k < 3000; ++k) ASSERT_TRUE(t.del(key_of(k)));
    ASSERT_TRUE(t.commit_self());
  }
  ASSERT_TRUE(kv->flush());
  ASSERT_TRUE(kv->settle_merges());
  EXPECT_LT(table_bytes(dir.path()), loaded / 20);
  auto t = kv->begin(TxnMode::ReadOnly);
  EXPECT_EQ(scan_all(t), (State{{"other", "stays"}}));
}

// A transaction begun before a merge reads the merged tables' files to its
// end; they go once it has.
TEST(LsmMerges, AReaderKeepsTheFilesItReadsUntilItEnds) {
  TempDir dir;
  LsmConfig config = small_config();
  config.background_merges = false;
  auto kv = open_store(dir.path(), config);
  for (int round = 0; round < 4; ++round) {
    put_commit(*kv, key_of(round), "v" + std::to_string(round));
    ASSERT_TRUE(kv->flush());
  }
  State want;
  for (int round = 0; round < 4; ++round) want[key_of(round)] = "v" + std::to_string(round);
  auto reader = kv->begin(TxnMode::ReadOnly);
  auto scan = reader.scan_prefix("");
  ASSERT_TRUE(scan);
  const auto before = names_in(dir.path() / "sst");
  ASSERT_TRUE(kv->settle_merges());
  EXPECT_EQ(live_table_count(dir.path()), 1u);
  // Only the record says which file is live; the old ones are still there.
  EXPECT_EQ(names_in(dir.path() / "sst").size(), before.size() + 1);
  auto pairs = (*scan)->collect();
  ASSERT_TRUE(pairs) << pairs.error().message();
  EXPECT_EQ(pairs->size(), 4u);
  EXPECT_EQ(scan_all(reader), want);
  scan->reset();
  ASSERT_TRUE(reader.rollback_self());
  EXPECT_EQ(names_in(dir.path() / "sst").size(), 1u);
  EXPECT_EQ(open_removed_tables(), 0u);
  auto fresh = kv->begin(TxnMode::ReadOnly);
  EXPECT_EQ(scan_all(fresh), want);
}

}  // namespace
}  // namespace quivel_core
