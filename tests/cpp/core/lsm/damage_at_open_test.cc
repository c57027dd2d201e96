// Damage an open finds in a store's files: a log frame that fails its check
// with a valid later frame behind it, a missing log, a missing table, a
// damaged checkpoint. Each image is what a crash leaves (the files copied
// while the store is open, every commit synced), then damaged. The open
// either reads exactly what was committed or fails naming the file to look
// at, and a failed open changes no byte of the store. Only a torn last
// frame, which a crash itself can leave, is cut off without an error.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/lsm/checkpoint.h"
#include "core/lsm/dir_lock.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/wal_format.h"
#include "sstable_test_util.h"
#include "temp_dir.h"

namespace quivel_core {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;
using testing::write_file;

enum class StoreKind { Directory, Container };

// How far the workload goes before the image is taken.
enum class Workload {
  LogOnly,    // 20 commits, every one in the log
  Flushed,    // tables 1-3 (commits 0-4, 5-9, 10-14), commits 15-19 in the log
  Converged,  // as Flushed, then converged: table 4 holds commits 15-19, the log is empty
};

constexpr int kCommits = 20;
constexpr std::uint64_t kFlushThreshold = 2048;

std::uint64_t tables_after(Workload w) {
  switch (w) {
    case Workload::LogOnly:
      return 0;
    case Workload::Flushed:
      return 3;
    case Workload::Converged:
      return 4;
  }
  return 0;
}

std::string key_of(int i) {
  return (i < 10 ? "k0" : "k") + std::to_string(i);
}

// The commits that end a table carry a value past the memtable's threshold:
// the flush then happens right after them, without a converge, which would
// write a container store back.
std::string value_of(int i, Workload w) {
  std::string v = "value " + std::to_string(i);
  if (w != Workload::LogOnly && (i == 4 || i == 9 || i == 14)) {
    v.append(kFlushThreshold, static_cast<char>('a' + i % 26));
  }
  return v;
}

using State = std::map<std::string, std::string>;

State state_after(int commits, Workload w) {
  State s;
  for (int i = 0; i < commits; ++i) s[key_of(i)] = value_of(i, w);
  return s;
}

LsmConfig config_for(StoreKind kind) {
  LsmConfig c;
  c.wal.segment_size = 8192;
  c.wal.max_segments = 4;
  c.container = kind == StoreKind::Container ? ContainerMode::automatic() : ContainerMode::off();
  c.block_size = 256;
  c.memtable_flush_threshold = kFlushThreshold;
  c.max_immutable_memtables = 0;  // a sealed memtable becomes a table at once
  c.background_merges = false;     // the tables stay where the cases expect them
  return c;
}

fs::path data_dir_in(const fs::path& root, StoreKind kind) {
  return root / (kind == StoreKind::Container ? "db.quivel.d" : "db");
}

void put_commit(LsmKV& kv, const std::string& key, const std::string& value) {
  auto t = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.put(key, value));
  auto r = t.commit_self();
  ASSERT_TRUE(r) << r.error();
}

State read_all(LsmKV& kv) {
  State state;
  auto t = kv.begin(TxnMode::ReadOnly);
  auto scan = t.scan_prefix("");
  EXPECT_TRUE(scan) << scan.error();
  if (!scan) return state;
  auto pairs = (*scan)->collect();
  EXPECT_TRUE(pairs) << pairs.error();
  if (!pairs) return state;
  for (auto& p : *pairs) state.emplace(std::move(p.key), std::move(p.value));
  return state;
}

// ---- the log as stored ----

struct Frame {
  std::uint64_t logical = 0;  // ring offset of its first byte
  std::uint64_t size = 0;     // LSN, length field, body and CRC
  std::uint64_t lsn = 0;
};

struct LogWalk {
  RingLayout layout;
  std::vector<Frame> frames;

  // File position of byte `i` of frame `f`; a frame may cross a segment end.
  std::uint64_t file_offset(const Frame& f, std::uint64_t i) const {
    return layout.file_offset((f.logical + i) % layout.ring_len);
  }
};

