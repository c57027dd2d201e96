/*
 * Tests packing a store's tables into one container file and unpacking them into a working
 * directory. write_container stores the tables as sections followed by a manifest; rehydrate reads
 * the manifest, unpacks the tables it lists, and leaves a checkpoint at the last sequence and an
 * empty log starting one past it. The fixture supplies the source, container and working paths,
 * and a test packs or builds a container before unpacking it. Many tests then check what a failure
 * leaves behind, because neither an existing container nor somebody's files in the working
 * directory may be lost.
 */
#include "core/lsm/container.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/lsm/checkpoint.h"
#include "core/lsm/live_tables.h"
#include "core/lsm/sstable.h"
#include "core/lsm/wal.h"
#include "core/storage/container.h"

namespace quivel_core {
namespace {

namespace fs = std::filesystem;

// The manifest keeps milliseconds, so this value appears there divided by 1000, as 1700000000123.
constexpr std::uint64_t kTime = 1700000000123456;  // microseconds

// last 41, next 42, created 1700000000123 ms, one table: id 7, level 0,
// section 0, 300 bytes, 12 entries, keys "a" and "zz".
const std::string kGoldenManifest(
    "\x01\x00\x00\x00"                  // version
    "\x29\x00\x00\x00\x00\x00\x00\x00"  // last_sequence
    "\x2a\x00\x00\x00\x00\x00\x00\x00"  // next_sequence
    "\x7b\x68\xe5\xcf\x8b\x01\x00\x00"  // created_ms
    "\x01\x00\x02\x00"                  // SSTable and log format versions
    "\x01\x00\x00\x00\x00\x00\x00\x00"  // one table
    "\x07\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00"
    "\x00\x00\x00\x00"
    "\x2c\x01\x00\x00\x00\x00\x00\x00"
    "\x0c\x00\x00\x00\x00\x00\x00\x00"
    "\x01\x00\x00\x00\x00\x00\x00\x00"
    "a"
    "\x02\x00\x00\x00\x00\x00\x00\x00"
    "zz",
    91);

// The format versions are not set here, so the defaults of LsmManifest must be 1 and 2 for the
// encoding to match kGoldenManifest. A change to those defaults shows up in the golden test.
LsmManifest golden_manifest() {
  LsmManifest m;
  m.last_sequence = 41;
  m.next_sequence = 42;
  m.created_ms = 1700000000123;
  m.tables.push_back(LsmManifestTable{7, 0, 0, 300, 12, "a", "zz"});
  return m;
}

// A file that cannot be opened reads as an empty string, so comparing with known nonempty contents
// also proves that the file exists.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Lists one level, so a subdirectory appears as a single name. The set removes the unspecified
// order of directory iteration and lets tests compare exact contents, which also catches leftover
// temporary files.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A log of four 128-byte segments: cheap to create in every test.
WalConfig small_wal() { return WalConfig{WalSyncMode::never(), 128, 4}; }

// Reads the starting number from the header of segment 0. The checks are EXPECT because ASSERT
// needs a function returning void; on failure the test is marked failed and 0 comes back.
std::uint64_t first_lsn_of_log(const fs::path& log) {
  int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto header = read_segment_header(fd, small_wal().segment_size, 0);
  ::close(fd);
  EXPECT_TRUE(header) << header.error();
  return header ? header->first_lsn : 0;
}

// Both layers are tested before use: the load can fail, or succeed without finding a checkpoint.
// Either one fails the test and yields 0.
std::uint64_t checkpoint_lsn(const fs::path& dir) {
  auto loaded = load_checkpoint_meta(dir / "checkpoint.meta");
  EXPECT_TRUE(loaded && loaded->has_value());
  return loaded && *loaded ? (*loaded)->lsn : 0;
}

// A source store directory, its container and the working directory the
// container is unpacked into, all inside one private directory.
class ContainerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("quivel_container_store_" + std::to_string(::getpid()) + "_" +
                                        info->test_suite_name() + "_" + info->name());
    fs::remove_all(dir_);
    sst_dir_ = dir_ / "src" / "sst";
    // Just the source directory is created. The container and the working directory start out
    // absent, so tests can see whether a call made them.
    fs::create_directories(sst_dir_);
    container_ = dir_ / "db.quivel";
    work_ = dir_ / "db.quivel.d";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes "{id}.sst" with `count` keys under `prefix`.
  SSTableMeta make_table(std::uint64_t id, const std::string& prefix, int count) {
    std::vector<SSTableEntry> entries;
    for (int i = 0; i < count; ++i) {
      // Starting at 100 keeps the numbers at three digits for the counts used here, so key order
      // equals numeric order: "a100" to "a109" for ten keys. Counting from 0 would sort "a10"
      // before "a2" and break the order of the entries.
      entries.push_back(SSTableEntry{prefix + std::to_string(100 + i), std::string(20, 'v'),
                                     static_cast<std::uint64_t>(i + 1), 0});
    }
    const fs::path path = sst_dir_ / (std::to_string(id) + ".sst");
    auto w = write_sstable(path, entries, SSTableWriterOptions{});
    EXPECT_TRUE(w) << w.error();
    // The key range comes from the first and last entries, so count must be at least 1. The size
    // is read from the finished file because the manifest must agree with the section's length.
    return SSTableMeta{entries.front().key, entries.back().key, id, 0, fs::file_size(path)};
  }

