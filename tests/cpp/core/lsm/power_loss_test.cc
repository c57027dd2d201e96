// Power loss at every sync: a store runs a workload while a recorder notes
// what each sync made durable; then a store is opened on the tree each
// crash point leaves and must hold every commit acknowledged before it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs.h"
#include "core/lsm/checkpoint.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/wal.h"
#include "power_loss.h"
#include "temp_dir.h"
#include "wal_test_util.h"

namespace quivel_core {
namespace {

namespace fs = std::filesystem;


// Installed for one workload only: the stores opened on images must not
// add syncs to the record they are checked against.
class ObserverScope {
 public:
  explicit ObserverScope(SyncObserver& observer) { set_sync_observer(&observer); }
  ~ObserverScope() { set_sync_observer(nullptr); }
  ObserverScope(const ObserverScope&) = delete;
  ObserverScope& operator=(const ObserverScope&) = delete;
};

// Every file and directory under `dir`, a directory as its path with a trailing '/'.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      tree[rel + "/"] = "";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream content;
      content << in.rdbuf();
      tree[rel] = content.str();
    }
  }
  return tree;
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void sync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_TRUE(sync_data(fd));
  ::close(fd);
}

// The model itself: were it to keep more than the syncs made durable, every
// store would pass the crash test below.
TEST(PowerLossModel, KeepsOnlyWhatWasSynced) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root);
  write_file(root / "old", "base");

  std::atomic<int> progress{0};
  PowerLossRecorder recorder(progress);
  ASSERT_TRUE(recorder.begin(root));
  {
    ObserverScope scope(recorder);
    fs::create_directory(root / "d");
    write_file(root / "d" / "f", "one");
    ASSERT_NO_FATAL_FAILURE(sync_file(root / "d" / "f"));
    progress = 1;
    ASSERT_TRUE(sync_dir(root));
    ASSERT_TRUE(sync_dir(root / "d"));
    write_file(root / "d" / "f", "one, two");
    write_file(root / "d" / "g", "unlisted");
    ASSERT_NO_FATAL_FAILURE(sync_file(root / "d" / "g"));
    fs::rename(root / "old", root / "new");
    fs::remove(root / "d" / "f");
    ASSERT_TRUE(sync_dir(root / "d"));
  }
  ASSERT_TRUE(recorder.status());
  ASSERT_EQ(recorder.sync_count(), 5u);

  using Tree = std::map<std::string, std::string>;
  const Tree expected[] = {
      {{"old", "base"}},                                   // before any sync
      {{"old", "base"}},                                   // f's data, but no entry for d
      {{"old", "base"}, {"d/", ""}},                       // d, never synced itself, is empty
      {{"old", "base"}, {"d/", ""}, {"d/f", "one"}},       // the rewrite of f was never synced
      {{"old", "base"}, {"d/", ""}, {"d/f", "one"}},       // g synced, but not listed; the rename lost
      {{"old", "base"}, {"d/", ""}, {"d/g", "unlisted"}},  // f removed, g listed
  };
  const int progress_at[] = {0, 0, 1, 1, 1, 1};
  for (std::size_t syncs = 0; syncs <= recorder.sync_count(); ++syncs) {
    const fs::path image = tmp.path() / ("image" + std::to_string(syncs));
    ASSERT_TRUE(recorder.materialize(syncs, image)) << syncs;
    EXPECT_EQ(tree_of(image), expected[syncs]) << "crash after sync " << syncs;
    EXPECT_EQ(recorder.progress_after(syncs), progress_at[syncs]) << syncs;
  }
  EXPECT_FALSE(recorder.materialize(0, tmp.path() / "image0")) << "an image replaces nothing";
}

// ---- the store under power loss ----

constexpr int kKeysPerCommit = 4;

std::string key_of(int commit, int j) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "k%04d-%d", commit, j);
  return buf;
}

// Long enough that a few commits fill the 4 KiB memtable.
std::string value_of(int commit, int j) {
  return key_of(commit, j) + std::string(200, static_cast<char>('a' + (commit + j) % 26));
}

// Every thirteenth commit is too large for the log (more than a quarter of
// the 128 KiB ring the cases use) and goes in as a table of its own.
constexpr int kKeysPerLargeCommit = 200;
bool is_large(int c) { return c % 13 == 12; }

