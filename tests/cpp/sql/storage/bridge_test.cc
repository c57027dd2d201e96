#include "sql/storage/bridge.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "core/crc32.h"
#include "core/vector/hnsw_index.h"
#include "sql/storage/hnsw_graph_cache.h"
#include "sql/storage/key.h"
#include "storage_test_util.h"

namespace quivel_sql {
namespace {

using quivel_core::KVTransaction;
using quivel_core::Result;
using testing::error_text;
using testing::people_table;

// Records what a SQL transaction asks of its KV transaction.
class RecordingTxn final : public KVTransaction {
 public:
  explicit RecordingTxn(KVTransaction& inner) : inner_(inner) {}

  Result<std::optional<std::string>> get(std::string_view key) override {
    gets.emplace_back(key);
    return inner_.get(key);
  }
  Result<void> put(std::string key, std::string value) override { return inner_.put(std::move(key), std::move(value)); }
  Result<void> del(std::string key) override {
    if (!rounds.empty()) ++rounds.back();
    return inner_.del(std::move(key));
  }
  Result<quivel_core::KVScanPtr> scan_prefix(std::string_view prefix) override {
    rounds.push_back(0);
    return inner_.scan_prefix(prefix);
  }
  Result<quivel_core::KVScanPtr> scan_range(std::string_view start, std::string_view end) override {
    rounds.push_back(0);
    return inner_.scan_range(start, end);
  }
  Result<void> commit_self() override { return inner_.commit_self(); }
  Result<void> rollback_self() override { return inner_.rollback_self(); }
  Result<quivel_core::PendingWrites> journal_pending_writes() override { return inner_.journal_pending_writes(); }

  std::vector<std::string> gets;
  std::vector<int> rounds;  // deletions after each scan

 private:
  KVTransaction& inner_;
};

class BridgeTest : public ::testing::Test {
 protected:
  quivel_core::AnyKV store_ = testing::memory_store();
  TxnBridge bridge_{store_};
};

TEST_F(BridgeTest, DeletePrefixInRounds) {
  auto kv = store_.begin(quivel_core::TxnMode::ReadWrite);
  for (int i = 0; i < 1300; ++i) ASSERT_TRUE(kv.put(KeyEncoder::row_key(1, i), "r"));
  ASSERT_TRUE(kv.put(KeyEncoder::row_key(2, 0), "other table"));
  ASSERT_TRUE(kv.put(KeyEncoder::table_prefix(0), "before"));
  RecordingTxn recorder(kv);
  HnswEntryMap hnsw;
  BorrowedSqlTxn txn(recorder, hnsw, true);
  ASSERT_TRUE(txn.delete_prefix(KeyEncoder::table_prefix(1)));
  EXPECT_EQ(recorder.rounds, (std::vector<int>{512, 512, 276, 0}));
  auto left = kv.scan_range(std::string(1, '\x01'), std::string(1, '\x02'));
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)->collect().value().size(), 2u);

  recorder.rounds.clear();
  ASSERT_TRUE(txn.delete_prefix(KeyEncoder::table_prefix(1)));
  EXPECT_EQ(recorder.rounds, (std::vector<int>{0}));  // an empty prefix scans once
}

TEST_F(BridgeTest, DeletePrefixWithoutUpperBound) {
  auto kv = store_.begin(quivel_core::TxnMode::ReadWrite);
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(kv.put(std::string(2, '\xff') + std::to_string(i), "v"));
  ASSERT_TRUE(kv.put("a", "kept"));
  HnswEntryMap hnsw;
  BorrowedSqlTxn txn(kv, hnsw, true);
  ASSERT_TRUE(txn.delete_prefix(std::string(2, '\xff')));
  auto left = kv.scan_prefix("");
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)->collect().value().size(), 1u);
}

TEST_F(BridgeTest, DeletePrefixOnAReadOnlyTransaction) {
  auto writer = store_.begin(quivel_core::TxnMode::ReadWrite);
  ASSERT_TRUE(writer.put("p1", "x"));
  ASSERT_TRUE(writer.commit_self());
  auto kv = store_.begin(quivel_core::TxnMode::ReadOnly);
  HnswEntryMap hnsw;
  BorrowedSqlTxn txn(kv, hnsw, false);
  EXPECT_EQ(error_text(txn.delete_prefix("p")), "transaction is read-only");
}

