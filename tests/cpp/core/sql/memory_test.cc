/*
 * Covers the two halves of memory control for queries: MemoryTracker, which counts bytes against
 * an optional limit, and SpillDirectory, which provides a place on disk. A policy joins them: with
 * a directory set, passing the limit raises should_spill instead of an error. The directory tests
 * follow creation on the first ensure, removal or keeping once the last holder goes, and recovery
 * after a failure.
 */
#include "core/sql/memory.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quivel_core::sql {
namespace {

namespace fs = std::filesystem;

struct AddCase {
  // nullopt means no limit, which differs from 0.
  std::optional<std::uint64_t> limit;
  bool spill_directory;
  std::vector<std::uint64_t> adds;
  bool fails;            // the last add
  std::uint64_t used;    // after the last add
  bool should_spill;
};

TEST(MemoryTrackerTest, CountsAgainstTheLimit) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::vector<AddCase> cases = {
      // Reaching the limit exactly is allowed; one byte more is not, and
      // the count keeps that byte.
      {100, false, {90, 10}, false, 100, false},
      {100, false, {90, 10, 1}, true, 101, false},
      // With somewhere to spill it never fails: it asks for a spill.
      {100, true, {90, 10, 1}, false, 101, true},
      {std::nullopt, false, {kMax, 5}, false, kMax, false},
      // Saturating, and a limit of 0 refuses any byte.
      {kMax - 1, false, {kMax - 2, 7}, true, kMax, false},
      {0, false, {0, 0}, false, 0, false},
      {0, false, {1}, true, 1, false},
  };
  for (const auto& c : cases) {
    MemoryPolicy policy{c.limit, c.spill_directory ? SpillDirectory::private_temporary() : nullptr, {}};
    MemoryTracker tracker(policy);
    Result<void> last;
    // Only the last result is kept, so just the final add of a case is judged.
    for (auto n : c.adds) last = tracker.add_bytes(n);
    SCOPED_TRACE(c.used);
    EXPECT_EQ(!last.has_value(), c.fails);
    if (!last) {
      const auto* e = last.error().get_if<Error::MemoryLimitExceeded>();
      ASSERT_NE(e, nullptr) << last.error().message();
      EXPECT_EQ(e->limit, *c.limit);
      // requested is the whole count including the refused bytes: 90 + 10 + 1 against a limit of
      // 100 reports 101.
      EXPECT_EQ(e->requested, c.used);
    }
    EXPECT_EQ(tracker.used(), c.used);
    EXPECT_EQ(tracker.should_spill(), c.should_spill);
    tracker.reset();
    EXPECT_EQ(tracker.used(), 0u);
  }
}

// The directory appears at the first spill and goes with its last holder,
// files and all.
TEST(SpillDirectoryTest, PrivateDirectoryIsMadeLazilyAndRemoved) {
  auto dir = SpillDirectory::private_temporary();
  EXPECT_FALSE(dir->made());
  auto made = dir->ensure();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(fs::is_directory(*made));
  // Only the owner may read, write or enter the directory.
  EXPECT_EQ(fs::status(*made).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(dir->ensure().value(), *made);
  // A file left inside means that removal has to clear the contents too.
  std::ofstream(*made / "left-over") << "x";
  // Copied so that the path can still be checked after the directory object is gone.
  const fs::path path = *made;
  dir.reset();
  EXPECT_FALSE(fs::exists(path));
}

TEST(SpillDirectoryTest, PrivateDirectoryFollowsTmpdir) {
  // The process id keeps test processes running at the same time out of each other's directories.
  const fs::path base = fs::temp_directory_path() / ("quivel_spill_base_" + std::to_string(::getpid()));
  fs::create_directories(base);
  const char* old = std::getenv("TMPDIR");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", base.c_str(), 1);
  auto dir = SpillDirectory::private_temporary();
  auto made = dir->ensure();
  // TMPDIR is put back before any assertion, since a failed ASSERT returns at once and would leave
  // it changed for later tests.
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->parent_path(), base);
  dir.reset();
  EXPECT_TRUE(fs::is_empty(base));
  fs::remove_all(base);
}

// A caller's directory is made with its parents and left in place.
TEST(SpillDirectoryTest, GivenDirectoryIsMadeAndKept) {
  const fs::path base = fs::temp_directory_path() / ("quivel_spill_given_" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left.
  fs::remove_all(base);
  {
    auto dir = SpillDirectory::at(base / "a" / "b");
    EXPECT_FALSE(dir->made());
    ASSERT_TRUE(dir->ensure());
    EXPECT_TRUE(fs::is_directory(base / "a" / "b"));
  }
  EXPECT_TRUE(fs::is_directory(base / "a" / "b"));
  fs::remove_all(base);
}

TEST(SpillDirectoryTest, AFileInTheWayFailsAndCanBeRetried) {
  const fs::path base = fs::temp_directory_path() / ("quivel_spill_blocked_" + std::to_string(::getpid()));
  fs::remove_all(base);
  // A regular file now stands where the parent directory has to be, so runs cannot be created
  // under it.
  std::ofstream(base) << "x";
  auto dir = SpillDirectory::at(base / "runs");
  auto made = dir->ensure();
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is<Error::Io>()) << made.error().message();
  EXPECT_FALSE(dir->made());
  fs::remove(base);
  // The same object is asked again: the earlier failure is not remembered once the file is out of
  // the way.
  EXPECT_TRUE(dir->ensure());
  fs::remove_all(base);
}

}  // namespace
}  // namespace quivel_core::sql