  // Ids 3 and 5 leave a gap, so an id cannot be mistaken for a section number. The 10 and 25
  // entries add up to the 35 expected in the footer.
  std::vector<SSTableMeta> two_tables() { return {make_table(3, "a", 10), make_table(5, "m", 25)}; }

  // A failed ASSERT here leaves just this helper; the calling test carries on with the failure
  // recorded.
  void write(const std::vector<SSTableMeta>& tables, std::uint64_t last_sequence, const fs::path& container) {
    auto r = write_container(container, sst_dir_, tables, last_sequence, kTime);
    ASSERT_TRUE(r) << r.error();
  }

  // A stale working directory left by an earlier process.
  void make_stale_work_dir() {
    // These are names the engine itself uses, temporary ones included, so unpacking may replace
    // them. lsm.wal is left out on purpose: if it exists after a refused unpacking, the refusal
    // came too late.
    fs::create_directories(work_ / "sst");
    write_file(work_ / "sst" / "9.sst", "stale table");
    write_file(work_ / "sst" / "3.sst.tmp", "half unpacked");
    write_file(work_ / "checkpoint.meta", "stale");
    write_file(work_ / "checkpoint.tmp", "stale");
    write_file(work_ / "lsm.wal.tmp", "stale");
    write_file(work_ / "tables.live", "stale");
    write_file(work_ / "tables.live.tmp", "stale");
  }

  fs::path dir_;
  fs::path sst_dir_;
  fs::path container_;
  fs::path work_;
};

TEST(LsmManifestTest, StoredFormIsGolden) {
  auto encoded = golden_manifest().encode();
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, kGoldenManifest);
  auto decoded = LsmManifest::decode(kGoldenManifest);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, golden_manifest());
}

