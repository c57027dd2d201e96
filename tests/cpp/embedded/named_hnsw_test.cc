// Named HNSW indexes of the embedded database: created and dropped in
// transactions of their own, searched through the cache with the profile
// line, and changed inside owned transactions, savepoints included.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/vector/hnsw_records.h"
#include "embedded/database.h"
#include "embedded/owned_transaction.h"

namespace quivel_embedded {
namespace {

using quivel_core::HnswConfig;
using quivel_core::Metric;
using quivel_core::TxnMode;
using Vec = std::vector<float>;

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

class EmbeddedHnswTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUIVEL_PROFILE_HNSW");
    db_ = std::move(*Database::open_in_memory());
    ASSERT_TRUE(db_->create_hnsw_index("i", HnswConfig{4, 16, 200, Metric::L2}));
  }
  void TearDown() override { unsetenv("QUIVEL_PROFILE_HNSW"); }

  std::unique_ptr<OwnedEmbeddedTransaction> begin(TxnMode mode = TxnMode::ReadWrite) {
    return std::move(*db_->begin_owned_embedded_transaction(mode));
  }
  void commit_upserts(const std::vector<std::string>& keys) {
    auto txn = begin();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(txn->upsert_to_hnsw("i", keys[i], Vec{float(i), 1, 0, 0}, ""));
    }
    ASSERT_TRUE(txn->commit());
  }
  std::vector<std::string> found_keys(std::string_view name = "i") {
    auto found = db_->search_hnsw(name, Vec{0, 1, 0, 0}, 10, std::nullopt);
    EXPECT_TRUE(found) << found.error().message();
    std::vector<std::string> keys;
    if (found) {
      for (const auto& hit : found->hits) keys.push_back(hit.key);
      std::sort(keys.begin(), keys.end());
    }
    return keys;
  }
  std::optional<std::string> stored(const std::string& key) {
    auto kv = db_->store().begin(TxnMode::ReadOnly);
    return *kv.get(key);
  }

  std::shared_ptr<Database> db_;
};

TEST_F(EmbeddedHnswTest, CreateStoresAndCachesAnEmptyIndexAndReplacesAnExistingOne) {
  commit_upserts({"a", "b"});
  EXPECT_EQ(stored("hnsw:meta:i")->size(), 69u);
  ASSERT_TRUE(db_->create_hnsw_index("i", HnswConfig{4, 8, 100, Metric::Cosine}));
  EXPECT_EQ(stored("hnsw:meta:i")->size(), 65u);
  EXPECT_EQ(stored("hnsw:node:i:0"), std::nullopt);
  EXPECT_EQ(stored("hnsw:key:i:a"), std::nullopt);
  auto cached = db_->hnsw_cache_get("i");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->config().metric, Metric::Cosine);
  EXPECT_EQ(cached->stats().node_count, 0u);
}

TEST_F(EmbeddedHnswTest, CreateRefusals) {
  EXPECT_EQ(error_text(db_->create_hnsw_index("j", HnswConfig{4, 1, 200, Metric::L2})),
            "core error: invalid parameter m: must be between 2 and 100 (got 1)");
  EXPECT_EQ(error_text(db_->create_hnsw_index("a:b", HnswConfig{4, 16, 200, Metric::L2})),
            "core error: invalid parameter name: must not contain ':'");
  EXPECT_EQ(stored("hnsw:meta:j"), std::nullopt);
  EXPECT_EQ(db_->hnsw_cache_get("j"), nullptr);
}

TEST_F(EmbeddedHnswTest, NamesOfSqlIndexesAreRefused) {
  ASSERT_TRUE(db_->execute_sql("CREATE TABLE w (id INT PRIMARY KEY, b INT); CREATE INDEX w_b ON w (b)"));
  EXPECT_EQ(error_text(db_->create_hnsw_index("w_b", HnswConfig{4, 16, 200, Metric::L2})),
            "core error: invalid parameter name: belongs to an SQL index");
  EXPECT_EQ(error_text(db_->drop_hnsw_index("w_b")), "core error: invalid parameter name: belongs to an SQL index");
  EXPECT_EQ(stored("hnsw:meta:w_b"), std::nullopt);
  EXPECT_EQ(db_->hnsw_cache_get("w_b"), nullptr);
  ASSERT_TRUE(db_->execute_sql("INSERT INTO w VALUES (1, 2)"));
}