// Commit c writes its own keys, overwrites "last" and deletes a key of
// commit c - 3, so recovery must also get overwrites and deletions across
// memtables, SSTables and the log right.
std::vector<WalBatchOp> writes_of(int c) {
  std::vector<WalBatchOp> ops;
  const int keys = is_large(c) ? kKeysPerLargeCommit : kKeysPerCommit;
  for (int j = 0; j < keys; ++j) ops.push_back({WalOpType::Put, key_of(c, j), value_of(c, j)});
  ops.push_back({WalOpType::Put, "last", std::to_string(c)});
  if (c >= 3) ops.push_back({WalOpType::Delete, key_of(c - 3, 0), std::nullopt});
  return ops;
}

using State = std::map<std::string, std::string>;

State state_after(int commits) {
  State state;
  for (int c = 0; c < commits; ++c) {
    for (auto& op : writes_of(c)) {
      if (op.value) {
        state[op.key] = *op.value;
      } else {
        state.erase(op.key);
      }
    }
  }
  return state;
}

State read_all(LsmKV& kv) {
  auto t = kv.begin(TxnMode::ReadOnly);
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

// Which prefix of the workload `state` is, for the failure message.
std::string describe(const State& state, int total) {
  for (int n = 0; n <= total; ++n) {
    if (state == state_after(n)) return "the state after " + std::to_string(n) + " commits";
  }
  return "no prefix of the commits (" + std::to_string(state.size()) + " keys, last=" +
         (state.contains("last") ? state.at("last") : std::string("none")) + ")";
}

std::shared_ptr<LsmKV> open_store(const fs::path& dir, const LsmConfig& config) {
  auto kv = LsmKV::open_with_config(dir, config);
  EXPECT_TRUE(kv) << (kv ? "" : kv.error().message());
  return kv ? *kv : nullptr;
}

// The next commit of the workload; acknowledged once it returns.
void commit_next(LsmKV& kv, std::atomic<int>& acknowledged, int n = 1) {
  for (int i = 0; i < n; ++i) {
    const int c = acknowledged.load();
    auto t = kv.begin(TxnMode::ReadWrite);
    for (auto& op : writes_of(c)) {
      ASSERT_TRUE(op.value ? t.put(op.key, *op.value) : t.del(op.key));
    }
    auto r = t.commit_self();
    ASSERT_TRUE(r) << "commit " << c << ": " << r.error().message();
    acknowledged.fetch_add(1);
  }
}

// Opens a store on the image of a crash after `syncs` syncs and checks it
// against the commits acknowledged by then: what is wrong, if anything.
std::optional<std::string> check_image(const PowerLossRecorder& recorder, std::size_t syncs, const fs::path& image,
                                       const fs::path& data_dir_in_image, const LsmConfig& config, int total) {
  const int acked = recorder.progress_after(syncs);
  fs::remove_all(image);
  if (auto made = recorder.materialize(syncs, image); !made) return "no image: " + made.error().message();
  std::optional<std::string> wrong;
  {
    auto opened = LsmKV::open_with_config(data_dir_in_image, config);
    if (!opened) {
      fs::remove_all(image);
      return "open failed: " + opened.error().message();
    }
    LsmKV& kv = **opened;
    // A commit in flight at the crash may be there whole or not at all.
    const State got = read_all(kv);
    if (got != state_after(acked) && (acked == total || got != state_after(acked + 1))) {
      wrong = "the store holds " + describe(got, total);
    }
    // The recovered store must go on numbering commits above everything
    // it holds, or a new write would hide behind an old one.
    auto t = kv.begin(TxnMode::ReadWrite);
    auto committed = t.put("last", "after recovery");
    if (committed) committed = t.commit_self();
    if (!committed) {
      wrong = "a commit after recovery failed: " + committed.error().message();
    } else if (kv.begin(TxnMode::ReadOnly).get("last") != std::optional<std::string>("after recovery")) {
      wrong = "a commit after recovery is not visible";
    }
  }
  fs::remove_all(image);
  if (wrong) *wrong = std::to_string(acked) + " commits acknowledged, " + *wrong;
  return wrong;
}

// Every crash point of the recorded workload, each checked on a fresh image.
void check_every_crash_point(const PowerLossRecorder& recorder, const fs::path& image,
                             const fs::path& data_dir_in_image, const LsmConfig& config, int total) {
  auto recorded = recorder.status();
  ASSERT_TRUE(recorded) << recorded.error().message();
  int failed = 0;
  for (std::size_t syncs = 0; syncs <= recorder.sync_count(); ++syncs) {
    auto wrong = check_image(recorder, syncs, image, data_dir_in_image, config, total);
    if (!wrong) continue;
    // The first few say what goes wrong; the count says how widely.
    if (++failed <= 3) ADD_FAILURE() << "crash after sync " << syncs << ": " << *wrong;
  }
  EXPECT_EQ(failed, 0) << "of " << recorder.sync_count() + 1 << " crash points";
}

struct Case {
  const char* name;
  WalSyncMode sync_mode;
  bool container;
  std::uint64_t max_immutable_memtables;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

LsmConfig config_for(const Case& c) {
  LsmConfig config;
  config.wal.segment_size = 64 * 1024;
  config.wal.max_segments = 2;
  config.wal.sync_mode = c.sync_mode;
  config.container = c.container ? ContainerMode::automatic() : ContainerMode::off();
  config.block_size = 256;
  config.memtable_flush_threshold = 4096;
  config.max_immutable_memtables = c.max_immutable_memtables;
  // The recorder reads the tree at each sync, which a merge removing files
  // beside it would race; the merges' own case settles them in between.
  config.background_merges = false;
  return config;
}

// The data directory one level below a directory that does not exist yet,
// so the first open creates both.
fs::path data_dir_under(const fs::path& root, const Case& c) {
  return root / "sub" / (c.container ? "db.quivel.d" : "db");
}

class PowerLossTest : public ::testing::TestWithParam<Case> {};

TEST_P(PowerLossTest, EveryCrashPointKeepsAcknowledgedCommits) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root);
  const fs::path data_dir = data_dir_under(root, GetParam());
  const LsmConfig config = config_for(GetParam());

  std::atomic<int> acknowledged{0};
  PowerLossRecorder recorder(acknowledged);
  ASSERT_TRUE(recorder.begin(root));
  {
    ObserverScope scope(recorder);
    auto kv = open_store(data_dir, config);
    ASSERT_TRUE(kv);
    ASSERT_NO_FATAL_FAILURE(commit_next(*kv, acknowledged, 10));
    // Otherwise no crash point would fall inside a flush that commits started.
    ASSERT_GT(kv->runtime_stats().sstables_per_level.at(0), 0u) << "the commits alone wrote no table";
    auto flushed = kv->flush();
    ASSERT_TRUE(flushed) << flushed.error().message();
    ASSERT_NO_FATAL_FAILURE(commit_next(*kv, acknowledged, 8));
    auto converged = kv->converge();
    ASSERT_TRUE(converged) << converged.error().message();
    ASSERT_NO_FATAL_FAILURE(commit_next(*kv, acknowledged, 8));
    auto closed = kv->close();
    ASSERT_TRUE(closed) << closed.error().message();
    // With a container the drop packs the store and removes the working
    // directory, and the reopen unpacks it again.
    kv.reset();
    kv = open_store(data_dir, config);
    ASSERT_TRUE(kv);
    ASSERT_NO_FATAL_FAILURE(commit_next(*kv, acknowledged, 14));
  }
  check_every_crash_point(recorder, tmp.path() / "image", data_dir_under(tmp.path() / "image", GetParam()), config,
                          acknowledged.load());
}

