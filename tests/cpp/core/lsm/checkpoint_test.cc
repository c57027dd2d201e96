/*
 * Tests saving, loading and interpreting the checkpoint record, a 24-byte file holding a log
 * sequence number and a time. Tests reach the file through the save and load functions or as raw
 * bytes, so the stored form is checked apart from the code that writes it. Loading has three
 * outcomes that must stay distinct: a record, no checkpoint, and an I/O error. A missing or
 * damaged file counts as no checkpoint, while a path that exists but cannot be read is an error.
 */
#include "core/lsm/checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "core/crc32.h"

namespace quivel_core {
namespace {

namespace fs = std::filesystem;

// lsn 41, timestamp 1700000000123, version 1, CRC-32 of the first 20 bytes.
const std::string kGolden(
    "\x01\x00\x00\x00"
    "\x29\x00\x00\x00\x00\x00\x00\x00"
    "\x7b\x68\xe5\xcf\x8b\x01\x00\x00"
    "\x1a\xf4\xc3\xff",
    24);

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("quivel_checkpoint_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A crashed run with the same process id may have left files here, and the missing-file test
    // depends on an empty directory.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / std::string(kCheckpointFileName);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_raw(const std::string& bytes) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::string read_raw(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(CheckpointTest, StoredFormIsGolden) {
  EXPECT_EQ(encode_checkpoint_meta({41, 1700000000123}), kGolden);
  // Decoding is checked against the literal bytes too, so a mistake made alike in both directions
  // cannot cancel out.
  EXPECT_EQ(decode_checkpoint_meta(kGolden), (CheckpointMeta{41, 1700000000123}));
}

TEST_F(CheckpointTest, SaveReplacesThroughTemporaryFile) {
  // These 42 bytes exceed the 24 of a record, so writing over them without truncating or replacing
  // the file would show up in the size check.
  write_raw("old contents that are longer than a record");
  ASSERT_TRUE(save_checkpoint_meta(path_, {41, 1700000000123}).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "checkpoint.tmp"));
  EXPECT_EQ(fs::file_size(path_), 24u);
  EXPECT_EQ(read_raw(path_), kGolden);
  auto loaded = load_checkpoint_meta(path_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, (CheckpointMeta{41, 1700000000123}));

  // A temporary file left by an earlier failed save is simply overwritten.
  write_raw(kGolden);
  { std::ofstream(dir_ / "checkpoint.tmp") << "leftover from a crash, much longer than the record"; }
  ASSERT_TRUE(save_checkpoint_meta(path_, {7, 8}).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "checkpoint.tmp"));
  // The first dereference opens the result, the second the optional checkpoint inside it.
  EXPECT_EQ(**load_checkpoint_meta(path_), (CheckpointMeta{7, 8}));
}

TEST_F(CheckpointTest, DamagedFilesLoadAsNoCheckpoint) {
  std::string version2 = kGolden;
  version2[0] = 2;
  // Keep the checksum consistent so only the version is wrong.
  std::uint32_t crc = crc32(std::string_view(version2).substr(0, 20));
  // Stores the checksum little-endian in bytes 20 to 23, lowest byte first, as in kGolden.
  for (int i = 0; i < 4; ++i) version2[20 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);

  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"23 bytes", kGolden.substr(0, 23)},
      {"version 2", version2},
  };
  // Every single flipped bit, in each of the four fields.
  for (std::size_t bit = 0; bit < kGolden.size() * 8; ++bit) {
    // Starts from an intact copy each time, so one bit differs. With 24 bytes there are 192 cases:
    // bits 0 to 31 hit the version, 32 to 95 the sequence number, 96 to 159 the time and 160 to
    // 191 the checksum.
    std::string b = kGolden;
    b[bit / 8] = static_cast<char>(b[bit / 8] ^ (1 << (bit % 8)));
    cases.push_back({"flipped bit", b});
  }
  for (const auto& c : cases) {
    write_raw(c.bytes);
    auto loaded = load_checkpoint_meta(path_);
    // The outer result must succeed and the inner optional be empty: damage is not reported as an
    // error.
    ASSERT_TRUE(loaded.has_value()) << c.name << ": " << loaded.error().message();
    EXPECT_FALSE(loaded->has_value()) << c.name;
  }
}

TEST_F(CheckpointTest, MissingFileOrDirectoryIsNoCheckpoint) {
  auto missing = load_checkpoint_meta(path_);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto no_dir = load_checkpoint_meta(dir_ / "nowhere" / "checkpoint.meta");
  ASSERT_TRUE(no_dir.has_value());
  EXPECT_FALSE(no_dir->has_value());
}

TEST_F(CheckpointTest, TrailingBytesAreNotRead) {
  // Six extra bytes make the file 30 long, yet the first 24 still form a valid record.
  write_raw(kGolden + "garbag");
  ASSERT_EQ(fs::file_size(path_), 30u);
  auto loaded = load_checkpoint_meta(path_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, (CheckpointMeta{41, 1700000000123}));
}

TEST_F(CheckpointTest, UnreadableExistingFileIsAnIoError) {
  // A directory in place of the file: it exists, but reading it fails.
  fs::create_directories(path_);
  auto loaded = load_checkpoint_meta(path_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().is<Error::Io>());
}

TEST_F(CheckpointTest, SaveFailureKeepsTheOldFile) {
  ASSERT_TRUE(save_checkpoint_meta(path_, {41, 1700000000123}).has_value());
  // The temporary name is taken by a directory, so opening it fails.
  fs::create_directories(dir_ / "checkpoint.tmp");
  auto saved = save_checkpoint_meta(path_, {99, 1});
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().is<Error::Io>());
  // The failed save carried sequence 99, so finding the bytes for 41 shows that the target was not
  // touched.
  EXPECT_EQ(read_raw(path_), kGolden);

  // Saving does not create a missing parent directory. Loading from such a path is no error, but
  // saving to it is.
  auto elsewhere = save_checkpoint_meta(dir_ / "missing" / "checkpoint.meta", {1, 1});
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_TRUE(elsewhere.error().is<Error::Io>());
}

TEST_F(CheckpointTest, RecoveryBoundaries) {
  ASSERT_TRUE(save_checkpoint_meta(path_, CheckpointMeta::at(41)).has_value());
  auto loaded = load_checkpoint_meta(path_);
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->has_value());
  EXPECT_GT((*loaded)->timestamp_ms, 0u);
  // Coverage includes the checkpoint's own number: 1 and 41 are covered, 42 is the first that is
  // not.
  EXPECT_TRUE(checkpoint_covers(*loaded, 1));
  EXPECT_TRUE(checkpoint_covers(*loaded, 41));
  EXPECT_FALSE(checkpoint_covers(*loaded, 42));
  EXPECT_EQ(first_lsn_after(*loaded), 42u);

  // Without a checkpoint nothing is covered, not even number 0, and numbering starts at 1.
  EXPECT_FALSE(checkpoint_covers(std::nullopt, 0));
  EXPECT_FALSE(checkpoint_covers(std::nullopt, 1));
  EXPECT_EQ(first_lsn_after(std::nullopt), 1u);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Adding one to the largest value would wrap to 0, so the result stays at the maximum.
  EXPECT_EQ(first_lsn_after(CheckpointMeta{kMax, 0}), kMax);
  EXPECT_EQ(first_lsn_after(CheckpointMeta{0, 0}), 1u);
}

}  // namespace
}  // namespace quivel_core
