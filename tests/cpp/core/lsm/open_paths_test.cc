// What a store's open makes of the paths it is given: paths no system call
// can use refused before anything is created, a container reached through
// symbolic links written back to the file they lead to, a failed open
// leaving nothing it created and no lock held, and I/O errors naming the
// file they failed on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "core/lsm/dir_lock.h"
#include "core/lsm/lsm_kv.h"
#include "sstable_test_util.h"
#include "temp_dir.h"
#include "test_files.h"

namespace quivel_core {
namespace {

namespace fs = std::filesystem;
using quivel_test::tree_of;
using testing::file_bytes;
using testing::write_file;

LsmConfig small_container_config() {
  LsmConfig c;
  c.wal.segment_size = 64 * 1024;
  c.wal.max_segments = 2;
  c.block_size = 256;
  return c;
}

void put_commit(LsmKV& kv, const std::string& key, const std::string& value) {
  auto t = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(t.put(key, value));
  auto r = t.commit_self();
  ASSERT_TRUE(r) << r.error();
}

std::optional<std::string> read(LsmKV& kv, const std::string& key) {
  auto t = kv.begin(TxnMode::ReadOnly);
  auto v = t.get(key);
  EXPECT_TRUE(v) << v.error();
  return v ? *v : std::nullopt;
}

// A store opened on `dir`, written one key and dropped, which packs a
// container store into its file.
void write_store(const fs::path& dir, const LsmConfig& config, const std::string& key, const std::string& value) {
  auto kv = LsmKV::open_with_config(dir, config);
  ASSERT_TRUE(kv) << kv.error();
  put_commit(**kv, key, value);
}

// The store on `dir` opens and reads each key's value.
void expect_reads(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto kv = LsmKV::open_with_config(dir, small_container_config());
  ASSERT_TRUE(kv) << kv.error();
  for (const auto& [key, value] : pairs) EXPECT_EQ(read(**kv, key), value) << key;
}

bool mentions(const Error& e, const fs::path& p) { return e.message().find(p.string()) != std::string::npos; }

// ---- the helpers ----

TEST(PathArguments, EmptyAndNulAreRefused) {
  EXPECT_TRUE(check_path_argument("path", "db"));
  EXPECT_TRUE(check_path_argument("path", "dir/x.quivel"));
  const struct {
    fs::path path;
    const char* message;
  } cases[] = {
      {fs::path(), "invalid parameter path: must not be empty"},
      {fs::path(std::string("x\0y.quivel", 10)), "invalid parameter path: x\\0y.quivel holds a NUL byte"},
      {fs::path(std::string("dir\0/db", 7)), "invalid parameter path: dir\\0/db holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = check_path_argument("path", c.path);
    ASSERT_FALSE(r) << c.message;
    EXPECT_TRUE(r.error().is<Error::InvalidParameter>());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(PathArguments, NamingPathNamesOnlyIoErrorsThatNameNoFile) {
  const fs::path p = "dir/lsm.wal";
  EXPECT_EQ(naming_path(Error::Io{IoError::from_errno(ENOSPC)}, p).message(),
            "io error: dir/lsm.wal: No space left on device");
  EXPECT_EQ(naming_path(Error::Io{IoError::other("failed to fill whole buffer")}, p).message(),
            "io error: dir/lsm.wal: failed to fill whole buffer");
  const Error named = io_error_at("dir", std::make_error_code(std::errc::io_error));
  EXPECT_EQ(naming_path(named, p).message(), named.message());
  EXPECT_EQ(naming_path(Error::TxnConflict{}, p).message(), "transaction conflict");
}

TEST(PathArguments, FollowSymlinksTable) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "real");
  write_file(d / "real" / "t.quivel", "");
  fs::create_symlink("real/t.quivel", d / "one");         // relative to its own directory
  fs::create_symlink(d / "one", d / "two");                // absolute, to another link
  fs::create_directories(d / "links");
  fs::create_symlink("../real/t.quivel", d / "links" / "three");  // relative, out of its directory
  fs::create_symlink("gone.quivel", d / "dangling");
  fs::create_symlink("loop_b", d / "loop_a");
  fs::create_symlink("loop_a", d / "loop_b");
  const struct {
    fs::path path;
    fs::path want;
  } cases[] = {
      {d / "real" / "t.quivel", d / "real" / "t.quivel"},
      {d / "one", d / "real/t.quivel"},
      {d / "two", d / "real/t.quivel"},
      {d / "links" / "three", d / "links/../real/t.quivel"},
      {d / "dangling", d / "gone.quivel"},
      {d / "missing.quivel", d / "missing.quivel"},
  };
  for (const auto& c : cases) {
    auto got = follow_symlinks(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.path;
    EXPECT_TRUE(fs::equivalent(*got, d / "real" / "t.quivel") || !fs::exists(*got)) << c.path;
  }
  auto looped = follow_symlinks(d / "loop_a");
  ASSERT_FALSE(looped);
  EXPECT_TRUE(looped.error().is<Error::Io>());
  EXPECT_TRUE(mentions(looped.error(), d / "loop_a")) << looped.error();
}

// ---- refusals before anything is created ----

TEST(LsmOpenPaths, UnusablePathsAreRefusedBeforeAnythingIsCreated) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "x.quivel");  // a directory where the container file belongs
  write_file(d / "plain", "a file of the user");
  LsmConfig explicit_dir = small_container_config();
  explicit_dir.container = ContainerMode::explicit_path(d / "x.quivel");
  LsmConfig explicit_nul = small_container_config();
  explicit_nul.container = ContainerMode::explicit_path(std::string("c\0.bin", 6));
  const struct {
    const char* name;
    fs::path data_dir;
    LsmConfig config;
    fs::path named;  // what the message names
  } cases[] = {
      {"nul in the data directory", d / std::string("x\0y", 3), small_container_config(), "x\\0y"},
      {"nul in a container's working directory", d / std::string("x\0y.quivel.d", 12), small_container_config(),
       "x\\0y.quivel"},
      {"nul in an explicit container", d / "w", explicit_nul, "c\\0.bin"},
      {"container is a directory", d / "x.quivel.d", small_container_config(), d / "x.quivel"},
      {"explicit container is a directory", d / "w", explicit_dir, d / "x.quivel"},
      {"data directory under a file", d / "plain" / "db", small_container_config(), d / "plain" / "db"},
      {"container under a file", d / "plain" / "db.quivel.d", small_container_config(), d / "plain"},
  };
  const auto before = tree_of(d);
  for (const auto& c : cases) {
    auto kv = LsmKV::open_with_config(c.data_dir, c.config);
    ASSERT_FALSE(kv) << c.name;
    EXPECT_NE(kv.error().message().find(c.named.string()), std::string::npos) << c.name << ": " << kv.error();
    EXPECT_EQ(tree_of(d), before) << c.name;
  }
}

TEST(LsmOpenPaths, EmptyDataDirectoryCreatesNothingInTheWorkingDirectory) {
  TempDir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto kv = LsmKV::open_with_config("", small_container_config());
  fs::current_path(cwd);
  ASSERT_FALSE(kv);
  EXPECT_EQ(kv.error().message(), "invalid parameter data_dir: must not be empty");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- containers reached through links ----

TEST(LsmOpenPaths, LinkedContainerIsWrittenBackToItsTarget) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "real");
  write_store(d / "real" / "t.quivel.d", small_container_config(), "first", "1");
  fs::create_symlink("real/t.quivel", d / "hop");
  fs::create_symlink("hop", d / "x.quivel");  // a chain of two links
  {
    auto kv = LsmKV::open_with_config(d / "x.quivel.d", small_container_config());
    ASSERT_TRUE(kv) << kv.error();
    EXPECT_EQ((*kv)->container_path(), d / "real/t.quivel");
    EXPECT_TRUE(fs::exists(d / "real" / "t.quivel.lock"));
    EXPECT_FALSE(fs::exists(d / "x.quivel.lock"));
    // A second link to the same file takes the same lock.
    fs::create_symlink(d / "real" / "t.quivel", d / "y.quivel");
    auto second = LsmKV::open_with_config(d / "y.quivel.d", small_container_config());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is<Error::DirectoryLocked>()) << second.error();
    EXPECT_EQ(read(**kv, "first"), "1");
    put_commit(**kv, "second", "2");
  }
  EXPECT_TRUE(fs::is_symlink(d / "x.quivel"));
  EXPECT_TRUE(fs::is_symlink(d / "hop"));
  EXPECT_FALSE(fs::exists(d / "x.quivel.tmp"));
  EXPECT_FALSE(fs::exists(d / "real" / "t.quivel.tmp"));
  expect_reads(d / "real" / "t.quivel.d", {{"first", "1"}, {"second", "2"}});
}