const Case kCases[] = {
    {"AlwaysDirectory", WalSyncMode::always(), false, 1},
    {"AlwaysContainer", WalSyncMode::always(), true, 0},
    {"BatchedDirectory", WalSyncMode::batched(1024, 10), false, 0},
    {"BatchedContainer", WalSyncMode::batched(1024, 10), true, 1},
    {"NeverDirectory", WalSyncMode::never(), false, 1},
    {"NeverContainer", WalSyncMode::never(), true, 0},
};

INSTANTIATE_TEST_SUITE_P(PowerLoss, PowerLossTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// More commits than the log ring holds: the log wraps over what flushes
// released while it keeps the rest, and no crash on the way loses a commit.
TEST(PowerLossRing, WrappedLogKeepsItsCommits) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  fs::create_directories(root);
  const LsmConfig config = config_for({"", WalSyncMode::always(), false, 1});
  std::atomic<int> acknowledged{0};
  PowerLossRecorder recorder(acknowledged);
  ASSERT_TRUE(recorder.begin(root));
  {
    ObserverScope scope(recorder);
    auto kv = open_store(root / "db", config);
    ASSERT_TRUE(kv);
    // About 1 KiB a commit in a 128 KiB ring: it wraps twice.
    ASSERT_NO_FATAL_FAILURE(commit_next(*kv, acknowledged, 320));
    ASSERT_GT(kv->runtime_stats().wal_write_bytes, 2u * config.wal.segment_size * config.wal.max_segments);
  }
  check_every_crash_point(recorder, tmp.path() / "image", tmp.path() / "image" / "db", config, acknowledged.load());
}