// Messages are compared in full, so rewording an error means changing these cases as well.
TEST(LsmManifestTest, DecodeFailures) {
  std::string v2 = kGoldenManifest;
  // Byte 0 is the low byte of the version. The ten-byte variant of this string must give the same
  // message, which requires checking the version before decoding the rest; otherwise a newer
  // layout would be reported as damage.
  v2[0] = 2;
  std::string huge_count = kGoldenManifest;
  // The table count follows 4 + 8 + 8 + 8 + 2 + 2 = 32 bytes of earlier fields. Changing its low
  // byte from 1 to 127 promises far more tables than the 91 bytes contain, and decoding must end
  // with an error.
  huge_count[32] = '\x7f';
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"newer version", v2, "invalid format: lsm manifest version 2 is newer than supported version 1"},
      {"newer version that does not decode", v2.substr(0, 10),
       "invalid format: lsm manifest version 2 is newer than supported version 1"},
      {"a byte appended", kGoldenManifest + '\0',
       "invalid format: lsm manifest decode failed: Slice had bytes remaining after deserialization"},
      {"cut short", kGoldenManifest.substr(0, 90),
       "invalid format: lsm manifest decode failed: io error: unexpected end of file"},
      {"empty", "", "invalid format: lsm manifest decode failed: io error: unexpected end of file"},
      {"table count beyond the bytes", huge_count,
       "invalid format: lsm manifest decode failed: io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    auto r = LsmManifest::decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is<Error::InvalidFormat>()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

TEST_F(ContainerStoreTest, TwoTablesThenTheManifest) {
  const auto tables = two_tables();
  auto report = write_container(container_, sst_dir_, tables, 41, kTime);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->sstable_count, 2u);
  EXPECT_EQ(report->container_bytes, fs::file_size(container_));
  EXPECT_FALSE(fs::exists(dir_ / "db.quivel.tmp"));

  auto reader = QuivelFileReader::open(container_);
  ASSERT_TRUE(reader) << reader.error();
  const auto& entries = reader->index().entries();
  ASSERT_EQ(entries.size(), 3u);
  // Section ids follow the order of writing, and the manifest uses them to find each table's
  // bytes.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(entries[i].section_id, i);
  // Type 1 marks a table and type 0 the manifest, which is written last.
  EXPECT_EQ(entries[0].section_type, 1);
  EXPECT_EQ(entries[1].section_type, 1);
  EXPECT_EQ(entries[2].section_type, 0);
  const ContainerFooter& footer = reader->footer();
  EXPECT_EQ(footer.manifest_offset, entries[2].offset);
  // The footer counts tables only: 2 here, although the index has 3 entries with the manifest.
  EXPECT_EQ(footer.section_count, 2u);
  EXPECT_EQ(footer.total_entries, 35u);
  EXPECT_EQ(footer.total_sstable_bytes, tables[0].file_size + tables[1].file_size);
  EXPECT_EQ(footer.last_sequence, 41u);
  EXPECT_EQ(footer.file_size, fs::file_size(container_));
  // The section holds the table file byte for byte, so unpacking needs no re-encoding.
  EXPECT_EQ(*reader->read_section(0), file_bytes(sst_dir_ / "3.sst"));

  auto manifest = LsmManifest::decode(*reader->read_section(2));
  ASSERT_TRUE(manifest) << manifest.error();
  EXPECT_EQ(manifest->last_sequence, 41u);
  EXPECT_EQ(manifest->next_sequence, 42u);
  EXPECT_EQ(manifest->created_ms, kTime / 1000);
  ASSERT_EQ(manifest->tables.size(), 2u);
  // Table 5 is the second one packed, hence section 1. Its id, section number and entry count
  // differ, so swapped fields would be noticed.
  EXPECT_EQ(manifest->tables[1],
            (LsmManifestTable{5, 0, 1, tables[1].file_size, 25, tables[1].first_key, tables[1].last_key}));
}

TEST_F(ContainerStoreTest, RehydrateReproducesTheTablesWithALogAndCheckpoint) {
  const auto tables = two_tables();
  write(tables, 41, container_);
  auto unpacked = rehydrate(container_, work_, small_wal());
  ASSERT_TRUE(unpacked) << unpacked.error();
  // The returned value is the total size of the unpacked tables, without the log and the
  // checkpoint.
  EXPECT_EQ(*unpacked, tables[0].file_size + tables[1].file_size);

  // An exact set of names also shows that no temporary file survived.
  EXPECT_EQ(names_in(work_), (std::set<std::string>{"checkpoint.meta", "lsm.wal", "sst", "tables.live"}));
  EXPECT_EQ(names_in(work_ / "sst"), (std::set<std::string>{"3.sst", "5.sst"}));
  // The unpacked tables are the store's, in the manifest's order.
  auto live = load_live_tables(work_);
  ASSERT_TRUE(live && *live) << (live ? "no record" : live.error().message());
  EXPECT_EQ(**live, (std::vector<LiveTableEntry>{{3, 0, 0}, {5, 0, 0}}));
  for (const char* name : {"3.sst", "5.sst"}) EXPECT_EQ(file_bytes(work_ / "sst" / name), file_bytes(sst_dir_ / name));
  EXPECT_EQ(checkpoint_lsn(work_), 41u);
  // The log starts right after the checkpoint. Starting at 41 would reuse a sequence number that
  // the tables already account for, and starting later would leave a gap.
  EXPECT_EQ(first_lsn_of_log(work_ / "lsm.wal"), 42u);
  auto log = WalReader::open(work_ / "lsm.wal", small_wal());
  ASSERT_TRUE(log) << log.error();
  EXPECT_TRUE(log->replay_with_resync()->entries.empty());
}