TEST_F(BridgeTest, TablePagingRead) {
  auto sql = bridge_.begin_write();
  ASSERT_TRUE(sql);
  auto meta = people_table(1);
  TableStorage table = sql->table(meta);
  for (std::uint64_t id = 1; id <= 5000; ++id) {
    ASSERT_TRUE(table.insert(id, {SqlValue::integer(static_cast<int>(id)), SqlValue::text("n"), SqlValue()}));
  }
  auto page = sql->with_table(meta, 100);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), kTablePageRows);
  EXPECT_EQ(page->front().row_id, 100u);
  EXPECT_EQ(page->back().row_id, 100u + kTablePageRows - 1);
  EXPECT_EQ(page->front().values[0], SqlValue::integer(100));
  auto tail = sql->with_table(meta, 4000);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 1001u);
  auto beyond = sql->with_table(meta, 5001);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->empty());

  ASSERT_TRUE(sql->kv().put(KeyEncoder::row_key(1, 5001), "\x01"));
  EXPECT_EQ(error_text(sql->with_table(meta, 4999)), "corrupted data: missing column count");
}

TEST_F(BridgeTest, CommitAndRollback) {
  auto first = bridge_.begin_write();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->kv().put("k", "1"));
  ASSERT_TRUE(std::move(*first).commit());

  auto a = bridge_.begin_write();
  auto b = bridge_.begin_write();
  ASSERT_TRUE(a->kv().get("k"));
  ASSERT_TRUE(a->kv().put("k", "a"));
  ASSERT_TRUE(b->kv().put("k", "b"));
  ASSERT_TRUE(std::move(*b).commit());
  auto lost = std::move(*a).commit();
  EXPECT_EQ(error_text(lost), "transaction conflict");
  EXPECT_TRUE(lost.error().is<StorageError::TransactionConflict>());

  auto c = bridge_.begin_write();
  ASSERT_TRUE(c->kv().put("k", "c"));
  ASSERT_TRUE(std::move(*c).rollback());
  auto check = store_.begin(quivel_core::TxnMode::ReadOnly);
  EXPECT_EQ(**check.get("k"), "b");

  {
    auto dropped = bridge_.begin_write();
    ASSERT_TRUE(dropped->kv().put("k", "dropped"));
  }
  EXPECT_EQ(**store_.begin(quivel_core::TxnMode::ReadOnly).get("k"), "b");
}