TEST(LsmOpenPaths, LinkedWorkingDirectoryStaysALink) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "elsewhere");
  fs::create_directory_symlink("elsewhere", d / "x.quivel.d");
  write_store(d / "x.quivel.d", small_container_config(), "k", "v");
  EXPECT_TRUE(fs::is_symlink(d / "x.quivel.d"));
  EXPECT_TRUE(fs::is_empty(d / "elsewhere"));
  EXPECT_TRUE(fs::is_regular_file(d / "x.quivel"));
  write_store(d / "x.quivel.d", small_container_config(), "k2", "v2");
  EXPECT_TRUE(fs::is_symlink(d / "x.quivel.d"));
  expect_reads(d / "x.quivel.d", {{"k", "v"}, {"k2", "v2"}});
}

// ---- failed opens ----

// A container whose first SSTable section is damaged fails the unpacking
// after the working directory was made: the open takes it back, and the
// lock file it created, so the next open meets the same state.
TEST(LsmOpenPaths, FailedUnpackingLeavesNothingItCreated) {
  TempDir dir;
  const fs::path d = dir.path();
  write_store(d / "db.quivel.d", small_container_config(), "k", "v");
  std::string bytes = file_bytes(d / "db.quivel");
  bytes[64] ^= 0x01;  // the first section starts after the 64-byte header
  write_file(d / "db.quivel", bytes);
  fs::remove(d / "db.quivel.lock");
  const auto before = tree_of(d);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto kv = LsmKV::open_with_config(d / "db.quivel.d", small_container_config());
    ASSERT_FALSE(kv) << attempt;
    EXPECT_TRUE(kv.error().is<Error::ContainerFormat>()) << kv.error();
    EXPECT_EQ(tree_of(d), before) << attempt;
  }
}