TEST_F(ContainerStoreTest, EmptyStoreHoldsOnlyTheManifest) {
  write({}, 9, container_);
  auto reader = QuivelFileReader::open(container_);
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->index().entries().size(), 1u);
  EXPECT_EQ(reader->index().entries()[0].section_type, 0);
  // With no tables the manifest is the first section and starts at byte 64, directly behind the
  // file header.
  EXPECT_EQ(reader->footer().manifest_offset, 64u);
  EXPECT_EQ(reader->footer().section_count, 0u);
  EXPECT_TRUE(LsmManifest::decode(*reader->read_section(0))->tables.empty());

  auto unpacked = rehydrate(container_, work_, small_wal());
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(*unpacked, 0u);
  // The table directory is created even when there is nothing to put in it.
  EXPECT_TRUE(fs::is_directory(work_ / "sst"));
  EXPECT_TRUE(fs::is_empty(work_ / "sst"));
  EXPECT_EQ(checkpoint_lsn(work_), 9u);
  EXPECT_EQ(first_lsn_of_log(work_ / "lsm.wal"), 10u);
}

TEST_F(ContainerStoreTest, FixedClockGivesIdenticalBytes) {
  const auto tables = two_tables();
  write(tables, 41, container_);
  write(tables, 41, dir_ / "again.quivel");
  EXPECT_EQ(file_bytes(container_), file_bytes(dir_ / "again.quivel"));
  // The header and the manifest record when they were written.
  auto later = write_container(dir_ / "later.quivel", sst_dir_, tables, 41, kTime + 1000);
  ASSERT_TRUE(later);
  // One thousand microseconds is one millisecond, enough to move created_ms from 1700000000123 to
  // 1700000000124.
  EXPECT_NE(file_bytes(container_), file_bytes(dir_ / "later.quivel"));
}

TEST_F(ContainerStoreTest, TemporaryFileIsTheContainerPathPlusTmp) {
  const auto tables = two_tables();
  const fs::path container = dir_ / "data.bin";
  // What a replaced extension would name it: another container's temporary file.
  write_file(dir_ / "data.quivel.tmp", "belongs to data.quivel");
  write_file(dir_ / "data.bin.tmp", "left over from a crash");
  write(tables, 41, container);
  // The leftover under the container's own temporary name does not stop the write, and it is gone
  // afterwards. The neighbour's file must survive, since another writer could be using it.
  EXPECT_FALSE(fs::exists(dir_ / "data.bin.tmp"));
  EXPECT_EQ(file_bytes(dir_ / "data.quivel.tmp"), "belongs to data.quivel");
  EXPECT_TRUE(QuivelFileReader::open(container));
}