// Merges cut at every step: the merged table written and renamed, the
// record of the live tables replaced, the inputs' files removed. No crash
// loses a commit or reads one torn, whether the merge is in place or not.
TEST(PowerLossMerge, EveryStepOfAMergeKeepsTheCommits) {
  for (const bool container : {false, true}) {
    SCOPED_TRACE(container ? "container" : "directory");
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    fs::create_directories(root);
    const Case c{"", WalSyncMode::always(), container, 0};
    const LsmConfig config = config_for(c);
    std::atomic<int> acknowledged{0};
    PowerLossRecorder recorder(acknowledged);
    ASSERT_TRUE(recorder.begin(root));
    {
      ObserverScope scope(recorder);
      auto kv = open_store(data_dir_under(root, c), config);
      ASSERT_TRUE(kv);
      ASSERT_NO_FATAL_FAILURE(commit_next(*kv, acknowledged, 20));
      ASSERT_GE(kv->runtime_stats().sstables_per_level.at(0), 4u) << "too few tables to merge";
      auto settled = kv->settle_merges();
      ASSERT_TRUE(settled) << settled.error().message();
      ASSERT_GT(kv->runtime_stats().compaction_count, 0u);
      ASSERT_NO_FATAL_FAILURE(commit_next(*kv, acknowledged, 16));
      settled = kv->settle_merges();
      ASSERT_TRUE(settled) << settled.error().message();
      ASSERT_NO_FATAL_FAILURE(commit_next(*kv, acknowledged, 4));
    }
    check_every_crash_point(recorder, tmp.path() / "image", data_dir_under(tmp.path() / "image", c), config,
                            acknowledged.load());
  }
}

// A store whose log is in the legacy layout is migrated by its first open;
// the commits of the old log must survive a crash at every step of that too.
// The old checkpoint lies above them, as a migration may find it.
TEST(PowerLossMigration, LegacyLogKeepsItsCommits) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path data_dir = root / "db";
  fs::create_directories(data_dir / "sst");
  const LsmConfig config = config_for({"", WalSyncMode::always(), false, 1});
  constexpr int kLegacyCommits = 3;
  {
    auto log = WalWriter::create(data_dir / "lsm.wal", config.wal, 50);
    ASSERT_TRUE(log) << log.error().message();
    for (int c = 0; c < kLegacyCommits; ++c) {
      ASSERT_TRUE(log->append_with_stats(WalEntry{50u + static_cast<std::uint64_t>(c), WalEntry::Batch{writes_of(c)}}));
    }
  }
  const auto layout = compute_ring_layout(config.wal.segment_size, config.wal.max_segments);
  ASSERT_TRUE(layout);
  wal_testing::set_segment_versions(data_dir / "lsm.wal", *layout, 1);
  ASSERT_TRUE(save_checkpoint_meta(data_dir / kCheckpointFileName, CheckpointMeta::at(100)));

  std::atomic<int> acknowledged{kLegacyCommits};
  PowerLossRecorder recorder(acknowledged);
  ASSERT_TRUE(recorder.begin(root));
  {
    ObserverScope scope(recorder);
    auto kv = open_store(data_dir, config);
    ASSERT_TRUE(kv);
    EXPECT_EQ(read_all(*kv), state_after(kLegacyCommits));
    ASSERT_NO_FATAL_FAILURE(commit_next(*kv, acknowledged, 8));
    auto flushed = kv->flush();
    ASSERT_TRUE(flushed) << flushed.error().message();
    ASSERT_NO_FATAL_FAILURE(commit_next(*kv, acknowledged, 3));
  }
  check_every_crash_point(recorder, tmp.path() / "image", tmp.path() / "image" / "db", config, acknowledged.load());
}

}  // namespace
}  // namespace quivel_core
