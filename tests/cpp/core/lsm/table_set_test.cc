// Which tables make up the store: the live-table record that says so, what
// open does with the table files it does and does not list, and the commit
// too large for the log, which joins the store as a table of its own.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/lsm/live_tables.h"
#include "core/lsm/lsm_kv.h"
#include "lsm_test_util.h"
#include "temp_dir.h"

namespace quivel_core {
namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The tables stay as flushes and commits leave them, to be counted; the
// merges' own tests are in lsm_merge_test.cc.
LsmConfig unmerged_config() {
  LsmConfig c = small_config();
  c.background_merges = false;
  return c;
}

std::vector<std::uint64_t> live_ids(const fs::path& data_dir) {
  auto record = load_live_tables(data_dir);
  EXPECT_TRUE(record) << (record ? "" : record.error().message());
  std::vector<std::uint64_t> ids;
  if (record && *record) {
    for (const auto& t : **record) ids.push_back(t.id);
  }
  return ids;
}

TEST(LiveTablesRecord, RoundTripsAndRefusesEveryDamage) {
  TempDir dir;
  const std::vector<LiveTableEntry> tables = {{7, 0, 5}, {3, 0, 0}, {12, 1, std::uint64_t{1} << 40}};
  ASSERT_TRUE(save_live_tables(dir.path(), tables));
  EXPECT_FALSE(fs::exists(dir.path() / kLiveTablesTempName));
  auto loaded = load_live_tables(dir.path());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, tables);

  const fs::path path = dir.path() / kLiveTablesFileName;
  const std::string good = file_bytes(path);
  ASSERT_EQ(good.size(), 16u + 3 * 20 + 4);
  const std::string prefix = "invalid format: live table record " + path.string() + " is damaged: ";
  struct Case {
    std::string bytes;
    std::string why;
  };
  std::vector<Case> cases = {
      {"", "0 bytes is too short"},
      {good.substr(0, 19), "19 bytes is too short"},
      {good.substr(0, good.size() - 1), "its length does not match its count of tables"},
      {good + "x", "its length does not match its count of tables"},
      {"XLVT" + good.substr(4), "it does not start with the record's mark"},
  };
  std::string newer = good;
  newer[4] = 2;
  cases.push_back({newer, "version 2 is not one this build reads"});
  // A flipped bit past the header is found by the checksum alone.
  for (std::size_t at = 16; at < good.size(); ++at) {
    std::string flipped = good;
    flipped[at] ^= 0x10;
    cases.push_back({flipped, "its checksum does not match"});
  }
  for (const auto& c : cases) {
    write_bytes(path, c.bytes);
    auto r = load_live_tables(dir.path());
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().message(), prefix + c.why);
  }
  fs::remove(path);
  auto none = load_live_tables(dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Every flush lists the store's tables; a table file the record does not
// list (what a merge replaced, or a change that did not happen wrote) is
// removed by the next open, and one it lists that is gone fails the open.
TEST(LiveTablesOpen, ListedTablesAreTheStore) {
  TempDir dir;
  {
    auto kv = open_store(dir.path(), unmerged_config());
    put_commit(*kv, "a", "1");
    ASSERT_TRUE(kv->flush());
    put_commit(*kv, "b", "2");
    ASSERT_TRUE(kv->flush());
  }
  const fs::path sst = dir.path() / "sst";
  EXPECT_EQ(live_ids(dir.path()), (std::vector<std::uint64_t>{1, 2}));
  // An unlisted table holding a version newer than any listed one: were it
  // read, "a" would change.
  {
    auto kv = open_store(dir.path(), unmerged_config());
    put_commit(*kv, "a", "unlisted");
    ASSERT_TRUE(kv->flush());
  }
  const std::string third = file_bytes(sst / "3.sst");
  {
    auto kv = open_store(dir.path(), unmerged_config());
    put_commit(*kv, "c", "3");
  }
  // Back to the record of two tables, the third left lying as a crash
  // between its rename and the record's would leave it.
  ASSERT_TRUE(save_live_tables(dir.path(), std::vector<LiveTableEntry>{{1, 0}, {2, 0}}));
  write_bytes(sst / "9.sst", third);
  {
    auto kv = open_store(dir.path(), unmerged_config());
    EXPECT_EQ(read(*kv, "a"), "1");
    EXPECT_EQ(read(*kv, "b"), "2");
    EXPECT_EQ(names_in(sst), (std::vector<std::string>{"1.sst", "2.sst"}));
    // No id a file in the directory had is handed out again.
    EXPECT_GE(kv->next_sstable_id(), 10u);
  }

  fs::remove(sst / "2.sst");
  auto missing = LsmKV::open_with_config(dir.path(), unmerged_config());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid format: table file " + (sst / "2.sst").string() +
                                           " is missing: " + (dir.path() / "tables.live").string() + " lists it");
}

// A damaged record fails the open and changes nothing: the tables it
// listed cannot be told from those it did not.
TEST(LiveTablesOpen, DamagedRecordFailsTheOpenAndRemovesNothing) {
  TempDir dir;
  {
    auto kv = open_store(dir.path(), unmerged_config());
    put_commit(*kv, "a", "1");
    ASSERT_TRUE(kv->flush());
  }
  const fs::path record = dir.path() / kLiveTablesFileName;
  std::string bytes = file_bytes(record);
  bytes[bytes.size() - 1] ^= 1;
  write_bytes(record, bytes);
  const auto before = names_in(dir.path() / "sst");
  auto opened = LsmKV::open_with_config(dir.path(), unmerged_config());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(),
            "invalid format: live table record " + record.string() + " is damaged: its checksum does not match");
  EXPECT_EQ(names_in(dir.path() / "sst"), before);
}

