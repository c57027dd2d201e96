#include "core/kv/owned_lsm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "core/kv/any.h"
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

// A disk store in a temporary directory: a 2 x 64 KiB log, no container and
// small blocks, so a few keys span several blocks.
class OwnedLsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("quivel_owned_lsm_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    kv_.reset();
    fs::remove_all(dir_);
  }

  static LsmConfig small_config() {
    LsmConfig c;
    c.wal.segment_size = 64 * 1024;
    c.wal.max_segments = 2;
    c.container = ContainerMode::off();
    c.block_size = 256;
    c.background_merges = false;  // the sources stay as the commits left them
    return c;
  }

  AnyKV& open(const LsmConfig& config = small_config()) {
    auto kv = StorageFactory::create(StorageMode::disk(dir_ / "db", config));
    EXPECT_TRUE(kv) << kv.error().message();
    kv_.emplace(std::move(*kv));
    return *kv_;
  }

  LsmKV& lsm() { return **kv_->lsm(); }

  void flush() {
    auto r = lsm().flush();
    ASSERT_TRUE(r) << r.error().message();
  }

  std::uint64_t sstables() { return lsm().runtime_stats().sstables_per_level.at(0); }

  // Flips a byte in the middle of one data block of an SSTable file in
  // place, so a reader already open on it reads the damage.
  void damage_block(std::uint64_t table_id, std::size_t block) {
    auto reader = lsm().sstable_reader(table_id);
    ASSERT_TRUE(reader);
    const auto& entry = (*reader)->index().at(block);
    std::fstream f(dir_ / "db" / "sst" / (std::to_string(table_id) + ".sst"),
                   std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    const auto at = static_cast<std::streamoff>(entry.offset + entry.length / 2);
    f.seekg(at);
    char c = 0;
    f.get(c);
    f.seekp(at);
    f.put(static_cast<char>(c ^ 0x5A));
    ASSERT_TRUE(f.flush());
  }

  fs::path dir_;
  std::optional<AnyKV> kv_;
};

// The cursor reads the store as of its transaction's begin however the
// store changes under it: commits, deletions, and flushes that move the
// versions it reads from memtables into new SSTables.
TEST_F(OwnedLsmTest, CursorStaysValidAcrossCommitsAndFlushes) {
  auto& kv = open();
  for (int i = 0; i < 40; ++i) commit_put(kv, fmt_key(i), "old");
  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadOnly);
  auto cursor = *t->scan_prefix("key");
  auto first = cursor->next_entry();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->key, fmt_key(0));

  for (int i = 0; i < 40; ++i) commit_put(kv, fmt_key(i), "new");
  ASSERT_NO_FATAL_FAILURE(flush());
  for (int i = 0; i < 40; i += 2) commit_delete(kv, fmt_key(i));
  commit_put(kv, fmt_key(5) + "x", "born later");
  ASSERT_NO_FATAL_FAILURE(flush());
  EXPECT_GE(sstables(), 2u);

  auto rest = drain(*cursor);
  ASSERT_EQ(rest.size(), 39u);
  for (const auto& p : rest) EXPECT_EQ(p.value, "old") << p.key;
  // A cursor opened now sees only SSTables; the flushes kept the versions
  // the transaction reads.
  auto again = drain(**t->scan_prefix("key"));
  ASSERT_EQ(again.size(), 40u);
  for (const auto& p : again) EXPECT_EQ(p.value, "old") << p.key;
  EXPECT_EQ(**t->get(fmt_key(0)), "old");

  auto now = kv.begin_owned_kv_transaction(TxnMode::ReadOnly);
  EXPECT_EQ(drain(**now->scan_prefix("key")).size(), 21u);
}

// Cursors hold no lock of the store: on the thread that keeps one open,
// other transactions commit and the store flushes and converges. Only the
// cursor's own transaction refuses to commit until the cursor is done.
TEST_F(OwnedLsmTest, CommitOnTheThreadThatHoldsACursor) {
  auto& kv = open();
  for (int i = 0; i < 10; ++i) commit_put(kv, fmt_key(i), "v");
  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  auto cursor = *t->scan_from("");
  ASSERT_TRUE(cursor->next_entry()->has_value());
  EXPECT_EQ(error_text(t->commit()), "transaction is closed");

  auto other = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  ASSERT_TRUE(other->put("zz", "1"));
  ASSERT_TRUE(other->commit());
  commit_put(kv, "zy", "2");
  ASSERT_NO_FATAL_FAILURE(flush());
  ASSERT_TRUE(lsm().converge());

  EXPECT_EQ(drain(*cursor).size(), 9u);
  ASSERT_TRUE(t->put("mine", "1"));
  EXPECT_TRUE(t->commit());
}

