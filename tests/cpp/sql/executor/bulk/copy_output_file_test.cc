// How an export puts its file in place: the destination checks, the
// temporary names and their leftovers, the locks that keep a running
// export's file from being taken for a leftover, and the rename that
// replaces the destination whole, durably, with its permission bits.

#include "sql/executor/bulk/copy_output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/fs.h"
#include "scratch_dir.h"

namespace quivel_sql::bulk {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Read in binary, so tests compare exact bytes. A file that cannot be opened reads as an empty
// string, the same as an empty file, so a test that cares about existence has to check it
// separately.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The order of directory iteration is unspecified, so the names are sorted before they are
// compared. Names with a leading dot are listed too, which is what lets the tests see temporary
// files.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Turns a result into one string, so a single EXPECT_EQ covers both success and the exact error
// text, and a mismatch prints the message.
std::string message_of(const ExecutorResult<void>& r) { return r ? "ok" : r.error().message(); }
template <class T>
std::string message_of(const ExecutorResult<T>& r) {
  return r ? "ok" : r.error().message();
}

// ASSERT_EQ returns from this helper and not from the test that called it: after a short write the
// failure is recorded, but the test goes on.
void write_through(int fd, std::string_view bytes) {
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// A descriptor holding an exclusive flock on `path`, as a running export
// of another process would.
class HeldLock {
 public:
  // An flock belongs to the open file description, so this descriptor conflicts with one opened
  // separately even in the same process. That is how one test process can play two exports.
  // O_CREAT makes the file when it is not there yet, and LOCK_NB turns a conflict into a failed
  // expectation where a blocking call would hang.
  explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  // Closing the descriptor gives the lock up; the file itself stays on disk.
  ~HeldLock() { ::close(fd_); }

 private:
  int fd_;
};

// Probes through a new open, so a lock this process holds on another descriptor counts as held. A
// file that does not open, or an flock that fails for a reason other than EWOULDBLOCK, gives
// false.
bool locked_elsewhere(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  // If the probe did get the lock, the close above has already released it, so asking leaves
  // nothing locked.
  return held;
}

class CopyOutputFile : public ::testing::Test {
 protected:
  std::string at(std::string_view name) const { return dir_.file(name); }
  // The name carries the process id, so expected names have to be built at run time. The stem is
  // fixed: this fits only destinations named out.csv.
  std::string temp_name(std::uint32_t attempt) const {
    return copy_temp_name("out.csv", static_cast<std::uint32_t>(::getpid()), attempt);
  }

  ScratchDir dir_;
};

TEST_F(CopyOutputFile, SplitsDestinationsIntoDirectoryAndName) {
  struct Case {
    std::string destination, directory;
    std::optional<std::string> name;
  };
  // The edge cases are a trailing slash, which is dropped so that "a/" is the name "a" in ".", and
  // a last component of "..", which keeps its directory "a" but has no name. "/" alone reports "."
  // as its directory, while "/out.csv" reports "/".
  const std::vector<Case> cases = {
      {"out.csv", ".", "out.csv"},      {"a/b/out.csv", "a/b", "out.csv"}, {"/out.csv", "/", "out.csv"},
      {"/x/out.csv", "/x", "out.csv"},  {"./out.csv", ".", "out.csv"},     {"a/", ".", "a"},
      {"/", ".", std::nullopt},         {".", ".", std::nullopt},          {"..", ".", std::nullopt},
      {"a/..", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    const OutputPathParts parts = split_output_path(c.destination);
    EXPECT_EQ(parts.directory, c.directory) << c.destination;
    EXPECT_EQ(parts.file_name, c.name) << c.destination;
  }
}

TEST_F(CopyOutputFile, DestinationsWithoutAFileNameAreRefused) {
  for (const std::string destination : {"/", ".", ".."}) {
    // Validation lets these through; it is the creation of the temporary file that refuses them.
    // The error still carries the wording of a failed path validation.
    EXPECT_EQ(message_of(validate_output_path(destination, {})), "ok") << destination;
    EXPECT_EQ(message_of(create_copy_temp_file(destination)),
              "path validation failed for '" + destination + "': output path must contain a file name");
  }
}

TEST_F(CopyOutputFile, ChecksTheDestinationsDirectoryAndLinks) {
  const std::string missing = at("nowhere/out.csv");
  EXPECT_EQ(message_of(validate_output_path(missing, {})),
            "path validation failed for '" + missing + "': No such file or directory");

  const std::string target = dir_.write("target.csv", "kept");
  const std::string link = at("link.csv");
  fs::create_symlink(target, link);
  EXPECT_EQ(message_of(validate_output_path(link, {})),
            "path validation failed for '" + link + "': symbolic links not allowed");
  // The second field permits links. The same link that was refused under the default settings
  // passes once it is set.
  EXPECT_EQ(message_of(validate_output_path(link, CopySecurityConfig{std::nullopt, true})), "ok");

  // A dangling link passes and the rename replaces the link itself.
  const std::string dangling = at("dangling.csv");
  fs::create_symlink(at("gone.csv"), dangling);
  ASSERT_EQ(message_of(validate_output_path(dangling, {})), "ok");
  auto temp = create_copy_temp_file(dangling);
  ASSERT_TRUE(temp) << temp.error().message();
  write_through(temp->fd(), "new");
  ASSERT_EQ(message_of(temp->place(dangling)), "ok");
  EXPECT_FALSE(fs::is_symlink(dangling));
  EXPECT_EQ(read_file(dangling), "new");
  // Had the write followed the link, the new bytes would have created gone.csv.
  EXPECT_FALSE(fs::exists(at("gone.csv")));
  EXPECT_EQ(read_file(target), "kept");
}

// A rename would put a plain file in place of a pipe, a device or a
// socket; such a destination is refused before any temporary file exists,
// and so is a link to one even where links are allowed.
TEST_F(CopyOutputFile, RefusesADestinationThatIsNotARegularFile) {
  const std::string fifo = at("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = at("sock");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a fixed array, so a long scratch directory would not fit. The strict comparison
  // leaves room for the terminating zero, which comes from the zeroed struct because copy() writes
  // none.
  ASSERT_LT(sock.size(), sizeof(address.sun_path));
  sock.copy(address.sun_path, sock.size());
  // bind() is what creates the socket's entry in the directory. The entry outlives the descriptor,
  // so the listener can be closed at once.
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(listener);
  const std::string link = at("link");
  fs::create_symlink(fifo, link);
  const CopySecurityConfig links_allowed{std::nullopt, true};

  for (const std::string& destination : {fifo, sock}) {
    for (const CopySecurityConfig& config : {CopySecurityConfig{}, links_allowed}) {
      // The destination appears twice in the text: once in the common prefix and once at the start
      // of the reason.
      EXPECT_EQ(message_of(validate_output_path(destination, config)),
                "path validation failed for '" + destination + "': " + destination + ": not a regular file");
    }
  }
  // The link check answers before the kind check: with links refused, the pipe behind the link is
  // not mentioned.
  EXPECT_EQ(message_of(validate_output_path(link, {})),
            "path validation failed for '" + link + "': symbolic links not allowed");
  EXPECT_EQ(message_of(validate_output_path(link, links_allowed)),
            "path validation failed for '" + link + "': " + link + ": not a regular file");
  // Outside the allowed directories the policy answers, not the kind.
  const CopySecurityConfig elsewhere{std::vector<std::string>{"/nowhere"}, false};
  EXPECT_EQ(message_of(validate_output_path(fifo, elsewhere)),
            "path validation failed for '" + fifo + "': path not in allowed directories");
  // symlink_status does not follow links, so these checks show that all three entries are still
  // what they were before validation.
  EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(fs::symlink_status(sock).type(), fs::file_type::socket);
  EXPECT_EQ(fs::symlink_status(link).type(), fs::file_type::symlink);

  // A directory is left to the rename, which fails on it.
  fs::create_directory(at("dir"));
  EXPECT_EQ(message_of(validate_output_path(at("dir"), {})), "ok");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"dir", "fifo", "link", "sock"}));
}

TEST_F(CopyOutputFile, AllowedDirectoriesCompareWholeComponents) {
  fs::create_directories(dir_.path() / "data" / "sub");
  fs::create_directories(dir_.path() / "database");
  // The canonical form keeps the allowed directory and the destinations spelled alike, even where
  // the scratch directory is reached through a link.
  const std::string root = fs::canonical(dir_.path()).string();
  const CopySecurityConfig data{std::vector<std::string>{root + "/data"}, false};
  EXPECT_EQ(message_of(validate_output_path(root + "/data/out.csv", data)), "ok");
  EXPECT_EQ(message_of(validate_output_path(root + "/data/sub/out.csv", data)), "ok");
  // "/data" is a prefix of "/database" as text, so a plain string comparison would let this
  // destination in.
  EXPECT_EQ(message_of(validate_output_path(root + "/database/out.csv", data)),
            "path validation failed for '" + root + "/database/out.csv': path not in allowed directories");
  // An empty list allows no directory at all, unlike std::nullopt, which sets no limit.
  const CopySecurityConfig none{std::vector<std::string>{}, false};
  EXPECT_EQ(message_of(validate_output_path(root + "/data/out.csv", none)),
            "path validation failed for '" + root + "/data/out.csv': path not in allowed directories");
}

TEST_F(CopyOutputFile, RecognisesTemporaryNames) {
  // The cases mark the limits of both numbers. The process id must fit 32 bits: 4294967295 matches
  // and 4294967296 does not. The attempt runs from 0 to 15, so 15 matches and 16 does not. A
  // leading plus sign is accepted on either number, but a plus sign with no digits after it is
  // not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".out.csv.quivel-copy-99-3.tmp", true},    {".out.csv.quivel-copy-99-15.tmp", true},
      {".out.csv.quivel-copy-+99-+0.tmp", true},  {".out.csv.quivel-copy-4294967295-0.tmp", true},
      {".out.csv.quivel-copy-99-16.tmp", false},  {".out.csv.quivel-copy-x-1.tmp", false},
      {".out.csv.quivel-copy-4294967296-0.tmp", false}, {".out.csv.quivel-copy--1.tmp", false},
      {".out.csv.quivel-copy-1-2-3.tmp", false},  {".out.csv.quivel-copy-99-3.tmpx", false},
      {".other.csv.quivel-copy-99-3.tmp", false}, {"out.csv.quivel-copy-99-3.tmp", false},
      {".out.csv.quivel-copy-+-1.tmp", false},    {".out.csv.quivel-copy-99.tmp", false},
  };
  for (const auto& [name, matches] : cases) EXPECT_EQ(is_copy_temp_name(name, "out.csv"), matches) << name;
  EXPECT_EQ(copy_temp_name("out.csv", 4711, 0), ".out.csv.quivel-copy-4711-0.tmp");
}