// The frames of the live region, from the section header's bounds and each
// frame's length field.
LogWalk walk_log(const fs::path& log, const WalConfig& wal) {
  LogWalk walk;
  auto layout = compute_ring_layout(wal.segment_size, wal.max_segments);
  EXPECT_TRUE(layout) << layout.error();
  if (!layout) return walk;
  walk.layout = *layout;
  const std::string bytes = file_bytes(log);
  if (bytes.size() < kWalSectionHeaderLen) {
    ADD_FAILURE() << log << " holds no section header";
    return walk;
  }
  const std::uint64_t ring = layout->ring_len;
  const std::uint64_t start = testing::le_u64(bytes, 0) & ~kWalFlagBit;
  const std::uint64_t end_field = testing::le_u64(bytes, 8);
  const std::uint64_t end = end_field & ~kWalFlagBit;
  const std::uint64_t used = (end_field & kWalFlagBit) != 0 ? ring : (end + ring - start) % ring;
  auto field = [&](std::uint64_t logical, int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
      const auto b = static_cast<unsigned char>(bytes.at(layout->file_offset((logical + i) % ring)));
      v |= std::uint64_t{b} << (8 * i);
    }
    return v;
  };
  for (std::uint64_t done = 0; done < used;) {
    const std::uint64_t at = (start + done) % ring;
    const Frame f{at, field(at + 8, 4) + kWalFrameHeaderLen, field(at, 8)};
    if (f.size < kWalFrameOverhead || f.size > used - done) {
      ADD_FAILURE() << "frame at ring offset " << at << " has an impossible size " << f.size;
      break;
    }
    walk.frames.push_back(f);
    done += f.size;
  }
  return walk;
}

void flip_byte_at(const fs::path& p, std::uint64_t offset, unsigned char mask) {
  std::string bytes = file_bytes(p);
  ASSERT_LT(offset, bytes.size()) << p;
  bytes[offset] = static_cast<char>(bytes[offset] ^ mask);
  write_file(p, bytes);
}

// ---- images ----

// A crash image of one store kind after one workload.
struct Image {
  StoreKind kind = StoreKind::Directory;
  LsmConfig config;
  fs::path root;  // the data directory, and beside it a container's file
  fs::path data_dir;
  LogWalk walk;  // the log before any damage

  fs::path log() const { return data_dir / "lsm.wal"; }
  fs::path checkpoint() const { return data_dir / kCheckpointFileName; }
  fs::path sst(std::uint64_t id) const { return data_dir / "sst" / (std::to_string(id) + ".sst"); }
};

// Runs the workload on a store under `work` and copies its files to
// `image` while it is open: every commit was synced, so that is what a
// crash leaves. A container store is converged once first, so that its
// file exists, empty, as any store's does after its first close.
void make_image(const fs::path& work, const fs::path& image, StoreKind kind, Workload w, Image& out) {
  out.kind = kind;
  out.config = config_for(kind);
  out.root = image;
  out.data_dir = data_dir_in(image, kind);
  const fs::path data_dir = data_dir_in(work, kind);
  auto kv = LsmKV::open_with_config(data_dir, out.config);
  ASSERT_TRUE(kv) << kv.error();
  if (kind == StoreKind::Container) {
    auto c = (*kv)->converge();
    ASSERT_TRUE(c) << c.error();
  }
  for (int i = 0; i < kCommits; ++i) ASSERT_NO_FATAL_FAILURE(put_commit(**kv, key_of(i), value_of(i, w)));
  if (w == Workload::Converged) {
    auto c = (*kv)->converge();
    ASSERT_TRUE(c) << c.error();
  }
  // The workload put its tables where the cases expect them.
  ASSERT_EQ((*kv)->next_sstable_id(), tables_after(w) + 1);
  fs::copy(work, image, fs::copy_options::recursive);
  // The lock is not the store's data; a copy of it would only be in the way.
  fs::remove(image / lock_path_for(data_dir, out.config.container).lexically_relative(work));
  out.walk = walk_log(out.log(), out.config.wal);
  if (w == Workload::LogOnly) {
    ASSERT_EQ(out.walk.frames.size(), static_cast<std::size_t>(kCommits));
  }
}

// Every file and directory under the image's root with its bytes, the lock
// file left out: a failed open may take the lock and give it up again.
using Files = std::map<std::string, std::string>;

Files files_of(const Image& image) {
  const fs::path lock = lock_path_for(image.data_dir, image.config.container);
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(image.root)) {
    if (e.path() == lock) continue;
    const std::string rel = e.path().lexically_relative(image.root).string();
    if (e.is_directory()) {
      files[rel + "/"] = "";
    } else {
      files[rel] = file_bytes(e.path());
    }
  }
  return files;
}