// A store without the record, as one written before it existed, opens from
// its table files as it always did; its first flush lists them all.
TEST(LiveTablesOpen, StoreWithoutARecordIsReadFromItsFiles) {
  TempDir dir;
  {
    auto kv = open_store(dir.path(), unmerged_config());
    put_commit(*kv, "a", "1");
    ASSERT_TRUE(kv->flush());
    put_commit(*kv, "a", "2");
    ASSERT_TRUE(kv->flush());
  }
  fs::remove(dir.path() / kLiveTablesFileName);
  auto kv = open_store(dir.path(), unmerged_config());
  EXPECT_EQ(read(*kv, "a"), "2");
  EXPECT_FALSE(fs::exists(dir.path() / kLiveTablesFileName));
  put_commit(*kv, "b", "3");
  ASSERT_TRUE(kv->flush());
  EXPECT_EQ(live_ids(dir.path()), (std::vector<std::uint64_t>{1, 2, 3}));
}

// About 400 KiB of writes in a 128 KiB ring: the commit goes in as a table.
constexpr int kLargeKeys = 6000;
const std::string kLargeValue(40, 'n');

void fill_large(LsmTransaction& t) {
  for (int i = 0; i < kLargeKeys; ++i) {
    ASSERT_TRUE(i == 9 ? t.del(key_of(i)) : t.put(key_of(i), kLargeValue));
  }
}

TEST(LargeCommit, PastTheRingItIsATableOfItsOwn) {
  TempDir dir;
  {
    auto kv = open_store(dir.path(), unmerged_config());
    put_commit(*kv, key_of(9), "in a table");
    ASSERT_TRUE(kv->flush());
    put_commit(*kv, key_of(7), "in the memtable");
    auto before = kv->begin(TxnMode::ReadOnly);
    const auto stats = kv->runtime_stats();

    auto t = kv->begin(TxnMode::ReadWrite);
    ASSERT_NO_FATAL_FAILURE(fill_large(t));
    auto committed = t.commit_self();
    ASSERT_TRUE(committed) << committed.error().message();

    // Not through the log: the memtable's version went to a table first,
    // then the commit's own.
    EXPECT_LT(kv->runtime_stats().wal_write_bytes - stats.wal_write_bytes, 1024u);
    EXPECT_EQ(kv->runtime_stats().sstables_per_level[0], stats.sstables_per_level[0] + 2);
    EXPECT_EQ(live_ids(dir.path()), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(read(*kv, key_of(7)), kLargeValue);
    EXPECT_EQ(read(*kv, key_of(9)), std::nullopt);
    EXPECT_EQ(read(*kv, key_of(kLargeKeys - 1)), kLargeValue);
    // A transaction begun before it sees none of it.
    EXPECT_EQ(*before.get(key_of(7)), "in the memtable");
    EXPECT_EQ(*before.get(key_of(9)), "in a table");
    EXPECT_EQ(*before.get(key_of(8)), std::nullopt);
    put_commit(*kv, key_of(8), "after it");
    EXPECT_EQ(read(*kv, key_of(8)), "after it");
  }
  auto kv = open_store(dir.path(), unmerged_config());
  auto t = kv->begin(TxnMode::ReadOnly);
  EXPECT_EQ(scan_keys(t, "").size(), static_cast<std::size_t>(kLargeKeys - 1));
  EXPECT_EQ(read(*kv, key_of(7)), kLargeValue);
  EXPECT_EQ(read(*kv, key_of(8)), "after it");
  EXPECT_EQ(read(*kv, key_of(9)), std::nullopt);
}

TEST(LargeCommit, ConflictsAsAnyCommitAndLeavesNothing) {
  TempDir dir;
  auto kv = open_store(dir.path(), unmerged_config());
  put_commit(*kv, key_of(1), "old");
  auto t = kv->begin(TxnMode::ReadWrite);
  ASSERT_EQ(*t.get(key_of(1)), "old");
  put_commit(*kv, key_of(1), "newer");
  ASSERT_NO_FATAL_FAILURE(fill_large(t));
  const auto tables = kv->runtime_stats().sstables_per_level[0];
  auto refused = t.commit_self();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<Error::TxnConflict>()) << refused.error().message();
  EXPECT_EQ(kv->runtime_stats().sstables_per_level[0], tables);
  EXPECT_EQ(read(*kv, key_of(1)), "newer");
  EXPECT_EQ(read(*kv, key_of(2)), std::nullopt);
  EXPECT_EQ(names_in(dir.path() / "sst").size(), tables);
}

// In a container store the table is packed with the others and unpacked
// again, listed in the record the unpacking writes.
TEST(LargeCommit, ContainerStoreKeepsItAcrossACloseAndAnUnpacking) {
  TempDir dir;
  LsmConfig config = unmerged_config();
  config.container = ContainerMode::automatic();
  const fs::path data_dir = dir.path() / "db.quivel.d";
  {
    auto kv = open_store(data_dir, config);
    put_commit(*kv, key_of(7), "small");
    auto t = kv->begin(TxnMode::ReadWrite);
    ASSERT_NO_FATAL_FAILURE(fill_large(t));
    ASSERT_TRUE(t.commit_self());
    ASSERT_TRUE(kv->close());
  }
  ASSERT_FALSE(fs::exists(data_dir));
  auto kv = open_store(data_dir, config);
  // The close merged the two tables, the small commit's and the large one's.
  EXPECT_EQ(live_ids(data_dir), (std::vector<std::uint64_t>{3}));
  auto t = kv->begin(TxnMode::ReadOnly);
  EXPECT_EQ(scan_keys(t, "").size(), static_cast<std::size_t>(kLargeKeys - 1));
  EXPECT_EQ(read(*kv, key_of(7)), kLargeValue);
}

}  // namespace
}  // namespace quivel_core