TEST_F(CopyOutputFile, DeletesOnlyUnlockedLeftovers) {
  const std::string destination = at("out.csv");
  // Of these four, just the first is a leftover of out.csv. The second has an attempt number out
  // of range, the third has no numeric process id, and the last belongs to another destination.
  for (const char* name : {".out.csv.quivel-copy-99-3.tmp", ".out.csv.quivel-copy-99-16.tmp",
                           ".out.csv.quivel-copy-x-1.tmp", ".other.csv.quivel-copy-99-3.tmp"}) {
    dir_.write(name, "old");
  }
  // This name is a valid one for out.csv, so the lock alone keeps it from deletion. It must be
  // held before the next call, since creating the temporary file is also what sweeps the
  // leftovers.
  HeldLock running(at(".out.csv.quivel-copy-98-1.tmp"));
  auto temp = create_copy_temp_file(destination);
  ASSERT_TRUE(temp) << temp.error().message();
  EXPECT_EQ(fs::path(temp->path()).filename().string(), temp_name(0));
  std::vector<std::string> kept = {".other.csv.quivel-copy-99-3.tmp", ".out.csv.quivel-copy-98-1.tmp",
                                   ".out.csv.quivel-copy-99-16.tmp", ".out.csv.quivel-copy-x-1.tmp", temp_name(0)};
  // Where temp_name(0) sorts depends on the process id, so the expected list is sorted as well.
  std::ranges::sort(kept);
  EXPECT_EQ(names_in(dir_.path()), kept);
}