// A log that cannot be made fails the open after its directories were:
// they go again, the missing parents of the data directory and of the lock
// with them.
TEST(LsmOpenPaths, FailedOpenRemovesTheDirectoriesItMade) {
  TempDir dir;
  const fs::path d = dir.path();
  LsmConfig plain = small_container_config();
  plain.container = ContainerMode::off();
  LsmConfig bad_log = small_container_config();
  bad_log.wal.segment_size = 1;
  LsmConfig plain_bad_log = bad_log;
  plain_bad_log.container = ContainerMode::off();
  const struct {
    fs::path data_dir;
    LsmConfig bad;
    LsmConfig good;
  } cases[] = {
      {d / "a" / "b" / "db", plain_bad_log, plain},
      {d / "n1" / "n2" / "db.quivel.d", bad_log, small_container_config()},
  };
  for (const auto& c : cases) {
    auto kv = LsmKV::open_with_config(c.data_dir, c.bad);
    ASSERT_FALSE(kv) << c.data_dir;
    EXPECT_TRUE(fs::is_empty(d)) << c.data_dir << ": " << ::testing::PrintToString(tree_of(d));
    EXPECT_TRUE(LsmKV::open_with_config(c.data_dir, c.good)) << c.data_dir;
    for (const auto& e : fs::directory_iterator(d)) fs::remove_all(e.path());
  }
}

TEST(LsmOpenPaths, AbandonRemovesOnlyALockFileItCreated) {
  TempDir dir;
  const fs::path lock_path = dir.path() / "db.quivel.lock";
  {
    auto lock = DirectoryLock::acquire(dir.path(), lock_path);
    ASSERT_TRUE(lock) << lock.error();
    lock->abandon();
  }
  EXPECT_FALSE(fs::exists(lock_path));
  write_file(lock_path, "left by an earlier process");
  {
    auto lock = DirectoryLock::acquire(dir.path(), lock_path);
    ASSERT_TRUE(lock) << lock.error();
    lock->abandon();
    auto again = DirectoryLock::acquire(dir.path(), lock_path);
    EXPECT_TRUE(again) << again.error();
  }
  EXPECT_TRUE(fs::exists(lock_path));
}

// ---- I/O errors name their file ----

TEST(LsmOpenPaths, WriteBackFailureNamesTheContainer) {
  TempDir dir;
  const fs::path d = dir.path();
  auto kv = LsmKV::open_with_config(d / "db.quivel.d", small_container_config());
  ASSERT_TRUE(kv) << kv.error();
  put_commit(**kv, "k", "v");
  // No rename can replace a directory that holds something.
  fs::create_directories(d / "db.quivel" / "inside");
  auto converged = (*kv)->converge();
  ASSERT_FALSE(converged);
  EXPECT_TRUE(converged.error().is<Error::Io>()) << converged.error();
  EXPECT_TRUE(mentions(converged.error(), d / "db.quivel")) << converged.error();
  fs::remove_all(d / "db.quivel");
  ASSERT_TRUE((*kv)->converge());
}

TEST(LsmOpenPaths, BlockedSstDirectoryNamesIt) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "db");
  write_file(d / "db" / "sst", "");
  LsmConfig config = small_container_config();
  config.container = ContainerMode::off();
  auto kv = LsmKV::open_with_config(d / "db", config);
  ASSERT_FALSE(kv);
  EXPECT_EQ(kv.error().message(), "io error: " + (d / "db" / "sst").string() + ": Not a directory");
  // The lock it took was given up with the lock file it made.
  EXPECT_EQ(tree_of(d), (std::vector<std::string>{"db", "db/sst"}));
}

}  // namespace
}  // namespace quivel_core
