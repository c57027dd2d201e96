// Opening, reopening and closing databases: the data directory rule of
// "x.quivel", tables and rows surviving a reopen, a damaged catalog
// failing the open, and close converging once, again after a failure, and
// correctly when two threads close at once.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/fs.h"
#include "core/lsm/temp_dir.h"
#include "embedded/database.h"
#include "embedded_fixture.h"
#include "test_files.h"

namespace quivel_embedded::testing {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedDatabaseTest, DataDirectoryOfAPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"x.quivel", "x.quivel.d"},       {"data/db.quivel", "data/db.quivel.d"},
      {"x", "x"},                       {"data/.quivel", "data/.quivel"},
      {"x.quivel.d", "x.quivel.d"},     {"x.QUIVEL", "x.QUIVEL"},
      {"a.b.quivel", "a.b.quivel.d"},   {"x.sqlite", "x.sqlite"},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(Database::data_directory(path), fs::path(dir)) << path;
}

class EmbeddedDatabaseOpenTest : public EmbeddedFixture {};

TEST_P(EmbeddedDatabaseOpenTest, ReopensWithTablesAndRows) {
  run("CREATE TABLE t(a INT PRIMARY KEY, b TEXT); CREATE INDEX tb ON t(b); INSERT INTO t VALUES (1, 'x'), (2, 'y')");
  reopen();
  EXPECT_EQ(rows("SELECT a, b FROM t ORDER BY a"), (std::vector<std::string>{"1|x", "2|y"}));
  EXPECT_EQ(rows("SELECT a FROM t WHERE b = 'y'"), std::vector<std::string>{"2"});
  run("INSERT INTO t VALUES (3, 'z')");
  reopen();
  EXPECT_EQ(rows("SELECT count(*) FROM t"), std::vector<std::string>{"3"});
}

TEST_P(EmbeddedDatabaseOpenTest, CloseSucceedsAgainAndAgain) {
  run("CREATE TABLE t(a INT); INSERT INTO t VALUES (1)");
  ASSERT_TRUE(db_->close());
  ASSERT_TRUE(db_->close());
  if (GetParam() == OpenKind::File) {
    EXPECT_TRUE(fs::is_regular_file(opener_.path()));
    EXPECT_TRUE(fs::is_directory(opener_.root() / "db.quivel.d"));
  }
}

