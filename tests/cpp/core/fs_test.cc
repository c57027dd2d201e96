/*
 * Checks path-name handling, file and directory syncing, and durable directory creation on real
 * files under the system temporary directory. The sync tests first look only at success or
 * failure. The directory test then installs an observer and compares the order and inodes of the
 * syncs it reports with the directories just made. The observer stays installed until another call
 * replaces it, so that test has to take it out again before its recorder goes away.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace quivel_core {
namespace {

// The new extension may itself hold a dot: `7.sst` with `sst.tmp` loses `sst` and gains both
// parts, giving `7.sst.tmp`.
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

// The split is at the last dot, so `db.quivel.d` gives `db.quivel` and `d`. A final dot yields an
// empty extension and belongs to neither part.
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
  // The process id keeps test processes running at the same time out of each other's directory.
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


// What the observer was told, as (kind, inode) so it can be checked
// against the files and directories the test knows.
class RecordingObserver final : public SyncObserver {
 public:
  void file_synced(int fd) override { seen.emplace_back('f', inode_of(fd)); }
  void directory_synced(int fd) override { seen.emplace_back('d', inode_of(fd)); }

  // Descriptors and paths both reduce to an inode, so a sync reported by descriptor can be matched
  // with a directory known by name.
  static ino_t inode_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
  }
  static ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  std::vector<std::pair<char, ino_t>> seen;
};

// Each directory created has its entry synced into its parent, which is
// what keeps a crash from taking a whole data directory with it.
TEST(Sync, CreatingDirectoriesSyncsEachNewEntry) {
  const auto dir = std::filesystem::temp_directory_path() / ("quivel_fs_dirs_" + std::to_string(::getpid()));
  // A tree left by an earlier process with the same id would already hold `a/b`, and then no sync
  // would be reported.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  RecordingObserver observer;
  set_sync_observer(&observer);
  // A failed ASSERT returns early, so a destructor removes the observer. Declared after
  // `observer`, it runs before the recorder is destroyed.
  struct Uninstall {
    ~Uninstall() { set_sync_observer(nullptr); }
  } uninstall;

  // The empty last component only adds a trailing slash and must not count as a third level.
  EXPECT_TRUE(create_directories_durably(dir / "a" / "b" / ""));
  // Making `a` syncs `dir`, and making `a/b` syncs `a`. The new leaf `b` is not synced itself.
  const std::vector<std::pair<char, ino_t>> created = {{'d', RecordingObserver::inode_of(dir)},
                                                       {'d', RecordingObserver::inode_of(dir / "a")}};
  EXPECT_EQ(observer.seen, created);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b"));

  observer.seen.clear();
  EXPECT_TRUE(create_directories_durably(dir / "a" / "b"));
  EXPECT_TRUE(observer.seen.empty()) << "an existing directory needs no sync";

  std::ofstream(dir / "file") << "x";
  // A regular file blocks creation both as the target and as a parent.
  for (const auto& blocked : {dir / "file", dir / "file" / "sub"}) {
    auto r = create_directories_durably(blocked);
    ASSERT_FALSE(r) << blocked;
    EXPECT_TRUE(r.error().is<Error::Io>());
  }

  int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  observer.seen.clear();
  EXPECT_TRUE(sync_data(fd));
  EXPECT_TRUE(sync_all(fd));
  // With the observer gone the next sync still succeeds but goes unrecorded, hence two entries for
  // three syncs.
  set_sync_observer(nullptr);
  EXPECT_TRUE(sync_data(fd));
  ::close(fd);
  const ino_t file = RecordingObserver::inode_of(dir / "file");
  EXPECT_EQ(observer.seen, (std::vector<std::pair<char, ino_t>>{{'f', file}, {'f', file}}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quivel_core
