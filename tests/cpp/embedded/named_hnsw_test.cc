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
#include "embedded_fixture.h"

namespace quivel_embedded {
namespace {

using quivel_core::HnswConfig;
using quivel_core::Metric;
using quivel_core::TxnMode;
using Vec = std::vector<float>;

// Turns a result into one comparable string. Success gives "<ok>", so a call that should have been
// refused shows up as a plain text mismatch instead of an access to a missing error.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<ok>") : r.error().message();
}

// Gives each test its own in-memory database that already holds the empty index "i". The helpers
// work on that index, apart from found_keys, which can be given another name.
class EmbeddedHnswTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before anything runs, so a value inherited from the shell cannot add profile lines
    // to the captured output.
    unsetenv("QUIVEL_PROFILE_HNSW");
    db_ = std::move(*Database::open_in_memory());
    // The first number is the dimension and the second is m, as the refusal texts below show. So
    // every vector meant to be accepted has four components.
    ASSERT_TRUE(db_->create_hnsw_index("i", HnswConfig{4, 16, 200, Metric::L2}));
  }
  // A failed ASSERT leaves a test early, past its own unsetenv. Clearing here keeps the variable
  // from reaching the next test in the process.
  void TearDown() override { unsetenv("QUIVEL_PROFILE_HNSW"); }

  std::unique_ptr<OwnedEmbeddedTransaction> begin(TxnMode mode = TxnMode::ReadWrite) {
    return std::move(*db_->begin_owned_embedded_transaction(mode));
  }
  // Writes all keys in one transaction, each at {position, 1, 0, 0}, so the first lies exactly on
  // the query point of found_keys. Keys already present are replaced: {"a"} followed by {"a", "b"}
  // leaves two entries. A failed ASSERT returns from this helper only; the calling test goes on.
  void commit_upserts(const std::vector<std::string>& keys) {
    auto txn = begin();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ASSERT_TRUE(txn->upsert_to_hnsw("i", keys[i], Vec{float(i), 1, 0, 0}, ""));
    }
    ASSERT_TRUE(txn->commit());
  }
  // Lists an index by searching for its 10 nearest entries, so the answer is the whole index only
  // while it holds ten or fewer. Sorting drops the order by distance. The search also has a side
  // effect that tests use: it can leave the graph in the cache.
  std::vector<std::string> found_keys(std::string_view name = "i") {
    auto found = db_->search_hnsw(name, Vec{0, 1, 0, 0}, 10, std::nullopt);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result. EXPECT does not return, hence the separate check before the hits are
    // read.
    EXPECT_TRUE(found) << found.error().message();
    std::vector<std::string> keys;
    if (found) {
      for (const auto& hit : found->hits) keys.push_back(hit.key);
      std::sort(keys.begin(), keys.end());
    }
    return keys;
  }
  // Reads a raw record in a new read-only store transaction, past the cache of graphs. It
  // therefore shows committed state only, and nullopt where there is no record.
  std::optional<std::string> stored(const std::string& key) {
    auto kv = db_->store().begin(TxnMode::ReadOnly);
    return *kv.get(key);
  }

  std::shared_ptr<Database> db_;
};

TEST_F(EmbeddedHnswTest, CreateStoresAndCachesAnEmptyIndexAndReplacesAnExistingOne) {
  commit_upserts({"a", "b"});
  // With two nodes the metadata record has 69 bytes. The empty index that replaces it below has
  // 65, so the size alone shows that the record was rewritten.
  EXPECT_EQ(stored("hnsw:meta:i")->size(), 69u);
  // The metric differs from the first index, so the cached graph can be told from the one it
  // replaces.
  ASSERT_TRUE(db_->create_hnsw_index("i", HnswConfig{4, 8, 100, Metric::Cosine}));
  EXPECT_EQ(stored("hnsw:meta:i")->size(), 65u);
  // The old node and key records must go along with the metadata, or entries of the replaced index
  // would stay in the store under the new one's name.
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
  // Stored keys join their parts with ':'. With such a name, "hnsw:key:a:b:c" could mean key "b:c"
  // of index "a" or key "c" of index "a:b".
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
  // The refused create and drop must have left the SQL index working, and an insert into its table
  // exercises it.
  ASSERT_TRUE(db_->execute_sql("INSERT INTO w VALUES (1, 2)"));
}