TEST_P(EmbeddedDatabaseOpenTest, OpensStartFromTheEmptyCatalog) {
  EXPECT_TRUE(db_->shared_catalog()->catalog.list_tables().empty());
  EXPECT_EQ(db_->in_memory(), !disk());
  if (GetParam() == OpenKind::WithConfig) {
    EXPECT_EQ(db_->memory_limit(), std::uint64_t{64} << 20);
  } else {
    EXPECT_FALSE(db_->memory_limit());
  }
  EXPECT_EQ(db_->table_info_generation(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Opens, EmbeddedDatabaseOpenTest, ::testing::ValuesIn(all_open_kinds()), open_kind_name);

TEST(EmbeddedDatabaseTest, DamagedCatalogMetaFailsTheOpen) {
  quivel_core::TempDir tmp;
  const fs::path path = tmp.path() / "db";
  {
    auto db = Database::open(path);
    ASSERT_TRUE(db) << db.error().message();
    auto r = (*db)->execute_sql("CREATE TABLE t(a INT)");
    ASSERT_TRUE(r) << r.error().message();
    auto txn = (*db)->store().begin(quivel_core::TxnMode::ReadWrite);
    ASSERT_TRUE(txn.put("__catalog__/meta", "not a meta record"));
    ASSERT_TRUE(txn.commit_self());
    ASSERT_TRUE((*db)->close());
  }
  auto reopened = Database::open(path);
  ASSERT_FALSE(reopened);
  ASSERT_TRUE(reopened.error().is<Error::Sql>()) << reopened.error().message();
  EXPECT_EQ(reopened.error().sql()->code(), "QUIVEL-C999");
  EXPECT_NE(reopened.error().message().find("catalog persistence error: "), std::string::npos)
      << reopened.error().message();
}

// A container database whose container cannot be written: a directory
// stands where the packing writes its temporary file.
class ContainerFault {
 public:
  explicit ContainerFault(const fs::path& container) : blocker_(fs::path(container.string() + ".tmp")) {}
  void set() {
    fs::create_directories(blocker_);
    std::ofstream(blocker_ / "keep") << "x";
  }
  void clear() { fs::remove_all(blocker_); }

 private:
  fs::path blocker_;
};

// A container database with one committed row, so that closing it has
// something to converge.
std::shared_ptr<Database> open_with_a_row(const fs::path& path) {
  auto opened = Database::open(path);
  EXPECT_TRUE(opened) << opened.error().message();
  if (!opened) return nullptr;
  auto written = (*opened)->execute_sql("CREATE TABLE t(a INT); INSERT INTO t VALUES (1)");
  EXPECT_TRUE(written) << written.error().message();
  return std::move(*opened);
}

std::uint64_t converges(const Database& db) { return (*db.store().lsm())->runtime_stats().converges; }

TEST(EmbeddedDatabaseTest, CloseConvergesOnceAndAgainAfterAFailure) {
  quivel_core::TempDir tmp;
  const fs::path path = tmp.path() / "db.quivel";
  auto db = open_with_a_row(path);
  ASSERT_NE(db, nullptr);

  ContainerFault fault(path);
  fault.set();
  auto failed = db->close();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<Error::Core>()) << failed.error().message();
  const std::uint64_t before = converges(*db);
  fault.clear();
  // Still open and usable, and closable.
  ASSERT_TRUE(db->execute_sql("INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(db->close());
  EXPECT_EQ(converges(*db), before + 1);
  ASSERT_TRUE(db->close());
  EXPECT_EQ(converges(*db), before + 1);
  db.reset();

  auto again = Database::open(path);
  ASSERT_TRUE(again) << again.error().message();
  auto r = (*again)->execute_sql("SELECT count(*) FROM t");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(row_texts(*r), std::vector<std::string>{"2"});
}

// A second close that starts while the first one converges, from inside
// the first one's converge (at its first file sync), while converging
// fails: neither may report success, since the store was not brought to
// rest. The second close gets a moment to return before the first goes on;
// waiting for the first, it cannot, and the test does not depend on it.
class SecondCloseDuringConverge final : public quivel_core::SyncObserver {
 public:
  explicit SecondCloseDuringConverge(Database& db) : db_(db) {}
  ~SecondCloseDuringConverge() override {
    if (second_.joinable()) second_.join();
  }

  void file_synced(int) override { start_once(); }
  void directory_synced(int) override { start_once(); }

  Result<void> second_result() {
    if (second_.joinable()) second_.join();
    return result_;
  }
  bool started() const { return second_.joinable() || done_; }

 private:
  void start_once() {
    std::unique_lock lock(mu_);
    if (started_) return;
    started_ = true;
    second_ = std::thread([this] {
      auto r = db_.close();
      std::lock_guard inner(mu_);
      result_ = std::move(r);
      done_ = true;
      cv_.notify_all();
    });
    cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return done_; });
  }

  Database& db_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread second_;
  bool started_ = false;
  bool done_ = false;
  Result<void> result_ = {};
};

TEST(EmbeddedDatabaseTest, SecondCloseWaitsForTheFirstsOutcome) {
  quivel_core::TempDir tmp;
  const fs::path path = tmp.path() / "db.quivel";
  auto db = open_with_a_row(path);
  ASSERT_NE(db, nullptr);
  ContainerFault fault(path);
  fault.set();
  Result<void> first = {};
  Result<void> second = {};
  {
    SecondCloseDuringConverge observer(*db);
    quivel_core::set_sync_observer(&observer);
    first = db->close();
    quivel_core::set_sync_observer(nullptr);
    ASSERT_TRUE(observer.started());
    second = observer.second_result();
  }
  EXPECT_FALSE(first);
  EXPECT_FALSE(second) << "the second close reported success while the store stayed unconverged";
  fault.clear();
  EXPECT_TRUE(db->close());
}

TEST(EmbeddedDatabaseTest, InMemoryCloseDoesNothing) {
  auto db = Database::open_new();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->execute_sql("CREATE TABLE t(a INT); INSERT INTO t VALUES (1)"));
  EXPECT_TRUE((*db)->close());
  EXPECT_TRUE((*db)->close());
  auto r = (*db)->execute_sql("SELECT a FROM t");
  ASSERT_TRUE(r);
  EXPECT_EQ(row_texts(*r), std::vector<std::string>{"1"});
}

TEST(EmbeddedDatabaseTest, HnswCacheGetAndInsert) {
  auto opened = Database::open_new();
  ASSERT_TRUE(opened);
  auto db = *opened;
  {
    auto txn = db->store().begin(quivel_core::TxnMode::ReadWrite);
    ASSERT_TRUE((*quivel_core::HnswIndex::create("a", quivel_core::HnswConfig{4, 16, 200, quivel_core::Metric::L2}))->save(txn));
    ASSERT_TRUE(txn.commit_self());
  }
  auto load = [&] {
    auto txn = db->store().begin(quivel_core::TxnMode::ReadOnly);
    return std::move(quivel_core::HnswIndex::load("a", txn).value());
  };
  EXPECT_EQ(db->hnsw_cache_get("a"), nullptr);
  auto first = db->hnsw_cache_insert("a", load());
  EXPECT_EQ(db->hnsw_cache_get("a"), first);
  // A later insertion replaces the entry; a holder keeps the earlier one alive.
  auto second = db->hnsw_cache_insert("a", load());
  EXPECT_NE(first, second);
  EXPECT_EQ(db->hnsw_cache_get("a"), second);
  EXPECT_EQ(first->name(), "a");
  db->clear_write_caches();
  EXPECT_EQ(db->hnsw_cache_get("a"), nullptr);
}