// Names of the files that differ between two listings, for a failure message.
std::string changed_files(const Files& before, const Files& after) {
  std::string out;
  for (const auto& [name, bytes] : before) {
    auto it = after.find(name);
    if (it == after.end()) {
      out += " removed:" + name;
    } else if (it->second != bytes) {
      out += " changed:" + name;
    }
  }
  for (const auto& [name, bytes] : after) {
    if (!before.contains(name)) out += " added:" + name;
  }
  return out;
}

// Whether `message` holds the word "offset" and after it `offset` as a whole number.
bool names_offset(const std::string& message, std::uint64_t offset) {
  const auto word = message.find("offset");
  if (word == std::string::npos) return false;
  const std::string digits = std::to_string(offset);
  auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  for (auto at = message.find(digits, word); at != std::string::npos; at = message.find(digits, at + 1)) {
    const std::size_t after = at + digits.size();
    if (!is_digit(message[at - 1]) && (after == message.size() || !is_digit(message[after]))) return true;
  }
  return false;
}

// ---- the cases ----

// Which byte of a frame is flipped.
enum class FrameField { Lsn, LengthLow, LengthHigh, Body, Crc };

struct FrameDamage {
  std::size_t frame = 0;
  FrameField field = FrameField::Body;
};

std::uint64_t byte_of(const Frame& f, FrameField field) {
  switch (field) {
    case FrameField::Lsn:
      return 0;
    case FrameField::LengthLow:
      return 8;
    case FrameField::LengthHigh:
      return 11;
    case FrameField::Body:
      return kWalFrameHeaderLen + (f.size - kWalFrameOverhead) / 2;
    case FrameField::Crc:
      return f.size - 4;
  }
  return 0;
}

struct Expect {
  enum class Is {
    Opens,         // with the state after `commits` commits, and again so
    FailsAtFrame,  // InvalidFormat naming the log and the damaged frame's file offset
    FailsNaming,   // naming each of `named`, paths under the data directory
  };
  Is is = Is::Opens;
  int commits = kCommits;
  std::vector<fs::path> named;
};

Expect opens(int commits = kCommits) { return {Expect::Is::Opens, commits, {}}; }
Expect fails_at_frame() { return {Expect::Is::FailsAtFrame, 0, {"lsm.wal"}}; }
Expect fails_naming(std::vector<fs::path> named) { return {Expect::Is::FailsNaming, 0, std::move(named)}; }

struct DamageCase {
  std::string name;
  Workload workload = Workload::LogOnly;
  std::optional<FrameDamage> frame;
  std::function<void(const Image&)> damage;  // besides the frame's
  // None where the store kind cannot tell the damage from a state it
  // leaves itself; such a pair is not run. These hold for a store without
  // a live-table record, as one written before the record existed.
  std::optional<Expect> directory;
  std::optional<Expect> container;
  // For the store as it is written now, with its live-table record, where
  // that record tells more; absent: as without one.
  struct Listed {
    std::optional<Expect> directory;
    std::optional<Expect> container;
  };
  std::optional<Listed> listed;
};

std::function<void(const Image&)> remove_files(std::vector<fs::path> names) {
  return [names](const Image& image) {
    for (const auto& n : names) ASSERT_TRUE(fs::remove(image.data_dir / n)) << n;
  };
}

std::function<void(const Image&)> cut_checkpoint(std::size_t keep) {
  return [keep](const Image& image) {
    fs::resize_file(image.checkpoint(), keep);
  };
}

