#include "core/lsm/lsm_kv.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "core/kv/any.h"
#include "core/lsm/checkpoint.h"

namespace quivel_core {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("quivel_lsm_" + std::to_string(::getpid()) + "_" + info->test_suite_name() + "_" + info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Small files so tests stay small: a 2 x 64 KiB log ring, no container.
LsmConfig small_config() {
  LsmConfig c;
  c.wal.segment_size = 64 * 1024;
  c.wal.max_segments = 2;
  c.container = ContainerMode::off();
  c.block_size = 256;
  return c;
}

std::shared_ptr<LsmKV> open_store(const fs::path& dir, const LsmConfig& config = small_config()) {
  auto store = LsmKV::open_with_config(dir, config);
  EXPECT_TRUE(store) << (store ? "" : store.error().message());
  return store ? *store : nullptr;
}

void put_commit(LsmKV& kv, const std::string& key, const std::string& value) {
  auto t = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.put(key, value));
  auto r = t.commit_self();
  ASSERT_TRUE(r) << r.error().message();
}

std::optional<std::string> read(LsmKV& kv, const std::string& key) {
  auto t = kv.begin(TxnMode::ReadOnly);
  auto v = t.get(key);
  EXPECT_TRUE(v) << (v ? "" : v.error().message());
  return v ? *v : std::nullopt;
}

std::vector<std::string> scan_keys(LsmTransaction& t, std::string_view prefix) {
  auto scan = t.scan_prefix(prefix);
  EXPECT_TRUE(scan);
  std::vector<std::string> keys;
  for (auto& p : (*scan)->collect()) keys.push_back(p.key);
  return keys;
}

std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%06d", i);
  return buf;
}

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
  auto pairs = (*scan)->collect();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (KVPair{"p/a", "memtable"}));
  EXPECT_EQ(pairs[1], (KVPair{"p/c", "sst"}));
  EXPECT_EQ(pairs[2], (KVPair{"p/d", "pending"}));
  EXPECT_TRUE(t.read_set().contains("p/b"));

  auto range = t.scan_range("p/b", "q/y");
  ASSERT_TRUE(range);
  EXPECT_EQ((*range)->collect().size(), 3u);  // p/c, p/d, q/x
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
  EXPECT_FALSE(t.scan_prefix(""));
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

// ---- container stores ----

LsmConfig container_config() {
  LsmConfig c = small_config();
  c.container = ContainerMode::automatic();
  return c;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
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

// ---- crash safety ----

// A child commits numbered batches of three keys and reports each success
// on a pipe; it is killed at a random moment. Every reported commit must be
// there whole, and nothing else but the one in flight.
TEST(LsmCrashTest, KilledWriterLosesNoReportedCommit) {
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
      auto kv = LsmKV::open_with_config(dir.path(), small_config());
      if (!kv) ::_exit(2);
      for (int i = reported + 1;; ++i) {
        auto t = (*kv)->begin(TxnMode::ReadWrite);
        for (const char* part : {"a", "b", "c"}) (void)t.put(key_of(i) + part, std::to_string(i));
        if (!t.commit_self()) ::_exit(3);
        if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(4);
      }
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int n;
    while (::read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);

    auto kv = open_store(dir.path());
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

}  // namespace
}  // namespace quivel_core
