#include "sql/storage/bridge.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quivel_sql