TEST_F(EmbeddedHnswTest, ProfileLinesOfAMissThenAHit) {
  commit_upserts({"a"});
  // The commit above cached the graph. Without this the first search would be a hit and there
  // would be no miss line to check.
  db_->clear_write_caches();
  setenv("QUIVEL_PROFILE_HNSW", "", 1);
  ::testing::internal::CaptureStderr();
  // The first search loads and passes an explicit ef_search, the second finds the graph cached and
  // passes none. Together they cover both line formats and both spellings, Some(64) and None.
  ASSERT_TRUE(db_->search_hnsw("i", Vec{0, 1, 0, 0}, 10, 64));
  ASSERT_TRUE(db_->search_hnsw("i", Vec{0, 1, 0, 0}, 3, std::nullopt));
  // Both refused searches run while stderr is captured. The count of two newlines further down
  // shows that neither wrote a profile line.
  EXPECT_EQ(error_text(db_->search_hnsw("i", Vec{0, 1, 0}, 3, std::nullopt)), "core error: dimension mismatch: expected 4, got 3");
  EXPECT_EQ(error_text(db_->search_hnsw("nope", Vec{0, 1, 0, 0}, 3, std::nullopt)), "core error: index not found: nope");
  const std::string out = ::testing::internal::GetCapturedStderr();
  const auto newline = out.find('\n');
  // Must stop the test here: with npos, the split below would compute npos + 1, which wraps to 0,
  // and take the whole output as the hit line.
  ASSERT_NE(newline, std::string::npos) << out;
  const std::string miss = out.substr(0, newline), hit = out.substr(newline + 1);
  EXPECT_TRUE(miss.starts_with("quivel.hnsw_search cache=miss name=i k=10 ef_search=Some(64) load_ms=")) << miss;
  EXPECT_NE(miss.find(" search_ms="), std::string::npos);
  EXPECT_TRUE(hit.starts_with("quivel.hnsw_search cache=hit name=i k=3 ef_search=None search_ms=")) << hit;
  EXPECT_EQ(hit.find("load_ms"), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(db_->hnsw_cache_get("nope"), nullptr);

  // Unset while the same database stays open: the empty output that follows shows that the setting
  // is not fixed when the database is opened.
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
  // Looked up before any further search, so it is the commit that left the graph with one node in
  // the cache.
  const auto cached = db_->hnsw_cache_get("i");
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(cached->stats().node_count, 1u);
  EXPECT_EQ(found_keys(), std::vector<std::string>{"k"});
  // The same pointer after the search means that the cached graph answered and no second one was
  // loaded over it.
  EXPECT_EQ(db_->hnsw_cache_get("i"), cached);
  // Four zero bytes are the number 0 in either byte order, even though another upsert was rolled
  // back before. The length is passed because a string built from the literal alone would end at
  // its first zero.
  EXPECT_EQ(stored("hnsw:key:i:k"), std::string("\0\0\0\0", 4));
}

TEST_F(EmbeddedHnswTest, BatchChecksComeBeforeTheLoad) {
  const std::vector<std::string> three{"a", "b", "c"};
  const Vec v{1, 0, 0, 0};
  // The rows are views of v and own nothing, so v has to outlive every batch call that uses them.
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
  // The first four cases break several rules at once, and the message shows which check wins. An
  // empty batch for an unknown index in a read-only transaction reports the read-only mode; in a
  // writing one it reports the empty batch. A length mismatch also comes before the unknown name.
  // The duplicate key uses an existing index, so it says nothing about its order against the
  // lookup.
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
    // A new transaction for each case, dropped without a commit, so nothing carries over from one
    // refusal to the next.
    auto txn = begin(c.mode);
    EXPECT_EQ(error_text(txn->upsert_to_hnsw_batch(c.name, c.keys, c.rows, c.metadata)), c.message);
  }
  auto txn = begin();
  auto staged = txn->upsert_to_hnsw_batch("i", three, rows3, std::nullopt);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(*staged, 3u);
  // The dereferenced value tells whether the key was there; a missing key is an answer of false,
  // not an error. The next deletion finds "b" although it is only staged in this same transaction.
  EXPECT_FALSE(*txn->delete_from_hnsw("i", "zzz"));
  EXPECT_TRUE(*txn->delete_from_hnsw("i", "b"));
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(found_keys(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(EmbeddedHnswTest, RollingBackToASavepointDropsTheChangesAfterIt) {
  auto txn = begin();
  ASSERT_TRUE(txn->upsert_to_hnsw("i", "before", Vec{0, 1, 0, 0}, ""));
  ASSERT_TRUE(txn->create_savepoint("s"));
  // One addition and one deletion follow the savepoint, so the rollback has to take out a node and
  // also bring one back.
  ASSERT_TRUE(txn->upsert_to_hnsw("i", "after", Vec{0, 1, 1, 0}, ""));
  ASSERT_TRUE(*txn->delete_from_hnsw("i", "before"));
  ASSERT_TRUE(txn->rollback_to_savepoint("s"));
  // Another change after the rollback shows that the transaction goes on from the restored state,
  // not just that it can still commit.
  ASSERT_TRUE(txn->upsert_to_hnsw("i", "later", Vec{0, 2, 0, 0}, ""));
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(found_keys(), (std::vector<std::string>{"before", "later"}));
  // The check above may be answered by the cached graph. With the caches emptied, the same answer
  // has to come from the stored records.
  db_->clear_write_caches();
  EXPECT_EQ(found_keys(), (std::vector<std::string>{"before", "later"}));
}

TEST_F(EmbeddedHnswTest, ChangesWrittenOutAtASavepointDoNotLeaveTheCacheStale) {
  ASSERT_TRUE(found_keys().empty());  // cached, empty
  auto txn = begin();
  ASSERT_TRUE(txn->upsert_to_hnsw("i", "a", Vec{0, 1, 0, 0}, ""));
  // The savepoint is created and released between the change and the commit. A commit that looked
  // only at changes made since then would find none, and the empty graph cached above would go on
  // answering.
  ASSERT_TRUE(txn->create_savepoint("s"));
  ASSERT_TRUE(txn->release_savepoint("s"));
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(found_keys(), std::vector<std::string>{"a"});
}

// The keys differ, yet the second commit is refused: two transactions that change one index
// conflict even when they touch different entries. The refused one leaves nothing for searches to
// find.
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
  // Empties the cache so that hnsw_stats has to load the graph itself. The lookup after it shows
  // that stats caches what it loaded.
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
  // Begun after the drop, so that its snapshot includes it. "i" was the only index, so no record
  // at all may remain under the prefix, whether metadata, node or key.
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
    // The flag is set before the nested commit, because that commit can reach the hook too. The
    // inner call then returns at once instead of recursing, and exactly one race takes place.
    if (std::exchange(raced, true)) return;
    commit_upserts({"a", "b"});
  });
  EXPECT_EQ(found_keys(), std::vector<std::string>{"a"});
  ASSERT_TRUE(raced);
  // If the graph loaded before the race had been kept in the cache, this search would find "a"
  // alone again.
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
  // Here the hook runs on the way out of a transaction, after its commit and before its graph is
  // cached. Had it run before the commit, the nested commit to the same index would have made the
  // outer one fail with a conflict.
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
  // Only the sizes are compared, since the keys are chosen by the SQL side. The racing search sees
  // the one row of its snapshot, the next one both.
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
    // Each round starts from the undamaged record, so only one field is wrong at a time.
    std::string record = original;
    // Flips the last byte of the field, for node_slots the byte at 61 + 4 - 1 = 64. That is the
    // high byte: a count of 2 would become 0xff000002, which is 4278190082. XOR with 0xff changes
    // the byte whatever it held.
    record[c.offset + c.width - 1] = static_cast<char>(record[c.offset + c.width - 1] ^ 0xff);
    {
      auto kv = db_->store().begin(TxnMode::ReadWrite);
      ASSERT_TRUE(kv.put("hnsw:meta:i", record));
      ASSERT_TRUE(kv.commit_self());
    }
    // The record was changed directly in the store. The intact graph cached by the upserts must
    // not answer in its place.
    db_->clear_write_caches();
    // The checksum field itself was not touched, and the damaged record still decodes. Its stored
    // sum is therefore the "found" value of the message, while the "expected" one is not predicted
    // here.
    const std::string stored_sum = std::to_string(quivel_core::decode_hnsw_metadata(record)->checksum);
    const std::string stats = error_text(db_->hnsw_stats("i"));
    EXPECT_TRUE(stats.starts_with("core error: corrupted index i: checksum mismatch: expected ")) << stats;
    EXPECT_TRUE(stats.ends_with(", found " + stored_sum)) << stats;
    EXPECT_EQ(error_text(db_->search_hnsw("i", Vec{0, 1, 0, 0}, 1, std::nullopt)), stats);
    EXPECT_EQ(db_->hnsw_cache_get("i"), nullptr);
  }
}