TEST_F(CopyOutputFile, ConcurrentExportsTakeTheNextFreeName) {
  const std::string destination = at("out.csv");
  auto first = create_copy_temp_file(destination);
  ASSERT_TRUE(first) << first.error().message();
  // The second call sweeps too, and finds the first export's file under a recognised name. The
  // lock on it makes the call leave it alone and move on to attempt 1.
  auto second = create_copy_temp_file(destination);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(fs::path(first->path()).filename().string(), temp_name(0));
  EXPECT_EQ(fs::path(second->path()).filename().string(), temp_name(1));
  EXPECT_TRUE(locked_elsewhere(first->path()));
  write_through(first->fd(), "first");
  write_through(second->fd(), "second");
  ASSERT_EQ(message_of(first->place(destination)), "ok");
  ASSERT_EQ(message_of(second->place(destination)), "ok");
  // Each rename replaces the whole file, so the export placed last wins and the two contents never
  // mix.
  EXPECT_EQ(read_file(destination), "second");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out.csv"});
}

TEST_F(CopyOutputFile, FailsWhenAllSixteenNamesAreLocked) {
  // HeldLock closes its descriptor when destroyed, so destroying a copy would release the lock.
  // Holding pointers lets the vector grow without copying the locks.
  std::vector<std::unique_ptr<HeldLock>> held;
  for (std::uint32_t attempt = 0; attempt < 16; ++attempt) {
    held.push_back(std::make_unique<HeldLock>(at(temp_name(attempt))));
  }
  EXPECT_EQ(message_of(create_copy_temp_file(at("out.csv"))),
            "bulk load error: could not allocate a temporary COPY output");
  // Still sixteen: the failed call neither deleted a locked file nor added one of its own.
  EXPECT_EQ(names_in(dir_.path()).size(), 16u);
}

