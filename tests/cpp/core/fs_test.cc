#include "core/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace quivel_core {
namespace {

TEST(PathNames, ExtensionReplacementTable) {
  struct Case {
    const char* path;
    const char* ext;
    const char* want;
  };
  const Case cases[] = {
      {"dir/checkpoint.meta", "tmp", "dir/checkpoint.tmp"},
      {"sst/7.sst", "sst.tmp", "sst/7.sst.tmp"},
      {"lsm.wal", "wal.migrate", "lsm.wal.migrate"},
      {"lsm.wal", "wal.bak", "lsm.wal.bak"},
      {"x/db.quivel", "quivel.tmp", "x/db.quivel.tmp"},
      {"x/data.bin", "quivel.tmp", "x/data.quivel.tmp"},
      {"a.b.c", "tmp", "a.b.tmp"},       // only the last extension goes
      {".profile", "tmp", ".profile.tmp"},  // a leading dot is not an extension
      {".quivel.lock", "x", ".quivel.x"},
      {"noext", "tmp", "noext.tmp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(with_extension(c.path, c.ext).string(), c.want) << c.path;
  }
}

TEST(PathNames, ExtensionAndStem) {
  EXPECT_EQ(path_extension("7.sst"), "sst");
  EXPECT_EQ(path_stem("7.sst"), "7");
  EXPECT_EQ(path_extension("db.quivel.d"), "d");
  EXPECT_EQ(path_stem("db.quivel.d"), "db.quivel");
  EXPECT_EQ(path_extension(".hidden"), "");
  EXPECT_EQ(path_stem(".hidden"), ".hidden");
  EXPECT_EQ(path_extension("trailing."), "");
  EXPECT_EQ(path_stem("trailing."), "trailing");
}

TEST(Sync, FileAndDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("quivel_fs_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int fd = ::open((dir / "f").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  EXPECT_TRUE(sync_data(fd).has_value());
  EXPECT_TRUE(sync_all(fd).has_value());
  ::close(fd);
  EXPECT_TRUE(sync_dir(dir).has_value());
  auto bad = sync_dir(dir / "missing");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().is<Error::Io>());
  EXPECT_FALSE(sync_data(-1).has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quivel_core