TEST_F(ContainerStoreTest, FailedPackingRemovesTheTemporaryFileAndKeepsTheContainer) {
  auto tables = two_tables();
  write(tables, 41, container_);
  const std::string before = file_bytes(container_);
  // The text is 14 bytes long, the size given for table 8 below, so the failure comes from the
  // contents and not from a wrong size.
  write_file(sst_dir_ / "8.sst", "not an sstable");
  struct Case {
    const char* name;
    SSTableMeta table;
    bool io;
  };
  const std::vector<Case> cases = {
      {"missing file", SSTableMeta{"a", "b", 99, 0, 10}, true},
      {"damaged file", SSTableMeta{"a", "b", 8, 0, 14}, false},
  };
  for (const auto& c : cases) {
    auto with_bad = tables;
    // The bad table comes after two good ones, so packing fails with part of its input already
    // valid.
    with_bad.push_back(c.table);
    // Sequence 50 differs from the 41 already stored, so a container replaced by mistake could not
    // match the saved bytes.
    auto r = write_container(container_, sst_dir_, with_bad, 50, kTime);
    ASSERT_FALSE(r) << c.name;
    // A missing file is an I/O error, while unreadable contents are a different kind. Callers can
    // tell the two apart.
    EXPECT_EQ(r.error().is<Error::Io>(), c.io) << c.name << ": " << r.error();
    EXPECT_FALSE(fs::exists(dir_ / "db.quivel.tmp")) << c.name;
    EXPECT_EQ(file_bytes(container_), before) << c.name;
  }
}

TEST_F(ContainerStoreTest, RehydrateReplacesStaleEngineFiles) {
  const auto tables = two_tables();
  write(tables, 41, container_);
  make_stale_work_dir();
  write_file(work_ / "lsm.wal", "stale log");
  auto unpacked = rehydrate(container_, work_, small_wal());
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_EQ(names_in(work_), (std::set<std::string>{"checkpoint.meta", "lsm.wal", "sst", "tables.live"}));
  // Table 9 and the half-unpacked 3.sst.tmp are gone. The manifest alone decides which tables are
  // present, so a stale one cannot bring old data back.
  EXPECT_EQ(names_in(work_ / "sst"), (std::set<std::string>{"3.sst", "5.sst"}));
  EXPECT_EQ(first_lsn_of_log(work_ / "lsm.wal"), 42u);
}

TEST_F(ContainerStoreTest, RehydrateRefusesADirectoryWithForeignEntries) {
  write(two_tables(), 41, container_);
  // Two of these names end in .sst but do not have a plain number before it. "+8" matters because
  // common number parsers accept a leading sign and would take the file for table 8.
  const std::vector<std::string> foreign = {"notes.txt", "sst/notes.txt", "sst/x.sst", "sst/+8.sst", "lsm.wal.bak",
                                            "photos/"};
  for (const auto& name : foreign) {
    // Builds the directory afresh for each name, so a refusal can be put down to that one entry.
    fs::remove_all(work_);
    make_stale_work_dir();
    const fs::path p = work_ / name;
    // A trailing slash in the list stands for a directory with a file in it.
    if (name.ends_with('/')) {
      fs::create_directories(p);
      write_file(p / "holiday.jpg", "mine");
    } else {
      write_file(p, "mine");
    }
    auto r = rehydrate(container_, work_, small_wal());
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is<Error::InvalidFormat>()) << name;
    EXPECT_NE(r.error().message().find(work_.string()), std::string::npos) << r.error();
    // Nothing was removed or created.
    EXPECT_EQ(file_bytes(name.ends_with('/') ? p / "holiday.jpg" : p), "mine") << name;
    // Stale files that could have been replaced are still here too: the whole directory is
    // inspected before the first removal.
    EXPECT_EQ(file_bytes(work_ / "sst" / "9.sst"), "stale table") << name;
    EXPECT_FALSE(fs::exists(work_ / "lsm.wal")) << name;
  }

  fs::remove_all(work_);
  fs::create_directories(work_);
  // With a single entry the error can name just this file. Among several, the one found first
  // would depend on directory order, so the full message is compared here and not in the loop.
  write_file(work_ / "notes.txt", "mine");
  EXPECT_EQ(rehydrate(container_, work_, small_wal()).error().message(),
            "invalid format: working directory " + work_.string() + " holds " + (work_ / "notes.txt").string() +
                ", which the storage engine did not create; refusing to unpack the container " + container_.string() +
                " there");
}