// A write transaction changes the cached graph itself when it is the one
// the transaction would load, and the commit caches it again.
TEST_F(EmbeddedHnswTest, AWriteTransactionChangesTheCachedGraphWhenItIsTheOneItSees) {
  commit_upserts({"a", "b"});
  // A raw pointer on purpose: a shared_ptr kept here would count as a holder, and the transaction
  // would then load its own graph, as the "held by a search" case below shows. It serves for
  // comparing addresses.
  const quivel_core::HnswIndex* cached = db_->hnsw_cache_get("i").get();
  ASSERT_NE(cached, nullptr);
  auto txn = begin();
  ASSERT_TRUE(txn->upsert_to_hnsw("i", "c", Vec{0, 1, 0, 0}, ""));
  EXPECT_EQ(db_->hnsw_cache_get("i"), nullptr);  // taken, not shared with searches
  ASSERT_TRUE(txn->commit());
  // The same address as before the transaction: the graph was changed in place and handed back,
  // not copied or loaded anew.
  EXPECT_EQ(db_->hnsw_cache_get("i").get(), cached);
  EXPECT_EQ(found_keys(), (std::vector<std::string>{"a", "b", "c"}));

  // Rolled back, the changed graph is not cached: the next search loads.
  txn = begin();
  ASSERT_TRUE(txn->upsert_to_hnsw("i", "d", Vec{0, 1, 0, 0}, ""));
  ASSERT_TRUE(*txn->delete_from_hnsw("i", "a"));
  // The graph taken from the cache now has "d" and lacks "a", so it matches no committed state and
  // cannot go back.
  ASSERT_TRUE(txn->rollback());
  EXPECT_EQ(db_->hnsw_cache_get("i"), nullptr);
  EXPECT_EQ(found_keys(), (std::vector<std::string>{"a", "b", "c"}));
}