TEST_F(BridgeTest, HnswEntriesLoadOncePerTransaction) {
  auto setup = store_.begin(quivel_core::TxnMode::ReadWrite);
  ASSERT_TRUE((*quivel_core::HnswIndex::create("vec_idx", quivel_core::HnswConfig{4, 16, 200, quivel_core::Metric::L2}))->save(setup));
  ASSERT_TRUE(setup.commit_self());

  auto kv = store_.begin(quivel_core::TxnMode::ReadWrite);
  RecordingTxn recorder(kv);
  BorrowedSqlTransaction scope(recorder);
  {
    BorrowedSqlTxn txn = scope.txn(true);
    auto missing = txn.hnsw_entry_mut("nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<quivel_core::Error::IndexNotFound>());
    EXPECT_EQ(missing.error().message(), "index not found: nope");
    EXPECT_TRUE(scope.hnsw_entries().empty());

    auto first = txn.hnsw_entry_mut("vec_idx");
    ASSERT_TRUE(first);
    auto again = txn.hnsw_entry_mut("vec_idx");
    ASSERT_TRUE(again);
    EXPECT_EQ(*first, *again);
    EXPECT_FALSE((*first)->changed);
    EXPECT_EQ((*first)->index->name(), "vec_idx");
    EXPECT_EQ(std::count(recorder.gets.begin(), recorder.gets.end(), "hnsw:meta:vec_idx"), 1);
    (*first)->changed = true;
  }
  // A later statement of the same scope finds the entry.
  EXPECT_EQ(scope.hnsw_entries().size(), 1u);
}

TEST_F(BridgeTest, OwnedTransactionCommitsChangedHnswEntries) {
  auto setup = store_.begin(quivel_core::TxnMode::ReadWrite);
  ASSERT_TRUE((*quivel_core::HnswIndex::create("v", quivel_core::HnswConfig{4, 16, 200, quivel_core::Metric::L2}))->save(setup));
  ASSERT_TRUE(setup.commit_self());

  auto sql = bridge_.begin_write();
  ASSERT_TRUE(sql);
  EXPECT_TRUE(sql->can_write());
  auto entry = sql->hnsw_entry_mut("v");
  ASSERT_TRUE(entry);
  (*entry)->changed = true;
  ASSERT_TRUE(sql->kv().put("row", "r"));
  ASSERT_TRUE(std::move(*sql).commit());
  EXPECT_EQ(**store_.begin(quivel_core::TxnMode::ReadOnly).get("row"), "r");
}

// A statement's changed graph is kept for the next one, which stages on it
// without loading, unless a search still holds it or the store moved on.
TEST_F(BridgeTest, TheGraphCacheHandsAWrittenGraphToTheNextWriter) {
  const quivel_core::HnswConfig config{4, 16, 200, quivel_core::Metric::L2};
  {
    auto setup = store_.begin(quivel_core::TxnMode::ReadWrite);
    auto index = std::move(*quivel_core::HnswIndex::create("v", config));
    ASSERT_TRUE(index->upsert_batch(std::vector<quivel_core::HnswBatchItem>{
        {"k1", std::vector<float>{1, 0, 0, 0}, ""}, {"k2", std::vector<float>{0, 1, 0, 0}, ""}}));
    ASSERT_TRUE(index->save(setup));
    ASSERT_TRUE(setup.commit_self());
  }
  HnswGraphCache cache;
  // Stages `key` through a SQL transaction with the cache and commits;
  // returns the instance it staged on.
  const auto insert = [&](const std::string& key, float x) -> const quivel_core::HnswIndex* {
    auto sql = bridge_.begin_write();
    EXPECT_TRUE(sql);
    sql->set_graph_cache(&cache);
    auto entry = sql->hnsw_entry_mut("v");
    EXPECT_TRUE(entry);
    EXPECT_TRUE((*entry)->index->upsert_staged(key, std::vector<float>{x, 1, 1, 0}, "", (*entry)->state));
    (*entry)->changed = true;
    const quivel_core::HnswIndex* staged_on = (*entry)->index.get();
    EXPECT_TRUE(std::move(*sql).commit());
    return staged_on;
  };
  const auto stored = [&] {
    auto read = store_.begin(quivel_core::TxnMode::ReadOnly);
    return std::move(*quivel_core::HnswIndex::load("v", read));
  };

  const quivel_core::HnswIndex* first = insert("a", 1);
  EXPECT_EQ(insert("b", 2), first);
  EXPECT_EQ(stored()->clone_graph().key_map().size(), 4u);

  {
    // A search holds the kept graph: the writer loads its own, and the
    // search's graph does not see the writer's change.
    auto read = store_.begin(quivel_core::TxnMode::ReadOnly);
    auto held = cache.get("v", read);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->get(), first);
    const quivel_core::HnswIndex* second = insert("c", 3);
    EXPECT_NE(second, first);
    EXPECT_FALSE((*held)->clone_graph().find("c").has_value());
  }

  // The store moves on without the cache: the kept graph no longer matches.
  {
    auto txn = store_.begin(quivel_core::TxnMode::ReadWrite);
    auto index = std::move(*quivel_core::HnswIndex::load("v", txn));
    quivel_core::HnswTransactionState state;
    ASSERT_TRUE(index->upsert_staged("d", std::vector<float>{0, 0, 1, 1}, "", state));
    ASSERT_TRUE(index->commit_staged(txn, state));
    ASSERT_TRUE(txn.commit_self());
  }
  insert("e", 5);
  const auto graph = stored()->clone_graph();
  for (const char* key : {"k1", "k2", "a", "b", "c", "d", "e"}) EXPECT_TRUE(graph.find(key).has_value()) << key;

  // A rolled-back writer's graph is not kept.
  {
    auto sql = bridge_.begin_write();
    ASSERT_TRUE(sql);
    sql->set_graph_cache(&cache);
    auto entry = sql->hnsw_entry_mut("v");
    ASSERT_TRUE(entry);
    ASSERT_TRUE((*entry)->index->upsert_staged("gone", std::vector<float>{1, 1, 1, 1}, "", (*entry)->state));
    (*entry)->changed = true;
    ASSERT_TRUE(std::move(*sql).rollback());
  }
  auto read = store_.begin(quivel_core::TxnMode::ReadOnly);
  auto searched = cache.get("v", read);
  ASSERT_TRUE(searched);
  EXPECT_FALSE((*searched)->clone_graph().find("gone").has_value());
  EXPECT_TRUE((*searched)->clone_graph().find("e").has_value());
}