TEST_F(ContainerStoreTest, RehydrateRefusesAFileInPlaceOfTheDirectory) {
  // The container is valid, so the refusal can be due only to what stands at the working path.
  write({}, 1, container_);
  write_file(work_, "a file");
  auto r = rehydrate(container_, work_, small_wal());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid format: working directory " + work_.string() +
                                     " is not a directory; refusing to unpack the container " + container_.string() +
                                     " there");
  EXPECT_EQ(file_bytes(work_), "a file");
}

TEST_F(ContainerStoreTest, UnreadableContainerLeavesTheWorkingDirectoryAlone) {
  write(two_tables(), 41, container_);
  std::string newer = file_bytes(container_);
  // Byte 6 belongs to the minor version in the file header; setting it to 2 turns 0.1.0 into
  // 0.2.0, one step beyond what the reader accepts.
  newer[6] = 2;  // version 0.2.0
  std::string truncated = file_bytes(container_);
  // The footer is at the end of the file, so losing one byte is enough to make it invalid.
  truncated.pop_back();
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"newer version", newer,
       "container format error: Incompatible version: file version FileVersion { major: 0, minor: 2, patch: 0 } "
       "is newer than reader version FileVersion { major: 0, minor: 1, patch: 0 }. Please upgrade Quivel DB."},
      {"cut short", truncated,
       "container format error: File appears to be incomplete (missing or invalid footer). This may indicate a "
       "crash during write."},
  };
  for (const auto& c : cases) {
    fs::remove_all(work_);
    make_stale_work_dir();
    write_file(container_, c.bytes);
    auto r = rehydrate(container_, work_, small_wal());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is<Error::ContainerFormat>()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // The stale table would have been removed by a successful unpacking. Its survival shows that
    // the container is opened and checked first, so a bad container does not cost the user the
    // directory as well.
    EXPECT_EQ(file_bytes(work_ / "sst" / "9.sst"), "stale table") << c.name;
  }
}

TEST_F(ContainerStoreTest, DamagedManifestIsSkippedForALaterGoodOne) {
  const auto table = make_table(4, "k", 5);
  const std::string sst = file_bytes(sst_dir_ / "4.sst");
  // Equal arguments give equal bytes, which lets build call this again merely to learn the first
  // manifest's length.
  auto manifest_at = [&](std::uint64_t last) {
    LsmManifest m;
    m.last_sequence = last;
    m.next_sequence = last + 1;
    m.tables.push_back(LsmManifestTable{4, 0, 0, sst.size(), 5, table.first_key, table.last_key});
    return *m.encode();
  };
  // Sections: the table, a manifest at 5, then `second` as another manifest.
  auto build = [&](const std::string& second) {
    auto writer = QuivelFileWriter::create(container_, dir_ / "db.quivel.tmp", kTime);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_section_with_compression_and_range(SectionType::SSTable, sst));
    ASSERT_TRUE(writer->add_section_with_compression_and_range(SectionType::LsmManifest, manifest_at(5)));
    ASSERT_TRUE(writer->add_section_with_compression_and_range(SectionType::LsmManifest, second));
    // Finalizing takes the writer as an rvalue, so it must come last; the finished file appears at
    // the container path afterwards.
    ASSERT_TRUE(std::move(*writer).finalize());
    // Damage the first manifest's last byte.
    std::string b = file_bytes(container_);
    // Sections lie back to back after the 64-byte header, so this index is the end of the first
    // manifest. That byte is the last character of the last key: "k104" becomes "k105", which
    // still decodes. Decoding alone would accept it, so the damage has to be caught by other
    // means.
    b[64 + sst.size() + manifest_at(5).size() - 1] ^= 0x01;
    write_file(container_, b);
  };

  build(manifest_at(6));
  auto unpacked = rehydrate(container_, work_, small_wal());
  ASSERT_TRUE(unpacked) << unpacked.error();
  // Sequence 6 comes from the second manifest; the damaged one would have given 5.
  EXPECT_EQ(checkpoint_lsn(work_), 6u);
  EXPECT_EQ(file_bytes(work_ / "sst" / "4.sst"), sst);

  // When none passes, the last one's error is reported.
  fs::remove_all(work_);
  // The extra byte is part of the section as written, so this manifest is stored intact but fails
  // to decode. Both manifests are now unusable, for different reasons, and the message shows which
  // one was reported.
  build(manifest_at(6) + "x");
  auto r = rehydrate(container_, work_, small_wal());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid format: lsm manifest decode failed: Slice had bytes remaining after deserialization");
}