// Cached graphs a transaction must not change: one of a commit its
// snapshot does not hold, one a search is holding, one cached without the
// stamp of a transaction. It loads its own, and the cached one is left.
TEST_F(EmbeddedHnswTest, AGraphIsTakenOnlyWhenItIsTheTransactionsOwnState) {
  commit_upserts({"a"});
  {
    SCOPED_TRACE("committed after the transaction began");
    // Begun before the next commit, so its snapshot holds only "a" while the cache moves on to a
    // graph with "b".
    auto txn = begin();
    commit_upserts({"a", "b"});
    const auto newer = db_->hnsw_cache_get("i");
    ASSERT_NE(newer, nullptr);
    ASSERT_TRUE(txn->upsert_to_hnsw("i", "x", Vec{0, 1, 0, 0}, ""));
    EXPECT_EQ(db_->hnsw_cache_get("i"), newer);
    EXPECT_EQ(newer->stats().node_count, 2u);
    EXPECT_EQ(error_text(txn->commit()), "core error: transaction conflict");
    EXPECT_EQ(found_keys(), (std::vector<std::string>{"a", "b"}));
  }
  {
    SCOPED_TRACE("held by a search");
    const auto held = db_->hnsw_cache_get("i");
    ASSERT_NE(held, nullptr);
    auto txn = begin();
    ASSERT_TRUE(txn->upsert_to_hnsw("i", "y", Vec{0, 1, 0, 0}, ""));
    EXPECT_EQ(db_->hnsw_cache_get("i"), held);
    ASSERT_TRUE(txn->commit());
    // The holder still sees the two nodes it had. The commit put a different graph with "y" into
    // the cache and left this one unchanged.
    EXPECT_EQ(held->stats().node_count, 2u);
    EXPECT_NE(db_->hnsw_cache_get("i"), held);
    EXPECT_EQ(found_keys(), (std::vector<std::string>{"a", "b", "y"}));
  }
  {
    SCOPED_TRACE("cached without a stamp");
    {
      auto kv = db_->store().begin(TxnMode::ReadOnly);
      // The graph inserted here was just loaded from the committed records, so its contents would
      // suit the transaction. The missing stamp is what keeps it from being taken.
      db_->hnsw_cache_insert("i", std::move(quivel_core::HnswIndex::load("i", kv).value()));
    }
    const quivel_core::HnswIndex* unstamped = db_->hnsw_cache_get("i").get();
    auto txn = begin();
    ASSERT_TRUE(txn->upsert_to_hnsw("i", "z", Vec{0, 1, 0, 0}, ""));
    EXPECT_EQ(db_->hnsw_cache_get("i").get(), unstamped);
    EXPECT_EQ(unstamped->stats().node_count, 3u);
    ASSERT_TRUE(txn->commit());
    EXPECT_EQ(found_keys(), (std::vector<std::string>{"a", "b", "y", "z"}));
  }
}