TEST_F(CopyOutputFile, AnUnplacedFileIsDeletedAndTheDestinationKept) {
  const std::string destination = dir_.write("out.csv", "original");
  {
    // The inner scope ends the temporary file's life without a call to place(), as an export that
    // fails midway would. The checks after it see what the destructor left.
    auto temp = create_copy_temp_file(destination);
    ASSERT_TRUE(temp);
    write_through(temp->fd(), "half an export");
  }
  EXPECT_EQ(read_file(destination), "original");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out.csv"});
}

TEST_F(CopyOutputFile, AFailedRenameLeavesNoTemporaryFile) {
  const std::string destination = at("out.csv");
  // A plain file cannot be renamed over a directory, so this makes place() fail at its last step.
  // The child directory would show up as lost if the destination were cleared first.
  fs::create_directories(fs::path(destination) / "inside");
  {
    auto temp = create_copy_temp_file(destination);
    ASSERT_TRUE(temp);
    const auto placed = temp->place(destination);
    ASSERT_FALSE(placed);
    EXPECT_TRUE(placed.error().message().starts_with("bulk load error: ")) << placed.error().message();
  }
  // Checked after the scope has closed, so it holds whether place() or the destructor removes the
  // temporary file.
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"out.csv"});
  EXPECT_TRUE(fs::is_directory(destination));
}

TEST_F(CopyOutputFile, KeepsTheReplacedFilesPermissionBits) {
  const std::string private_file = dir_.write("private.csv", "secret");
  // 0600 differs from what a new file gets under a usual umask (0644 under 022), so the check
  // below can tell kept bits from default ones.
  ASSERT_EQ(::chmod(private_file.c_str(), 0600), 0);
  auto temp = create_copy_temp_file(private_file);
  ASSERT_TRUE(temp);
  write_through(temp->fd(), "still secret");
  ASSERT_EQ(message_of(temp->place(private_file)), "ok");
  struct stat st {};
  ASSERT_EQ(::stat(private_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(private_file), "still secret");

  // A new destination gets 0666 less the umask.
  const mode_t umask_bits = ::umask(022);
  ::umask(umask_bits);
  const std::string fresh = at("fresh.csv");
  auto second = create_copy_temp_file(fresh);
  ASSERT_TRUE(second);
  ASSERT_EQ(message_of(second->place(fresh)), "ok");
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // With a umask of 022 this expects 0666 & ~022 = 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~umask_bits);
}

// The file is synced while it still has its temporary name, and the
// directory once the rename is in it.
TEST_F(CopyOutputFile, SyncsTheFileBeforeTheRenameAndTheDirectoryAfter) {
  // Tells the order of events from the temporary name: while it exists the rename has not
  // happened, and once it is gone the rename is done.
  struct Recorder final : quivel_core::SyncObserver {
    std::vector<std::string> seen;
    std::string temp_path;
    void file_synced(int) override {
      seen.push_back(fs::exists(temp_path) ? "file before rename" : "file after rename");
    }
    void directory_synced(int) override {
      seen.push_back(fs::exists(temp_path) ? "directory before rename" : "directory after rename");
    }
  } recorder;
  const std::string destination = at("out.csv");
  auto temp = create_copy_temp_file(destination);
  ASSERT_TRUE(temp);
  recorder.temp_path = temp->path();
  quivel_core::set_sync_observer(&recorder);
  const auto placed = temp->place(destination);
  // The observer is a pointer to a local object, so it is cleared before the first ASSERT that
  // could leave the test and end the recorder's life.
  quivel_core::set_sync_observer(nullptr);
  ASSERT_EQ(message_of(placed), "ok");
  // Comparing the whole list also fixes the count: one sync of the file and one of the directory.
  EXPECT_EQ(recorder.seen, (std::vector<std::string>{"file before rename", "directory after rename"}));
}

}  // namespace
}  // namespace quivel_sql::bulk
