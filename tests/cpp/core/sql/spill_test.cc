/*
 * Checks the run files used for spilling: entries go in through RunWriter, finish() turns the
 * writer into a RunFile, and RunReader takes that file over to give the entries back. Whichever
 * object holds the run also owns the file on disk, so several tests look at the directory to see
 * whether it was removed. Layout, truncation and error texts are compared with literal values, so
 * a change to the format or the wording shows up here.
 */
#include "core/sql/spill.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sql/memory.h"
#include "core/sql/stream.h"

namespace quivel_core::sql {
namespace {

namespace fs = std::filesystem;

class RunFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = dir_->ensure();
    ASSERT_TRUE(made) << made.error().message();
    path_ = *made;
  }

  // Lists the directory anew at the time of the call. The counts taken from it rely on the
  // directory holding nothing but this test's runs.
  std::vector<fs::path> files() const {
    return {fs::directory_iterator(path_), fs::directory_iterator()};
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. finish() is
  // called on an rvalue: it uses up the writer and hands over its file.
  RunFile write(const std::vector<RunEntry>& entries) {
    auto writer = RunWriter::create(path_);
    EXPECT_TRUE(writer) << writer.error().message();
    for (const auto& e : entries) EXPECT_TRUE(writer->append(e.row_id, e.key, e.row));
    auto file = std::move(*writer).finish();
    EXPECT_TRUE(file) << file.error().message();
    return std::move(*file);
  }

  // Every entry of the run, or the first error's text.
  static std::pair<std::vector<RunEntry>, std::string> read_all(RunFile file) {
    std::vector<RunEntry> out;
    auto reader = RunReader::open(std::move(file));
    if (!reader) return {out, reader.error().message()};
    for (;;) {
      RunEntry e;
      // Three outcomes: an error, false at the clean end of the run, or true with e filled in.
      auto more = reader->next(e);
      if (!more) return {out, more.error().message()};
      if (!*more) return {out, ""};
      out.push_back(std::move(e));
    }
  }

  std::shared_ptr<SpillDirectory> dir_ = SpillDirectory::private_temporary();
  fs::path path_;
};

TEST_F(RunFileTest, EntriesComeBackInWrittenOrder) {
  // Longer than three buffers and not a whole multiple, so both a key and a row have to cross
  // buffer boundaries.
  const std::string big(3 * kRunBufferBytes + 5, 'z');
  const std::vector<RunEntry> entries = {{7, "k1", "row one"}, {0, "", ""}, {UINT64_MAX, big, "r"}, {3, "k", big}};
  RunFile file = write(entries);
  EXPECT_EQ(file.path().parent_path(), path_);
  const std::string name = file.path().filename().string();
  EXPECT_TRUE(name.starts_with("sort-run-") && name.ends_with(".bin")) << name;
  // Four headers, then the text lengths: 2 + 7 for the first entry, nothing for the second, big +
  // 1 for the third and 1 + big for the last.
  EXPECT_EQ(fs::file_size(file.path()), 4 * kRunEntryHeaderBytes + 2 + 7 + 2 * big.size() + 1 + 1);

  auto [read, error] = read_all(std::move(file));
  EXPECT_EQ(error, "");
  ASSERT_EQ(read.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(read[i].row_id, entries[i].row_id);
    EXPECT_EQ(read[i].key, entries[i].key);
    EXPECT_EQ(read[i].row, entries[i].row);
  }
  // The reader owned the file and removed it.
  EXPECT_TRUE(files().empty());
}

TEST_F(RunFileTest, LayoutIsLittleEndianWithLengthsBeforeBytes) {
  RunFile file = write({{0x0102030405060708ULL, "ab", "xyz"}});
  std::ifstream in(file.path(), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // The row id takes 8 bytes and the two lengths 4 each, followed by 2 + 3 bytes of text: 21. The
  // count is passed explicitly because a zero byte would otherwise end the literal early.
  EXPECT_EQ(bytes, std::string("\x08\x07\x06\x05\x04\x03\x02\x01"
                               "\x02\x00\x00\x00"
                               "\x03\x00\x00\x00"
                               "abxyz",
                               21));
}

TEST_F(RunFileTest, EmptyRunIsAnEmptyFile) {
  RunFile file = write({});
  EXPECT_EQ(fs::file_size(file.path()), 0u);
  auto [read, error] = read_all(std::move(file));
  EXPECT_TRUE(read.empty());
  EXPECT_EQ(error, "");
}

struct TruncationCase {
  std::size_t keep;  // bytes of the second entry that remain
  std::string error;  // "" when the run just ends after the first entry
};

// A file cut inside the row id of an entry ends the run there; cut later,
// the run is damaged.
TEST_F(RunFileTest, TruncatedFileEndsOrFails) {
  const std::vector<TruncationCase> cases = {
      {0, ""},
      {4, ""},
      {7, ""},
      {8, "spill failed: sort spill: unexpected end of file"},
      {10, "spill failed: sort spill: unexpected end of file"},
      {17, "spill failed: sort spill: unexpected end of file"},
      {kRunEntryHeaderBytes + 2, "spill failed: sort spill: unexpected end of file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    RunFile file = write({{1, "k1", "r1"}, {2, "k2", "r2"}});
    // Size of the first entry: its header, 2 bytes of key and 2 of row. Keeping 17 more bytes
    // leaves one byte of the second key; with kRunEntryHeaderBytes + 2 the key is whole but the
    // row is missing.
    const std::uint64_t first = kRunEntryHeaderBytes + 4;
    fs::resize_file(file.path(), first + c.keep);
    auto [read, error] = read_all(std::move(file));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].row, "r1");
    EXPECT_EQ(error, c.error);
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(RunFileTest, DroppedRunsLeaveNothingBehind) {
  {
    RunFile unread = write({{1, "k", "r"}});
    auto writer = RunWriter::create(path_);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->append(1, "k", "r"));
    EXPECT_EQ(files().size(), 2u);
    // An unfinished writer and an unread run both remove their files.
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(RunFileTest, MovedRunKeepsItsFile) {
  RunFile a = write({{1, "k", "r"}});
  const fs::path path = a.path();
  RunFile b = std::move(a);
  EXPECT_TRUE(fs::exists(path));
  RunFile c = write({{2, "k", "r"}});
  const fs::path replaced = c.path();
  // Assigning over c must delete the file c held before, while the file that came from a through b
  // survives both moves.
  c = std::move(b);
  EXPECT_FALSE(fs::exists(replaced));
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(RunFileTest, WriterCountsEntryBytes) {
  auto writer = RunWriter::create(path_);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->append(1, "key", "row!"));
  ASSERT_TRUE(writer->append(2, "", ""));
  // The texts add 3 + 4 bytes; the empty entry adds just its header.
  EXPECT_EQ(writer->bytes_written(), 2 * kRunEntryHeaderBytes + 7);
}

TEST(RunFileErrorTest, MissingDirectoryAndFileFailAsSpillErrors) {
  const fs::path nowhere = fs::temp_directory_path() / ("quivel_no_such_dir_" + std::to_string(::getpid()));
  auto writer = RunWriter::create(nowhere);
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().message(), "spill failed: sort spill: No such file or directory");
  auto reader = RunReader::open(RunFile(nowhere / "gone.bin"));
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().message(), "spill failed: sort spill: No such file or directory");
  EXPECT_EQ(spill_io_error(IoError::other("disk on fire")).message(), "spill failed: sort spill: disk on fire");
}

TEST(RunFileErrorTest, NamesFollowThePattern) {
  EXPECT_EQ(run_file_name(1700000000123456789ULL, 42), "sort-run-1700000000123456789-42.bin");
}

}  // namespace
}  // namespace quivel_core::sql