// The same while another thread commits and flushes as fast as it can.
TEST_F(OwnedLsmTest, CursorReadsItsSnapshotWhileAnotherThreadCommitsAndFlushes) {
  auto& kv = open();
  for (int i = 0; i < 200; ++i) commit_put(kv, fmt_key(i), "old");
  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadOnly);
  auto cursor = *t->scan_prefix("key");
  std::thread writer([&] {
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < 200; i += 3) {
        auto w = kv.begin(TxnMode::ReadWrite);
        (void)(round % 2 ? w.del(fmt_key(i)) : w.put(fmt_key(i), "new"));
        (void)w.commit_self();
      }
      (void)lsm().flush();
    }
  });
  auto all = drain(*cursor);
  writer.join();
  ASSERT_EQ(all.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(all[static_cast<std::size_t>(i)].key, fmt_key(i));
    EXPECT_EQ(all[static_cast<std::size_t>(i)].value, "old");
  }
}

// A read error ends the step that met it and leaves cursor and transaction
// usable: the step fails again on the same block, reads elsewhere work.
TEST_F(OwnedLsmTest, StepOverADamagedBlockFailsWithTheError) {
  auto& kv = open();
  for (int i = 0; i < 60; ++i) commit_put(kv, fmt_key(i), std::string(20, 'v'));
  ASSERT_NO_FATAL_FAILURE(flush());
  ASSERT_EQ(sstables(), 1u);
  const std::uint64_t id = lsm().view()->levels->at(0).at(0).meta.id;
  auto reader = *lsm().sstable_reader(id);
  ASSERT_GE(reader->index().size(), 3u);
  const std::string second_block_key = reader->index()[1].first_key;
  ASSERT_NO_FATAL_FAILURE(damage_block(id, 0));

  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  auto cursor = *t->scan_prefix("key");
  EXPECT_EQ(error_text(cursor->next_entry()), "checksum mismatch");
  EXPECT_EQ(error_text(cursor->next_entry()), "checksum mismatch");
  EXPECT_EQ(error_text(t->get(fmt_key(0))), "checksum mismatch");
  EXPECT_EQ(error_text(t->put("x", "y")), "transaction is closed");  // the cursor is still open
  ASSERT_TRUE(cursor->close());

  // A range starting inside the second block never reads the first.
  auto later = *t->scan_range(second_block_key, fmt_key(1000));
  auto rest = drain(*later);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front().key, second_block_key);
  EXPECT_EQ(rest.back().key, fmt_key(59));
  EXPECT_EQ(**t->get(fmt_key(59)), std::string(20, 'v'));
  ASSERT_TRUE(t->put("x", "y"));
  EXPECT_TRUE(t->commit());
}

// An SSTable outside the bounds is never read, so a damaged one there
// does not matter; one inside fails the cursor's first step over it.
TEST_F(OwnedLsmTest, TablesOutsideTheBoundsAreNeverRead) {
  auto& kv = open();
  commit_put(kv, "a1", "1");
  ASSERT_NO_FATAL_FAILURE(flush());
  commit_put(kv, "b1", "2");
  ASSERT_NO_FATAL_FAILURE(flush());
  commit_put(kv, "c1", "3");
  ASSERT_NO_FATAL_FAILURE(flush());
  ASSERT_EQ(sstables(), 3u);
  ASSERT_NO_FATAL_FAILURE(damage_block(lsm().view()->levels->at(0).at(1).meta.id, 0));
  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadOnly);
  EXPECT_EQ(drain(**t->scan_prefix("a")), (std::vector<KVPair>{{"a1", "1"}}));
  EXPECT_EQ(drain(**t->scan_range("b2", "z")), (std::vector<KVPair>{{"c1", "3"}}));
  EXPECT_EQ(drain(**t->scan_range("", "b1")), (std::vector<KVPair>{{"a1", "1"}}));
  {
    auto inside = *t->scan_prefix("b");
    EXPECT_EQ(error_text(inside->next_entry()), "checksum mismatch");
    ASSERT_TRUE(inside->close());
  }
  EXPECT_FALSE(t->get("b1"));
  EXPECT_EQ(drain(**t->scan_prefix("c")), (std::vector<KVPair>{{"c1", "3"}}));
  EXPECT_TRUE(t->commit());
}