std::vector<DamageCase> make_cases() {
  std::vector<DamageCase> cases;
  auto both = [&](std::string name, Workload w, std::optional<FrameDamage> frame,
                  std::function<void(const Image&)> damage, Expect e) {
    cases.push_back({std::move(name), w, frame, std::move(damage), e, e, std::nullopt});
  };
  auto nothing = [](const Image&) {};

  // A damaged frame with a valid later one behind it was damaged after it
  // was synced; only the last frame can be torn by a crash.
  const struct {
    const char* name;
    FrameField field;
  } fields[] = {{"Lsn", FrameField::Lsn},
                {"LengthLow", FrameField::LengthLow},
                {"LengthHigh", FrameField::LengthHigh},
                {"Body", FrameField::Body},
                {"Crc", FrameField::Crc}};
  both("FirstFrameBody", Workload::LogOnly, FrameDamage{0, FrameField::Body}, nothing, fails_at_frame());
  for (const auto& f : fields) {
    both(std::string("MiddleFrame") + f.name, Workload::LogOnly, FrameDamage{10, f.field}, nothing, fails_at_frame());
  }
  both("NextToLastFrameCrc", Workload::LogOnly, FrameDamage{kCommits - 2, FrameField::Crc}, nothing,
       fails_at_frame());
  for (const auto& f : fields) {
    both(std::string("LastFrame") + f.name, Workload::LogOnly, FrameDamage{kCommits - 1, f.field}, nothing,
         opens(kCommits - 1));
  }
  // The frames after the flushes lie behind released ones in the ring.
  both("FrameAfterFlushes", Workload::Flushed, FrameDamage{1, FrameField::Body}, nothing, fails_at_frame());

  // A missing log beside what only a log that existed leaves. A container
  // store's working directory without a log is what a removal of it that
  // stopped part-way leaves; it is unpacked again unless it holds more
  // than the container.
  both("LogRemovedAfterFlushes", Workload::Flushed, std::nullopt, remove_files({"lsm.wal"}),
       fails_naming({"lsm.wal"}));
  both("LogRemovedCheckpointCut", Workload::Flushed, std::nullopt,
       [](const Image& image) {
         ASSERT_TRUE(fs::remove(image.log()));
         fs::resize_file(image.checkpoint(), 10);
       },
       fails_naming({"lsm.wal"}));
  both("LogAndCheckpointRemoved", Workload::Flushed, std::nullopt, remove_files({"lsm.wal", "checkpoint.meta"}),
       fails_naming({"lsm.wal"}));
  both("OnlyATableLeft", Workload::Flushed, std::nullopt,
       remove_files({"lsm.wal", "checkpoint.meta", "sst/2.sst", "sst/3.sst"}), fails_naming({"lsm.wal"}));
  cases.push_back({"LogRemovedAfterConverge", Workload::Converged, std::nullopt, remove_files({"lsm.wal"}),
                   fails_naming({"lsm.wal"}), opens(), std::nullopt});
  // The container, empty, would be unpacked over the lost commits: a
  // container store cannot tell this from a removal that stopped part-way.
  // The live-table record still lists the tables the container lacks.
  cases.push_back({"OnlyADamagedCheckpointLeft", Workload::Flushed, std::nullopt,
                   [](const Image& image) {
                     for (const char* n : {"lsm.wal", "sst/1.sst", "sst/2.sst", "sst/3.sst"}) {
                       ASSERT_TRUE(fs::remove(image.data_dir / n)) << n;
                     }
                     write_file(image.checkpoint(), "not a checkpoint");
                   },
                   fails_naming({"lsm.wal"}), std::nullopt,
                   DamageCase::Listed{fails_naming({"lsm.wal"}), fails_naming({"lsm.wal", "tables.live"})}});

  // Table ids are handed out one by one and no table is ever removed.
  both("OldestTableRemoved", Workload::Flushed, std::nullopt, remove_files({"sst/1.sst"}),
       fails_naming({"sst/1.sst"}));
  both("MiddleTableRemoved", Workload::Flushed, std::nullopt, remove_files({"sst/2.sst"}),
       fails_naming({"sst/2.sst"}));
  // The live-table record names the lost table itself.
  const auto listed_names = [](const char* table) {
    const Expect e = fails_naming({table, "tables.live"});
    return DamageCase::Listed{e, e};
  };
  both("NewestTableRemoved", Workload::Flushed, std::nullopt, remove_files({"sst/3.sst"}),
       fails_naming({"checkpoint.meta", "sst"}));
  cases.back().listed = listed_names("sst/3.sst");
  // The same with nothing in the log; a container store's manifest lists
  // the table too, so either record may be the one the message cites.
  cases.push_back({"NewestTableRemovedAfterConverge", Workload::Converged, std::nullopt, remove_files({"sst/4.sst"}),
                   fails_naming({"checkpoint.meta", "sst"}), fails_naming({"sst"}), listed_names("sst/4.sst")});
  // Only the container's manifest still knows the newest table: without the
  // checkpoint a directory store has nothing to hold the tables against,
  // unless it has its live-table record.
  cases.push_back({"NewestTableAndCheckpointRemoved", Workload::Converged, std::nullopt,
                   remove_files({"sst/4.sst", "checkpoint.meta"}), std::nullopt, fails_naming({"sst/4.sst"}),
                   listed_names("sst/4.sst")});

  // Table files the record does not list are what a change that never
  // happened, or a removal a crash cut short, leaves: they are removed
  // unread, whatever they hold.
  cases.push_back({"UnlistedTablesLeftOver", Workload::Flushed, std::nullopt,
                   [](const Image& image) {
                     fs::copy_file(image.sst(3), image.sst(7));
                     write_file(image.sst(8), "not a table");
                   },
                   std::nullopt, std::nullopt, DamageCase::Listed{opens(), opens()}});
  // The record is replaced whole: one that cannot be read was damaged.
  {
    const Expect e = fails_naming({"tables.live"});
    cases.push_back({"LiveRecordByteFlipped", Workload::Flushed, std::nullopt,
                     [](const Image& image) { flip_byte_at(image.data_dir / "tables.live", 20, 0x01); }, std::nullopt,
                     std::nullopt, DamageCase::Listed{e, e}});
    cases.push_back({"LiveRecordCut", Workload::Flushed, std::nullopt,
                     [](const Image& image) { fs::resize_file(image.data_dir / "tables.live", 10); }, std::nullopt,
                     std::nullopt, DamageCase::Listed{e, e}});
  }

  // A damaged checkpoint is no checkpoint: the log and the tables still hold
  // every commit.
  for (std::size_t i = 0; i < kCheckpointRecordSize; ++i) {
    both("CheckpointByte" + std::to_string(i), Workload::Flushed, std::nullopt,
         [i](const Image& image) { flip_byte_at(image.checkpoint(), i, 0x01); }, opens());
  }
  const std::size_t keeps[] = {0, 4, 12, 23};
  for (std::size_t keep : keeps) {
    both("CheckpointCutTo" + std::to_string(keep), Workload::Flushed, std::nullopt, cut_checkpoint(keep), opens());
  }
  both("CheckpointRemoved", Workload::Flushed, std::nullopt, remove_files({"checkpoint.meta"}), opens());
  both("CheckpointDamagedAfterConverge", Workload::Converged, std::nullopt,
       [](const Image& image) { flip_byte_at(image.checkpoint(), 8, 0x40); }, opens());
  return cases;
}