// Many small transactions against one index, each taking the graph the
// last one cached, against the same transactions each loading the graph
// from the store (the cache emptied before each): the stored records are
// byte for byte the same, and so is every search. The loading road runs in
// memory; the taking road on each store.
class NamedHnswCacheRoadTest : public ::testing::TestWithParam<testing::OpenKind> {};

TEST_P(NamedHnswCacheRoadTest, TakingTheCachedGraphStoresAndFindsWhatLoadingDoes) {
  testing::Opener taking_opener(GetParam()), loading_opener(testing::OpenKind::New);
  const std::shared_ptr<Database> taking = taking_opener.open();
  const std::shared_ptr<Database> loading = loading_opener.open();
  constexpr std::size_t kDim = 8;
  for (Database* db : {taking.get(), loading.get()}) {
    ASSERT_TRUE(db->create_hnsw_index("i", HnswConfig{kDim, 6, 40, Metric::L2}));
  }
  // A small generator with a fixed seed, so every run replays the same operations. The shift keeps
  // the upper 31 of 64 bits, because the low bits of such a generator repeat after short periods.
  std::uint64_t seed = 7;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(seed >> 33);
  };
  auto vector = [&] {
    Vec v(kDim);
    // Components run from 0.00 to 9.99 in steps of a hundredth; a draw of 437 gives 4.37.
    for (float& x : v) x = static_cast<float>(next() % 1000) / 100.0f;
    return v;
  };
  auto key = [](std::uint32_t i) { return "k" + std::to_string(i); };
  int takes = 0;
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    // Each transaction: a few new keys, replacements of existing ones and
    // deletions; every fifth one rolled back.
    struct Op {
      int kind;  // 0 upsert, 1 delete
      std::string key;
      Vec v;
    };
    std::vector<Op> ops;
    const int count = 1 + static_cast<int>(next() % 6);
    for (int j = 0; j < count; ++j) {
      const std::uint32_t pick = next() % 100;
      // Of 100 picks, 60 upsert one of 400 keys, 25 upsert one of the first 40, which soon become
      // replacements, and 15 delete a key that may not exist. The braces evaluate left to right,
      // so the key is drawn before the vector and the sequence is fixed.
      if (pick < 60) ops.push_back({0, key(next() % 400), vector()});
      else if (pick < 85) ops.push_back({0, key(next() % 40), vector()});
      else ops.push_back({1, key(next() % 400), {}});
    }
    // True in rounds 4, 9 and so on up to 79, 16 in all. The last has no round after it, so 15
    // transactions find no cached graph and 80 - 15 = 65 take one.
    const bool roll_back = round % 5 == 4;
    loading->clear_write_caches();
    // The operations were drawn once, before this loop, so both databases receive identical ones.
    for (Database* db : {taking.get(), loading.get()}) {
      const bool was_cached = db->hnsw_cache_get("i") != nullptr;
      auto txn = std::move(*db->begin_owned_embedded_transaction(TxnMode::ReadWrite));
      for (const Op& op : ops) {
        if (op.kind == 0) {
          ASSERT_TRUE(txn->upsert_to_hnsw("i", op.key, op.v, op.key));
        } else {
          // Checks only that the call succeeded. The result is not dereferenced, since deleting an
          // absent key is expected here.
          ASSERT_TRUE(txn->delete_from_hnsw("i", op.key));
        }
      }
      // Counted before the transaction ends, because a commit puts the graph back and would hide
      // that it had been taken.
      if (db == taking.get() && was_cached && db->hnsw_cache_get("i") == nullptr) ++takes;
      ASSERT_TRUE(roll_back ? txn->rollback() : txn->commit());
    }
  }
  // Every transaction after the create or a commit took the graph; one
  // after a rollback loaded it (a rollback caches none).
  EXPECT_EQ(takes, 80 - (80 / 5 - 1));
  auto records = [](Database& db) {
    auto kv = db.store().begin(TxnMode::ReadOnly);
    return (*kv.scan_prefix("hnsw:"))->collect().value();
  };
  const auto taken = records(*taking), loaded = records(*loading);
  ASSERT_EQ(taken.size(), loaded.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(taken[i].key, loaded[i].key);
    EXPECT_EQ(taken[i].value, loaded[i].value) << taken[i].key;
  }
  // Makes the loading side start its searches from the stored records, while the other side
  // searches the graph it has changed in place across the rounds.
  loading->clear_write_caches();
  for (int q = 0; q < 40; ++q) {
    const Vec query = vector();
    for (const std::size_t ef : {std::size_t{10}, std::size_t{100}}) {
      auto a = taking->search_hnsw("i", query, 10, ef);
      auto b = loading->search_hnsw("i", query, 10, ef);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(a->hits.size(), b->hits.size());
      for (std::size_t h = 0; h < a->hits.size(); ++h) {
        EXPECT_EQ(a->hits[h].key, b->hits[h].key);
        // Distances are compared exactly, with no tolerance: both sides are expected to hold the
        // same graph and the same vectors.
        EXPECT_EQ(a->hits[h].distance, b->hits[h].distance);
      }
    }
  }
}

// A parameterized test runs only for the values listed here. Each store kind is used for the
// taking side, and the name function labels the two runs.
INSTANTIATE_TEST_SUITE_P(Stores, NamedHnswCacheRoadTest,
                         ::testing::Values(testing::OpenKind::New, testing::OpenKind::Directory),
                         testing::open_kind_name);

}  // namespace
}  // namespace quivel_embedded