TEST_F(ContainerStoreTest, SectionsWithoutAManifest) {
  {
    auto writer = QuivelFileWriter::create(container_, dir_ / "db.quivel.tmp", kTime);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_section_with_compression_and_range(SectionType::SSTable, "table bytes"));
    ASSERT_TRUE(std::move(*writer).finalize());
  }
  // A container with tables but no manifest is refused, because treating it as empty would hide
  // the data it holds.
  EXPECT_EQ(rehydrate(container_, work_, small_wal()).error().message(),
            "invalid format: container " + container_.string() +
                " holds 1 SSTable section(s) but no LSM manifest; refusing to open it as an empty database");
  EXPECT_FALSE(fs::exists(work_ / "lsm.wal"));

  // No sections at all: an empty store at the footer's sequence.
  {
    auto writer = QuivelFileWriter::create(container_, dir_ / "db.quivel.tmp", kTime);
    ASSERT_TRUE(writer);
    writer->set_last_sequence(17);
    ASSERT_TRUE(std::move(*writer).finalize());
  }
  auto unpacked = rehydrate(container_, work_, small_wal());
  ASSERT_TRUE(unpacked) << unpacked.error();
  EXPECT_TRUE(fs::is_empty(work_ / "sst"));
  EXPECT_EQ(checkpoint_lsn(work_), 17u);
  // The same rule as with a manifest: checkpoint at 17, log from 18.
  EXPECT_EQ(first_lsn_of_log(work_ / "lsm.wal"), 18u);
}

TEST_F(ContainerStoreTest, SectionLengthMustMatchTheManifest) {
  const auto table = make_table(4, "k", 5);
  const std::string sst = file_bytes(sst_dir_ / "4.sst");
  LsmManifest m;
  // The manifest claims one byte more than the section holds. Both are otherwise well formed, so
  // comparing the two lengths is what reveals the mismatch.
  m.tables.push_back(LsmManifestTable{4, 0, 0, sst.size() + 1, 5, table.first_key, table.last_key});
  {
    auto writer = QuivelFileWriter::create(container_, dir_ / "db.quivel.tmp", kTime);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->add_section_with_compression_and_range(SectionType::SSTable, sst));
    ASSERT_TRUE(writer->add_section_with_compression_and_range(SectionType::LsmManifest, *m.encode()));
    ASSERT_TRUE(std::move(*writer).finalize());
  }
  EXPECT_EQ(rehydrate(container_, work_, small_wal()).error().message(),
            "invalid format: container section 0 length " + std::to_string(sst.size()) + " does not match manifest size " +
                std::to_string(sst.size() + 1));
  // The error arises before the log is created, so the failed attempt does not leave what looks
  // like a complete store.
  EXPECT_FALSE(fs::exists(work_ / "lsm.wal"));
}

TEST_F(ContainerStoreTest, FinishRehydrateSaturatesTheFirstSequence) {
  // The function is called directly here, without rehydrate to prepare the directory.
  fs::create_directories(work_);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(finish_rehydrate(work_, small_wal(), max));
  EXPECT_EQ(checkpoint_lsn(work_), max);
  // One past the maximum would wrap to 0 and restart numbering below the checkpoint. The log
  // starts at the maximum instead, the same number as the checkpoint.
  EXPECT_EQ(first_lsn_of_log(work_ / "lsm.wal"), max);
}