const std::vector<DamageCase>& all_cases() {
  static const std::vector<DamageCase> cases = make_cases();
  return cases;
}

struct Param {
  StoreKind kind;
  const DamageCase* damage;
  bool listed;  // the image keeps its live-table record
  const Expect* expect;
};

void PrintTo(const Param& p, std::ostream* os) {
  *os << p.damage->name << (p.kind == StoreKind::Directory ? " (directory" : " (container")
      << (p.listed ? ", listed)" : ")");
}

std::vector<Param> all_params() {
  std::vector<Param> out;
  for (const auto& c : all_cases()) {
    for (StoreKind kind : {StoreKind::Directory, StoreKind::Container}) {
      const auto& unlisted = kind == StoreKind::Directory ? c.directory : c.container;
      if (unlisted) out.push_back({kind, &c, false, &*unlisted});
      // Only a store that wrote a table has a record to keep.
      if (c.workload == Workload::LogOnly) continue;
      const auto& listed = !c.listed ? unlisted : kind == StoreKind::Directory ? c.listed->directory
                                                                               : c.listed->container;
      if (listed) out.push_back({kind, &c, true, &*listed});
    }
  }
  return out;
}

class DamageAtOpenTest : public ::testing::TestWithParam<Param> {};

TEST_P(DamageAtOpenTest, OpensToTheCommittedStateOrFailsNamingTheFile) {
  const StoreKind kind = GetParam().kind;
  const DamageCase& c = *GetParam().damage;
  const Expect& expect = *GetParam().expect;
  TempDir tmp;
  Image image;
  ASSERT_NO_FATAL_FAILURE(make_image(tmp.path() / "work", tmp.path() / "image", kind, c.workload, image));
  if (c.workload != Workload::LogOnly) {
    const fs::path record = image.data_dir / "tables.live";
    ASSERT_TRUE(fs::exists(record)) << "the workload wrote tables but no record of them";
    if (!GetParam().listed) {
      ASSERT_TRUE(fs::remove(record));
    }
  }

  std::optional<std::uint64_t> damaged_at;  // file offset of the damaged frame
  if (c.frame) {
    ASSERT_LT(c.frame->frame, image.walk.frames.size());
    const Frame& f = image.walk.frames[c.frame->frame];
    const unsigned char mask = c.frame->field == FrameField::LengthHigh ? 0x80 : 0x01;
    ASSERT_NO_FATAL_FAILURE(flip_byte_at(image.log(), image.walk.file_offset(f, byte_of(f, c.frame->field)), mask));
    damaged_at = image.walk.file_offset(f, 0);
  }
  ASSERT_NO_FATAL_FAILURE(c.damage(image));

  const Files before = files_of(image);
  auto kv = LsmKV::open_with_config(image.data_dir, image.config);
  if (expect.is == Expect::Is::Opens) {
    ASSERT_TRUE(kv) << kv.error();
    const State want = state_after(expect.commits, c.workload);
    EXPECT_EQ(read_all(**kv), want);
    kv->reset();
    // What the open cut or put aside stays so, and a new commit is
    // numbered above everything the store holds.
    auto again = LsmKV::open_with_config(image.data_dir, image.config);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_all(**again), want);
    ASSERT_NO_FATAL_FAILURE(put_commit(**again, key_of(0), "after the open"));
    again->reset();
    auto third = LsmKV::open_with_config(image.data_dir, image.config);
    ASSERT_TRUE(third) << third.error();
    State after = want;
    after[key_of(0)] = "after the open";
    EXPECT_EQ(read_all(**third), after);
    return;
  }

  if (kv) {
    const std::size_t keys = read_all(**kv).size();
    FAIL() << "opened, holding " << keys << " keys";
  }
  const std::string message = kv.error().message();
  for (const auto& n : expect.named) {
    EXPECT_NE(message.find((image.data_dir / n).string()), std::string::npos) << n << " not named: " << message;
  }
  if (expect.is == Expect::Is::FailsAtFrame) {
    EXPECT_TRUE(kv.error().is<Error::InvalidFormat>()) << message;
    EXPECT_TRUE(names_offset(message, *damaged_at)) << "offset " << *damaged_at << " not named: " << message;
  }
  const Files after = files_of(image);
  EXPECT_TRUE(after == before) << "the failed open changed" << changed_files(before, after);
}