TEST_F(EmbeddedHnswTest, ProfileLinesOfAMissThenAHit) {
  commit_upserts({"a"});
  db_->clear_write_caches();
  setenv("QUIVEL_PROFILE_HNSW", "", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(db_->search_hnsw("i", Vec{0, 1, 0, 0}, 10, 64));
  ASSERT_TRUE(db_->search_hnsw("i", Vec{0, 1, 0, 0}, 3, std::nullopt));
  EXPECT_EQ(error_text(db_->search_hnsw("i", Vec{0, 1, 0}, 3, std::nullopt)), "core error: dimension mismatch: expected 4, got 3");
  EXPECT_EQ(error_text(db_->search_hnsw("nope", Vec{0, 1, 0, 0}, 3, std::nullopt)), "core error: index not found: nope");
  const std::string out = ::testing::internal::GetCapturedStderr();
  const auto newline = out.find('\n');
  ASSERT_NE(newline, std::string::npos) << out;
  const std::string miss = out.substr(0, newline), hit = out.substr(newline + 1);
  EXPECT_TRUE(miss.starts_with("quivel.hnsw_search cache=miss name=i k=10 ef_search=Some(64) load_ms=")) << miss;
  EXPECT_NE(miss.find(" search_ms="), std::string::npos);
  EXPECT_TRUE(hit.starts_with("quivel.hnsw_search cache=hit name=i k=3 ef_search=None search_ms=")) << hit;
  EXPECT_EQ(hit.find("load_ms"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(db_->hnsw_cache_get("nope"), nullptr);

  unsetenv("QUIVEL_PROFILE_HNSW");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(db_->search_hnsw("i", Vec{0, 1, 0, 0}, 3, std::nullopt));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(EmbeddedHnswTest, ACommittedUpsertIsFoundThroughTheCacheAndARollbackLeavesNothing) {
  {
    auto txn = begin();
    ASSERT_TRUE(txn->upsert_to_hnsw("i", "gone", Vec{1, 1, 1, 1}, ""));
    ASSERT_TRUE(txn->rollback());
  }
  EXPECT_TRUE(found_keys().empty());
  auto txn = begin();
  ASSERT_TRUE(txn->upsert_to_hnsw("i", "k", Vec{0, 1, 0, 0}, "meta"));
  ASSERT_TRUE(txn->commit());
  const auto cached = db_->hnsw_cache_get("i");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->stats().node_count, 1u);
  EXPECT_EQ(found_keys(), std::vector<std::string>{"k"});
  EXPECT_EQ(db_->hnsw_cache_get("i"), cached);
  EXPECT_EQ(stored("hnsw:key:i:k"), std::string("\0\0\0\0", 4));
}

TEST_F(EmbeddedHnswTest, BatchChecksComeBeforeTheLoad) {
  const std::vector<std::string> three{"a", "b", "c"};
  const Vec v{1, 0, 0, 0};
  const std::vector<std::span<const float>> rows3{v, v, v}, rows2{v, v};
  const std::vector<std::optional<std::string>> meta2{std::nullopt, "m"};
  struct Case {
    const char* what;
    TxnMode mode;
    std::string name;
    std::vector<std::string> keys;
    std::vector<std::span<const float>> rows;
    std::optional<std::span<const std::optional<std::string>>> metadata;
    std::string message;
  };
  const Case cases[] = {
      {"read-only first", TxnMode::ReadOnly, "nope", {}, {}, std::nullopt, "core error: transaction is read-only"},
      {"empty", TxnMode::ReadWrite, "nope", {}, {}, std::nullopt, "core error: invalid parameter keys: batch cannot be empty"},
      {"two rows", TxnMode::ReadWrite, "nope", three, rows2, std::nullopt,
       "core error: invalid parameter batch: keys, vectors, and metadata must have the same length"},
      {"two metadata", TxnMode::ReadWrite, "nope", three, rows3, std::span(meta2),
       "core error: invalid parameter batch: keys, vectors, and metadata must have the same length"},
      {"unknown index", TxnMode::ReadWrite, "nope", three, rows3, std::nullopt, "core error: index not found: nope"},
      {"a key twice", TxnMode::ReadWrite, "i", {"a", "b", "a"}, rows3, std::nullopt,
       "core error: invalid parameter key: duplicate key in batch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto txn = begin(c.mode);
    EXPECT_EQ(error_text(txn->upsert_to_hnsw_batch(c.name, c.keys, c.rows, c.metadata)), c.message);
  }
  auto txn = begin();
  auto staged = txn->upsert_to_hnsw_batch("i", three, rows3, std::nullopt);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(*staged, 3u);
  EXPECT_FALSE(*txn->delete_from_hnsw("i", "zzz"));
  EXPECT_TRUE(*txn->delete_from_hnsw("i", "b"));
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(found_keys(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(EmbeddedHnswTest, RollingBackToASavepointDropsTheChangesAfterIt) {
  auto txn = begin();
  ASSERT_TRUE(txn->upsert_to_hnsw("i", "before", Vec{0, 1, 0, 0}, ""));
  ASSERT_TRUE(txn->create_savepoint("s"));
  ASSERT_TRUE(txn->upsert_to_hnsw("i", "after", Vec{0, 1, 1, 0}, ""));
  ASSERT_TRUE(*txn->delete_from_hnsw("i", "before"));
  ASSERT_TRUE(txn->rollback_to_savepoint("s"));
  ASSERT_TRUE(txn->upsert_to_hnsw("i", "later", Vec{0, 2, 0, 0}, ""));
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(found_keys(), (std::vector<std::string>{"before", "later"}));
  db_->clear_write_caches();
  EXPECT_EQ(found_keys(), (std::vector<std::string>{"before", "later"}));
}

TEST_F(EmbeddedHnswTest, ChangesWrittenOutAtASavepointDoNotLeaveTheCacheStale) {
  ASSERT_TRUE(found_keys().empty());  // cached, empty
  auto txn = begin();
  ASSERT_TRUE(txn->upsert_to_hnsw("i", "a", Vec{0, 1, 0, 0}, ""));
  ASSERT_TRUE(txn->create_savepoint("s"));
  ASSERT_TRUE(txn->release_savepoint("s"));
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(found_keys(), std::vector<std::string>{"a"});
}

TEST_F(EmbeddedHnswTest, TwoTransactionsChangingOneIndexCannotBothCommit) {
  auto first = begin();
  auto second = begin();
  ASSERT_TRUE(first->upsert_to_hnsw("i", "p", Vec{1, 0, 0, 0}, ""));
  ASSERT_TRUE(second->upsert_to_hnsw("i", "q", Vec{0, 1, 0, 0}, ""));
  ASSERT_TRUE(first->commit());
  EXPECT_EQ(error_text(second->commit()), "core error: transaction conflict");
  EXPECT_EQ(found_keys(), std::vector<std::string>{"p"});
}

TEST_F(EmbeddedHnswTest, StatsAndDrop) {
  commit_upserts({"a", "b", "c"});
  db_->clear_write_caches();
  auto stats = db_->hnsw_stats("i");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->node_count, 3u);
  EXPECT_NE(db_->hnsw_cache_get("i"), nullptr);
  EXPECT_EQ(error_text(db_->hnsw_stats("nope")), "core error: index not found: nope");
  EXPECT_EQ(db_->hnsw_cache_get("nope"), nullptr);

  EXPECT_EQ(error_text(db_->drop_hnsw_index("nope")), "core error: index not found: nope");
  ASSERT_TRUE(db_->drop_hnsw_index("i"));
  EXPECT_EQ(db_->hnsw_cache_get("i"), nullptr);
  EXPECT_EQ(error_text(db_->hnsw_stats("i")), "core error: index not found: i");
  EXPECT_EQ(error_text(db_->search_hnsw("i", Vec{0, 1, 0, 0}, 1, std::nullopt)), "core error: index not found: i");
  auto kv = db_->store().begin(TxnMode::ReadOnly);
  EXPECT_EQ((*kv.scan_prefix("hnsw:"))->collect()->size(), 0u);
}

// A search that missed the cache loads from a snapshot taken before a
// change commits between its load and its offer to the cache (here: at the
// test's hook). The change must not be left out of the cache: the racing
// search itself answers from its snapshot, the next one sees the change.
TEST_F(EmbeddedHnswTest, AGraphLoadedBeforeACommitDoesNotHideTheCommitFromLaterSearches) {
  commit_upserts({"a"});
  db_->clear_write_caches();
  bool raced = false;
  db_->set_after_hnsw_load([&] {
    if (std::exchange(raced, true)) return;
    commit_upserts({"a", "b"});
  });
  EXPECT_EQ(found_keys(), std::vector<std::string>{"a"});
  ASSERT_TRUE(raced);
  EXPECT_EQ(found_keys(), (std::vector<std::string>{"a", "b"}));
  auto stats = db_->hnsw_stats("i");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->node_count, 2u);
}

// A transaction's committed graphs are cached after its commit: one that
// another transaction committed over meanwhile, and cached first, must not
// put the older graph back in its place.
TEST_F(EmbeddedHnswTest, ACommitCachedAfterALaterOneDoesNotHideIt) {
  commit_upserts({"a"});
  bool raced = false;
  db_->set_after_hnsw_load([&] {
    if (std::exchange(raced, true)) return;
    commit_upserts({"a", "b", "c"});
  });
  commit_upserts({"a", "b"});
  ASSERT_TRUE(raced);
  EXPECT_EQ(found_keys(), (std::vector<std::string>{"a", "b", "c"}));
}

// The same for an SQL INSERT into a table whose HNSW index is searched by
// name, committed while nothing is cached: the write that empties an empty
// cache still bars the older graph from it.
TEST_F(EmbeddedHnswTest, AnSqlInsertCommittedDuringASearchIsSeenByTheNextSearch) {
  ASSERT_TRUE(db_->execute_sql("CREATE TABLE t (id INT, e VECTOR(4, L2)); CREATE INDEX ti ON t (e) USING hnsw"));
  ASSERT_TRUE(db_->execute_sql("INSERT INTO t VALUES (1, [0, 1, 0, 0])"));
  bool raced = false;
  db_->set_after_hnsw_load([&] {
    if (std::exchange(raced, true)) return;
    ASSERT_TRUE(db_->execute_sql("INSERT INTO t VALUES (2, [0, 1, 0, 0])"));
  });
  EXPECT_EQ(found_keys("ti").size(), 1u);
  ASSERT_TRUE(raced);
  EXPECT_EQ(found_keys("ti").size(), 2u);
}

// A damaged count in the stored metadata record: stats and search report
// the corrupted index (the checksum no longer matches), not a failed
// allocation of the billions of slots the damaged field names.
TEST_F(EmbeddedHnswTest, DamagedMetadataCountsReportACorruptedIndex) {
  commit_upserts({"a", "b"});
  const std::string original = *stored("hnsw:meta:i");
  ASSERT_EQ(original.size(), 69u);
  struct Case {
    const char* field;
    std::size_t offset;
    std::size_t width;
  };
  for (const Case& c : {Case{"node_slots", 61, 4}, Case{"node_count", 45, 8}, Case{"max_level", 37, 8}}) {
    SCOPED_TRACE(c.field);
    std::string record = original;
    record[c.offset + c.width - 1] = static_cast<char>(record[c.offset + c.width - 1] ^ 0xff);
    {
      auto kv = db_->store().begin(TxnMode::ReadWrite);
      ASSERT_TRUE(kv.put("hnsw:meta:i", record));
      ASSERT_TRUE(kv.commit_self());
    }
    db_->clear_write_caches();
    const std::string stored_sum = std::to_string(quivel_core::decode_hnsw_metadata(record)->checksum);
    const std::string stats = error_text(db_->hnsw_stats("i"));
    EXPECT_TRUE(stats.starts_with("core error: corrupted index i: checksum mismatch: expected ")) << stats;
    EXPECT_TRUE(stats.ends_with(", found " + stored_sum)) << stats;
    EXPECT_EQ(error_text(db_->search_hnsw("i", Vec{0, 1, 0, 0}, 1, std::nullopt)), stats);
    EXPECT_EQ(db_->hnsw_cache_get("i"), nullptr);
  }
}

}  // namespace
}  // namespace quivel_embedded
