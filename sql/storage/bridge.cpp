/*
 * Reads table rows and deletes keys in bounded batches, and carries HNSW working copies through a
 * transaction's life. An entry enters the map on first use, is marked changed once something is
 * staged, and leaves at commit, rollback or the end of the borrowed scope. Commit must write
 * staged graph changes into the KV transaction before committing that, so index records and rows
 * land together.
 */
#include "sql/storage/bridge.h"

#include <limits>

#include "core/bytes.h"
#include "core/try.h"

namespace quivel_sql {

StorageResult<std::vector<TableRow>> SqlTxn::with_table(const catalog::TableMetadata& table, std::uint64_t start_row_id) {
  TableStorage storage = this->table(table);
  QUIVEL_TRY_ASSIGN(auto it, storage.range_scan(start_row_id, std::numeric_limits<std::uint64_t>::max()));
  std::vector<TableRow> rows;
  // A page shorter than kTablePageRows means the scan ran out; a full one may have more rows after
  // its last row id.
  while (rows.size() < kTablePageRows) {
    QUIVEL_TRY_ASSIGN(auto row, it.next());
    if (!row) break;
    rows.push_back(std::move(*row));
  }
  return rows;
}

StorageResult<void> SqlTxn::delete_prefix(std::string_view prefix) {
  quivel_core::KVTransaction& txn = kv();
  // Each round resumes just after the last key it deleted: a rescan from
  // the prefix would walk past every deletion so far, quadratic in all.
  const std::optional<std::string> end = quivel_core::prefix_successor(prefix);
  std::optional<std::string> resume;
  std::vector<std::string> keys;
  keys.reserve(kDeletePrefixBatch);
  while (true) {
    keys.clear();
    {
      // A prefix without a successor gives no end key to bound a range, so its rounds scan the
      // prefix again. The inner block closes the scan before the deletes begin.
      auto scan = resume && end ? from_kv(txn.scan_range(*resume, *end)) : from_kv(txn.scan_prefix(prefix));
      if (!scan) return std::unexpected(std::move(scan).error());
      while (keys.size() < kDeletePrefixBatch) {
        QUIVEL_TRY_ASSIGN(auto pair, from_kv((*scan)->next()));
        if (!pair) break;
        keys.push_back(std::move(pair->key));
      }
    }
    if (keys.empty()) return {};
    for (const auto& key : keys) QUIVEL_TRY(from_kv(txn.del(key)));
    resume = keys.back() + '\0';  // the smallest key after it
  }
}

quivel_core::Result<HnswTxnEntry*> SqlTxn::hnsw_entry_mut(std::string_view index_name) {
  HnswEntryMap& entries = hnsw_entries();
  std::string name(index_name);
  if (auto it = entries.find(name); it != entries.end()) return &it->second;
  std::shared_ptr<quivel_core::HnswIndex> index;
  if (graph_cache_ != nullptr) {
    QUIVEL_TRY_ASSIGN(index, graph_cache_->take(index_name, kv()));
  }
  if (!index) {
    QUIVEL_TRY_ASSIGN(index, quivel_core::HnswIndex::load(index_name, kv()));
  }
  // The entry is added once the index is in hand, and the returned pointer stays good until the
  // map is emptied.
  auto [it, inserted] = entries.emplace(std::move(name), HnswTxnEntry{std::move(index), {}, false});
  return &it->second;
}

HnswTxnEntry* SqlTxn::loaded_hnsw_entry(std::string_view index_name) {
  HnswEntryMap& entries = hnsw_entries();
  auto it = entries.find(std::string(index_name));
  return it == entries.end() ? nullptr : &it->second;
}

StorageResult<void> SqlTransaction::commit() && {
  for (auto& [name, entry] : hnsw_) {
    if (!entry.changed) continue;
    auto written = entry.index->commit_staged(txn_, entry.state);
    if (!written) {
      // Dropping the transaction leaves the store unchanged.
      hnsw_.clear();
      (void)txn_.rollback_self();
      return std::unexpected(StorageError::from(std::move(written).error()));
    }
  }
  // This runs before commit_self because the cache is handed the transaction, still open, along
  // with the graphs.
  keep_hnsw_entries(hnsw_, txn_, graph_cache());
  return from_kv(txn_.commit_self());
}

StorageResult<void> SqlTransaction::rollback() && {
  rollback_hnsw_entries(hnsw_);
  return from_kv(txn_.rollback_self());
}

void rollback_hnsw_entries(HnswEntryMap& entries) {
  for (auto& [name, entry] : entries) {
    // An unchanged entry has no staged state to undo, so it is just dropped with the map.
    if (!entry.changed) continue;
    entry.index->rollback(entry.state);
    entry.changed = false;
  }
  entries.clear();
}

void keep_hnsw_entries(HnswEntryMap& entries, quivel_core::KVTransaction& txn, HnswGraphCache* cache) {
  if (cache != nullptr) {
    for (auto& [name, entry] : entries) cache->keep(name, txn, std::move(entry.index));
  }
  entries.clear();
}

// Entries the caller has already written and cleared are gone from the map, so this undoes just
// what was left changed.
BorrowedSqlTransaction::~BorrowedSqlTransaction() { rollback_hnsw_entries(hnsw_); }

StorageResult<SqlTransaction> TxnBridge::begin_write() {
  return SqlTransaction(store_.begin(quivel_core::TxnMode::ReadWrite));
}

}  // namespace quivel_sql