INSTANTIATE_TEST_SUITE_P(DamageAtOpen, DamageAtOpenTest, ::testing::ValuesIn(all_params()),
                         [](const ::testing::TestParamInfo<Param>& info) {
                           return info.param.damage->name +
                                  (info.param.kind == StoreKind::Directory ? "_Directory" : "_Container") +
                                  (info.param.listed ? "_Listed" : "");
                         });

// What the first open of a store may find: nothing, an empty directory, or
// the "sst" directory a first open made before it stopped short of the log.
TEST(DamageAtOpenNewStore, OpensEmptyAndCreatesTheLog) {
  TempDir tmp;
  const LsmConfig config = config_for(StoreKind::Directory);
  const struct {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  } cases[] = {
      {"absent", [](const fs::path&) {}},
      {"empty", [](const fs::path& d) { fs::create_directories(d); }},
      {"empty sst directory", [](const fs::path& d) { fs::create_directories(d / "sst"); }},
  };
  for (const auto& c : cases) {
    const fs::path dir = tmp.path() / c.name;
    c.prepare(dir);
    {
      auto kv = LsmKV::open_with_config(dir, config);
      ASSERT_TRUE(kv) << c.name << ": " << kv.error();
      EXPECT_TRUE(read_all(**kv).empty()) << c.name;
      ASSERT_NO_FATAL_FAILURE(put_commit(**kv, "k", "v"));
    }
    EXPECT_TRUE(fs::is_regular_file(dir / "lsm.wal")) << c.name;
    auto kv = LsmKV::open_with_config(dir, config);
    ASSERT_TRUE(kv) << c.name << ": " << kv.error();
    EXPECT_EQ(read_all(**kv), (State{{"k", "v"}})) << c.name;
  }
}

}  // namespace
}  // namespace quivel_core