TEST_F(ContainerStoreTest, RemoveWorkingFilesRemovesTheWholeWorkingDirectory) {
  write(two_tables(), 41, container_);
  ASSERT_TRUE(rehydrate(container_, work_, small_wal()));
  // Temporary files count as the engine's own, so an interrupted run does not block the cleanup.
  write_file(work_ / "sst" / "7.sst.tmp", "half unpacked");
  write_file(work_ / "checkpoint.tmp", "left over");
  ASSERT_TRUE(remove_working_files(work_));
  EXPECT_FALSE(fs::exists(work_));
  EXPECT_TRUE(fs::exists(container_));
  // A missing directory has nothing to remove.
  EXPECT_TRUE(remove_working_files(work_));
}

// A working directory placed elsewhere through a link is emptied, and the
// link and its directory stay for the next unpacking.
TEST_F(ContainerStoreTest, RemoveWorkingFilesKeepsALinkedWorkingDirectory) {
  write(two_tables(), 41, container_);
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, work_);
  ASSERT_TRUE(rehydrate(container_, work_, small_wal()));
  ASSERT_TRUE(remove_working_files(work_));
  // The link, its target and the target's emptiness are checked separately: removing the link
  // would lose the chosen location, and leaving files behind would defeat the cleanup.
  EXPECT_TRUE(fs::is_symlink(work_));
  EXPECT_TRUE(fs::is_directory(elsewhere));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  ASSERT_TRUE(rehydrate(container_, work_, small_wal()));
  // Looks in the real directory, not through the link, to show that the second unpacking went to
  // the same place.
  EXPECT_EQ(names_in(elsewhere / "sst"), (std::set<std::string>{"3.sst", "5.sst"}));
}

// The system's failures of a write-back are I/O errors naming the file
// they failed on, and the container stays as it was.
TEST_F(ContainerStoreTest, WriteBackFailuresNameTheirFile) {
  const auto tables = two_tables();
  const fs::path blocked = dir_ / "blocked.quivel";
  fs::create_directories(blocked / "inside");  // no rename replaces it
  // The named path differs by stage: a failed rename reports the destination, a failed creation
  // the temporary file.
  const struct {
    const char* name;
    fs::path container;
    fs::path named;
  } cases[] = {
      {"rename over a directory", blocked, blocked},
      {"temporary file in a missing directory", dir_ / "missing" / "db.quivel", dir_ / "missing" / "db.quivel.tmp"},
  };
  for (const auto& c : cases) {
    auto r = write_container(c.container, sst_dir_, tables, 41, kTime);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is<Error::Io>()) << c.name << ": " << r.error();
    // The colon and space after the path make the match exact, so "blocked.quivel.tmp: " would not
    // pass for "blocked.quivel: ".
    EXPECT_NE(r.error().message().find(c.named.string() + ": "), std::string::npos) << c.name << ": " << r.error();
  }
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
}

TEST_F(ContainerStoreTest, RemoveWorkingFilesLeavesADirectoryWithForeignFilesWhole) {
  write(two_tables(), 41, container_);
  for (const std::string name : {"notes.txt", "sst/notes.txt"}) {
    fs::remove_all(work_);
    // Unpacks a complete store for each name, so there are engine files that a premature cleanup
    // could delete.
    ASSERT_TRUE(rehydrate(container_, work_, small_wal()));
    write_file(work_ / name, "mine");
    auto r = remove_working_files(work_);
    ASSERT_FALSE(r) << name;
    // The first part matches the refusal of rehydrate, but the ending says that the directory
    // stays.
    EXPECT_EQ(r.error().message(), "invalid format: working directory " + work_.string() + " holds " +
                                       (work_ / name).string() +
                                       ", which the storage engine did not create; leaving the directory in place");
    EXPECT_EQ(file_bytes(work_ / name), "mine");
    // The store still opens from the directory: its log and tables stay.
    EXPECT_EQ(names_in(work_ / "sst").count("3.sst"), 1u) << name;
    // A partial cleanup would be worse than none: without its log or checkpoint the remaining
    // tables would no longer form a usable store.
    EXPECT_TRUE(fs::exists(work_ / "lsm.wal")) << name;
    EXPECT_TRUE(fs::exists(work_ / "checkpoint.meta")) << name;
  }
}

}  // namespace
}  // namespace quivel_core