// Rewrites the stored vector `from` of index `name`'s node record to `to`
// with the record's CRC-32 unchanged, by choosing the low bits of the new
// floats: the index's checksum, a sum of those CRCs, and so its metadata
// record stay byte for byte what they were over a different node.
void forge_vector(KVTransaction& txn, std::string_view name, std::span<const float> from, std::span<const float> to) {
  const std::string prefix = "hnsw:node:" + std::string(name) + ":";
  auto scan = std::move(*txn.scan_prefix(prefix));
  const std::string old_bytes(reinterpret_cast<const char*>(from.data()), from.size_bytes());
  for (;;) {
    auto pair = std::move(*scan->next());
    ASSERT_TRUE(pair.has_value()) << "no node holds the vector";
    const std::size_t at = pair->value.find(old_bytes);
    if (at == std::string::npos) continue;
    std::string record = pair->value;
    std::memcpy(record.data() + at, to.data(), to.size_bytes());
    // CRC-32 is affine over GF(2): each flipped bit xors a fixed pattern
    // into it. Pick 32 of the low mantissa bits whose patterns are
    // independent and solve for those that bring the CRC back.
    const std::uint32_t base = quivel_core::crc32(record);
    const std::uint32_t want = quivel_core::crc32(pair->value) ^ base;
    std::array<std::uint32_t, 32> rows{};   // reduced patterns by leading bit
    std::array<std::uint64_t, 32> picks{};  // which bits make up each row
    std::vector<std::size_t> bits;          // candidate bit positions
    for (std::size_t f = 0; f < to.size(); ++f) {
      for (std::size_t b = 0; b < 8; ++b) bits.push_back((at + f * 4) * 8 + b);
    }
    ASSERT_LE(bits.size(), 64u);
    for (std::size_t i = 0; i < bits.size(); ++i) {
      std::string flipped = record;
      flipped[bits[i] / 8] = static_cast<char>(flipped[bits[i] / 8] ^ (1 << (bits[i] % 8)));
      std::uint32_t row = quivel_core::crc32(flipped) ^ base;
      std::uint64_t pick = std::uint64_t{1} << i;
      for (int lead = 31; lead >= 0 && row != 0; --lead) {
        if (!(row >> lead & 1)) continue;
        if (rows[lead] == 0) {
          rows[lead] = row;
          picks[lead] = pick;
          break;
        }
        row ^= rows[lead];
        pick ^= picks[lead];
      }
    }
    std::uint32_t rest = want;
    std::uint64_t chosen = 0;
    for (int lead = 31; lead >= 0; --lead) {
      if (!(rest >> lead & 1)) continue;
      ASSERT_NE(rows[lead], 0u) << "the low bits do not reach every CRC";
      rest ^= rows[lead];
      chosen ^= picks[lead];
    }
    for (std::size_t i = 0; i < bits.size(); ++i) {
      if (chosen >> i & 1) record[bits[i] / 8] = static_cast<char>(record[bits[i] / 8] ^ (1 << (bits[i] % 8)));
    }
    ASSERT_EQ(quivel_core::crc32(record), quivel_core::crc32(pair->value));
    ASSERT_TRUE(txn.put(pair->key, std::move(record)));
    return;
  }
}

// The distance of `key` from `query` in `index`'s graph, by a search.
float distance_of(const quivel_core::HnswIndex& index, std::span<const float> query, std::string_view key) {
  auto found = index.search(query, 8, std::nullopt);
  EXPECT_TRUE(found) << found.error().message();
  if (!found) return -1;
  for (const auto& hit : found->hits) {
    if (hit.key == key) return hit.distance;
  }
  ADD_FAILURE() << key << " not found";
  return -1;
}

class GraphCacheTest : public ::testing::Test {
 protected:
  static constexpr std::array<float, 8> kOld{1, 0, 0, 0, 0, 0, 0, 0};
  static constexpr std::array<float, 8> kNew{0, 0, 0, 0, 0, 0, 1, 0};