// ---- what a path given to open may be ----

std::vector<std::string> count_of_t(const fs::path& path) {
  auto db = Database::open(path);
  EXPECT_TRUE(db) << db.error().message();
  if (!db) return {};
  auto r = (*db)->execute_sql("SELECT count(*) FROM t");
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE((*db)->close());
  return r ? row_texts(*r) : std::vector<std::string>{};
}

using quivel_test::tree_of;

TEST(EmbeddedDatabaseTest, OpenRefusesEmptyAndNulPathsBeforeCreatingAnything) {
  quivel_core::TempDir tmp;
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {fs::path(), "core error: invalid parameter path: must not be empty"},
      {tmp.path() / std::string("x\0y", 3),
       "core error: invalid parameter path: " + tmp.path().string() + "/x\\0y holds a NUL byte"},
      {tmp.path() / std::string("x\0y.quivel", 10),
       "core error: invalid parameter path: " + tmp.path().string() + "/x\\0y.quivel holds a NUL byte"},
  };
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());  // where an empty path would put the store
  for (const auto& c : cases) {
    auto db = Database::open(c.path);
    ASSERT_FALSE(db) << c.message;
    ASSERT_NE(db.error().core(), nullptr) << db.error().message();
    EXPECT_TRUE(db.error().core()->is<quivel_core::Error::InvalidParameter>());
    EXPECT_EQ(db.error().message(), c.message);
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A ".quivel" path that is a link opens the file the link leads to; the
// working directory and the lock lie beside that file, named after it,
// and the link stays a link through every close.
TEST(EmbeddedDatabaseTest, OpenFollowsALinkToTheContainer) {
  const struct {
    const char* target;  // relative to the link's directory
    const char* name;    // the file's name in "real"
  } cases[] = {{"real/t.quivel", "t.quivel"}, {"real/data.bin", "data.bin"}};
  for (const auto& c : cases) {
    quivel_core::TempDir tmp;
    const fs::path link = tmp.path() / "x.quivel";
    fs::create_directories(tmp.path() / "real");
    fs::create_symlink(c.target, link);
    {
      auto db = open_with_a_row(link);
      ASSERT_NE(db, nullptr) << c.name;
      EXPECT_TRUE(fs::exists(tmp.path() / "real" / (std::string(c.name) + ".lock"))) << c.name;
      EXPECT_TRUE(fs::is_directory(tmp.path() / "real" / (std::string(c.name) + ".d"))) << c.name;
      ASSERT_TRUE(db->close());
    }
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
    EXPECT_EQ(tree_of(tmp.path()), (std::vector<std::string>{"real", "real/" + std::string(c.name),
                                                            "real/" + std::string(c.name) + ".lock", "x.quivel"}))
        << c.name;
    EXPECT_EQ(count_of_t(link), std::vector<std::string>{"1"}) << c.name;
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
  }
}

TEST(EmbeddedDatabaseTest, TheTargetOfALinkOpensWithTheSameData) {
  quivel_core::TempDir tmp;
  const fs::path target = tmp.path() / "t.quivel";
  const fs::path link = tmp.path() / "x.quivel";
  fs::create_symlink(target, link);
  {
    auto db = open_with_a_row(link);
    ASSERT_NE(db, nullptr);
    // The lock is the file's: the target cannot be opened beside the link.
    auto second = Database::open(target);
    ASSERT_FALSE(second);
    ASSERT_NE(second.error().core(), nullptr);
    EXPECT_TRUE(second.error().core()->is<quivel_core::Error::DirectoryLocked>()) << second.error().message();
    ASSERT_TRUE(db->close());
  }
  EXPECT_EQ(count_of_t(target), std::vector<std::string>{"1"});
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(EmbeddedDatabaseTest, ADirectoryNamedLikeAContainerIsRefused) {
  quivel_core::TempDir tmp;
  const fs::path path = tmp.path() / "x.quivel";
  fs::create_directories(path / "mine");
  auto db = Database::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "core error: io error: " + path.string() + ": Is a directory");
  EXPECT_EQ(tree_of(tmp.path()), (std::vector<std::string>{"x.quivel", "x.quivel/mine"}));
  fs::remove_all(path);
  EXPECT_NE(open_with_a_row(path), nullptr);
}

}  // namespace
}  // namespace quivel_embedded::testing