// Versions of one key spread over SSTables and memtables: the newest
// visible one wins, for get and cursor alike; a newer deletion hides older
// values, and a version newer than the read sequence leaves the older one
// in an older table visible.
TEST_F(OwnedLsmTest, NewestVisibleVersionAcrossSources) {
  auto& kv = open();
  commit_put(kv, "two", "first");
  commit_put(kv, "gone", "value");
  commit_put(kv, "later", "old");
  ASSERT_NO_FATAL_FAILURE(flush());
  commit_put(kv, "two", "second");
  ASSERT_NO_FATAL_FAILURE(flush());
  commit_delete(kv, "gone");  // in the active memtable
  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  commit_put(kv, "later", "new");  // in the active memtable, after the read sequence
  ASSERT_EQ(sstables(), 2u);

  EXPECT_EQ(**t->get("two"), "second");
  EXPECT_EQ(*t->get("gone"), std::nullopt);
  EXPECT_EQ(**t->get("later"), "old");
  EXPECT_EQ(drain(**t->scan_from("")), (std::vector<KVPair>{{"later", "old"}, {"two", "second"}}));
}

// A cursor passing a key whose visible version is a deletion records it:
// the key was read as absent, so its creation since is a conflict.
TEST_F(OwnedLsmTest, CursorRecordsKeysItReadAsDeleted) {
  auto& kv = open();
  commit_put(kv, "k", "v");
  ASSERT_NO_FATAL_FAILURE(flush());
  commit_delete(kv, "k");
  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  EXPECT_TRUE(drain(**t->scan_prefix("k")).empty());
  commit_put(kv, "k", "back");
  ASSERT_TRUE(t->put("other", "x"));
  EXPECT_EQ(error_text(t->commit()), "transaction conflict");
}

// Random histories against a model: frozen memtables, SSTables and the
// active memtable all hold parts of the data while an owned transaction
// reads it with pending writes of its own.
TEST_F(OwnedLsmTest, MatchesAModelOverEverySource) {
  LsmConfig config = small_config();
  config.memtable_flush_threshold = 2000;  // seals often; a few memtables stay frozen
  config.max_immutable_memtables = 2;
  auto& kv = open(config);
  std::mt19937 rng(7);
  std::map<std::string, std::string> model;
  auto key = [&](int i) { return "k" + std::to_string(i); };
  for (int round = 0; round < 6; ++round) {
    for (int op = 0; op < 120; ++op) {
      const std::string k = key(static_cast<int>(rng() % 150));
      auto w = kv.begin(TxnMode::ReadWrite);
      if (rng() % 4 == 0) {
        ASSERT_TRUE(w.del(k));
        model.erase(k);
      } else {
        const std::string v = "v" + std::to_string(round) + "." + std::to_string(op);
        ASSERT_TRUE(w.put(k, v));
        model[k] = v;
      }
      ASSERT_TRUE(w.commit_self());
    }
    if (round == 2) {
      ASSERT_NO_FATAL_FAILURE(flush());
    }
  }
  // And some in the active memtable, over keys the other sources hold too.
  for (int i = 0; lsm().view()->active->entry_count() < 20; i += 3) {
    commit_put(kv, key(i % 150), "active" + std::to_string(i));
    model[key(i % 150)] = "active" + std::to_string(i);
  }
  ASSERT_GE(sstables(), 2u);
  ASSERT_FALSE(lsm().view()->frozen.empty());

  auto t = kv.begin_owned_kv_transaction(TxnMode::ReadWrite);
  for (int i = 0; i < 150; i += 7) {
    const std::string k = key(i);
    if (i % 2) {
      ASSERT_TRUE(t->del(k));
      model.erase(k);
    } else {
      ASSERT_TRUE(t->put(k, "pending"));
      model[k] = "pending";
    }
  }
  auto cursor = *t->scan_from("");
  std::vector<KVPair> got;
  for (int i = 0; i < 10; ++i) {
    auto e = cursor->next_entry();
    ASSERT_TRUE(e && *e);
    got.push_back(std::move(**e));
  }
  // Commits after the transaction began stay invisible to it, and the
  // memtables the cursor holds are sealed and written out meanwhile.
  for (int i = 0; i < 150; ++i) commit_put(kv, key(i), "after");
  for (auto& p : drain(*cursor)) got.push_back(std::move(p));

  std::vector<KVPair> expected;
  for (const auto& [k, v] : model) expected.push_back({k, v});
  EXPECT_EQ(got, expected);
  std::vector<KVPair> expected_range;
  for (auto it = model.lower_bound("k3"); it != model.end() && it->first < "k7"; ++it) {
    expected_range.push_back({it->first, it->second});
  }
  EXPECT_EQ(drain(**t->scan_range("k3", "k7")), expected_range);
  for (int i = 0; i < 150; ++i) {
    auto it = model.find(key(i));
    EXPECT_EQ(*t->get(key(i)), it == model.end() ? std::nullopt : std::optional(it->second)) << key(i);
  }
}

}  // namespace
}  // namespace quivel_core