  void SetUp() override {
    auto setup = store_.begin(quivel_core::TxnMode::ReadWrite);
    auto index = std::move(*quivel_core::HnswIndex::create("v", quivel_core::HnswConfig{8, 16, 200, quivel_core::Metric::L2}));
    const std::array<float, 8> other{0, 1, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(index->upsert_batch(std::vector<quivel_core::HnswBatchItem>{{"k1", kOld, ""}, {"k2", other, ""}}));
    ASSERT_TRUE(index->save(setup));
    ASSERT_TRUE(setup.commit_self());
  }
  std::string meta() {
    auto read = store_.begin(quivel_core::TxnMode::ReadOnly);
    return **read.get(quivel_core::HnswIndex::meta_key("v"));
  }

  quivel_core::AnyKV store_ = testing::memory_store();
  HnswGraphCache cache_;
};

// Two states of the store with byte-equal metadata records over different
// node records: the graph kept under the first never serves the second.
TEST_F(GraphCacheTest, AForgedNodeUnderAnEqualMetadataRecordIsLoadedAfresh) {
  {
    auto read = store_.begin(quivel_core::TxnMode::ReadOnly);
    ASSERT_TRUE(cache_.get("v", read));
  }
  const std::string before = meta();
  {
    auto forge = store_.begin(quivel_core::TxnMode::ReadWrite);
    forge_vector(forge, "v", kOld, kNew);
    ASSERT_TRUE(forge.commit_self());
  }
  ASSERT_EQ(meta(), before);
  auto read = store_.begin(quivel_core::TxnMode::ReadOnly);
  auto searched = cache_.get("v", read);
  ASSERT_TRUE(searched);
  EXPECT_LT(distance_of(**searched, kNew, "k1"), 1e-6f);
  EXPECT_EQ(cache_.loads(), 2u);
}

// A writer keeps its graph and then does not commit; a later commit leaves
// the very metadata record the writer's graph was kept under.
TEST_F(GraphCacheTest, AGraphKeptByAWriterThatRolledBackIsNeverHandedOut) {
  // Leading values no other record holds, so that the forge finds x.
  static constexpr std::array<float, 8> kX{0.5f, 0.25f, 1, 0.125f, 0, 0, 0, 0};
  const auto stage = [&](KVTransaction& txn) {
    auto index = std::move(*quivel_core::HnswIndex::load("v", txn));
    quivel_core::HnswTransactionState state;
    EXPECT_TRUE(index->upsert_staged("x", kX, "", state));
    EXPECT_TRUE(index->commit_staged(txn, state));
    return index;
  };
  std::string kept_under;
  {
    auto writer = store_.begin(quivel_core::TxnMode::ReadWrite);
    std::shared_ptr<quivel_core::HnswIndex> staged = stage(writer);
    kept_under = **writer.get(quivel_core::HnswIndex::meta_key("v"));
    cache_.keep("v", writer, std::move(staged));
    ASSERT_TRUE(writer.rollback_self());
  }
  {
    auto again = store_.begin(quivel_core::TxnMode::ReadWrite);
    (void)stage(again);
    forge_vector(again, "v", kX, kNew);
    ASSERT_TRUE(again.commit_self());
  }
  ASSERT_EQ(meta(), kept_under);
  {
    auto direct = store_.begin(quivel_core::TxnMode::ReadOnly);
    auto loaded = std::move(*quivel_core::HnswIndex::load("v", direct));
    ASSERT_LT(distance_of(*loaded, kNew, "x"), 1e-6f) << "the forge missed x";
  }
  auto read = store_.begin(quivel_core::TxnMode::ReadOnly);
  auto searched = cache_.get("v", read);
  ASSERT_TRUE(searched);
  EXPECT_LT(distance_of(**searched, kNew, "x"), 1e-6f);
}

// The reuse the cache is for: the search after a one-row change finds the
// graph the change kept, with no load, and so does the next writer.
TEST_F(GraphCacheTest, TheSearchAfterAOneRowChangeFindsTheKeptGraph) {
  TxnBridge bridge(store_);
  const auto insert = [&](const std::string& key) {
    auto sql = bridge.begin_write();
    ASSERT_TRUE(sql);
    sql->set_graph_cache(&cache_);
    auto entry = sql->hnsw_entry_mut("v");
    ASSERT_TRUE(entry);
    ASSERT_TRUE((*entry)->index->upsert_staged(key, kNew, "", (*entry)->state));
    (*entry)->changed = true;
    ASSERT_TRUE(std::move(*sql).commit());
  };
  insert("a");
  auto first = store_.begin(quivel_core::TxnMode::ReadOnly);
  auto searched = cache_.get("v", first);
  ASSERT_TRUE(searched);
  EXPECT_LT(distance_of(**searched, kNew, "a"), 1e-6f);
  EXPECT_EQ(cache_.loads(), 0u);
  searched->reset();
  insert("b");
  auto second = store_.begin(quivel_core::TxnMode::ReadOnly);
  ASSERT_TRUE(cache_.get("v", second));
  EXPECT_EQ(cache_.loads(), 0u);
}

}  // namespace
}  // namespace quivel_sql
