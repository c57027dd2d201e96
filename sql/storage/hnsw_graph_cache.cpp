#include "sql/storage/hnsw_graph_cache.h"

#include <algorithm>
#include <utility>

#include "core/try.h"

namespace quivel_sql {

quivel_core::Result<std::shared_ptr<const quivel_core::HnswIndex>> HnswGraphCache::get(
    std::string_view name, quivel_core::KVTransaction& txn) {
  // Read though the stamp decides: the record joins the transaction's
  // reads, as a load's would, so a hit changes no commit's outcome.
  QUIVEL_TRY_ASSIGN(std::optional<std::string> meta, txn.get(quivel_core::HnswIndex::meta_key(name)));
  if (!meta) return quivel_core::fail(quivel_core::Error::IndexNotFound{std::string(name)});
  // Taken before the load: a snapshot's stamp stays what it is, or is lost.
  const std::optional<quivel_core::HnswKeysStamp> stamp = txn.hnsw_keys_stamp();
  if (stamp) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(std::string(name)); it != entries_.end() && it->second.stamp == *stamp) {
      return it->second.index;
    }
  }
  // Loaded outside the lock: other searches go on meanwhile.
  QUIVEL_TRY_ASSIGN(auto loaded, quivel_core::HnswIndex::load(name, txn));
  loads_.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<quivel_core::HnswIndex> index = std::move(loaded);
  if (stamp) {
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(std::string(name), Entry{*stamp, index});
  }
  return index;
}

quivel_core::Result<std::shared_ptr<quivel_core::HnswIndex>> HnswGraphCache::take(std::string_view name,
                                                                                 quivel_core::KVTransaction& txn) {
  QUIVEL_TRY_ASSIGN(std::optional<std::string> meta, txn.get(quivel_core::HnswIndex::meta_key(name)));
  if (!meta) return nullptr;
  const std::optional<quivel_core::HnswKeysStamp> stamp = txn.hnsw_keys_stamp();
  if (!stamp) return nullptr;
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(name));
  // Copies are made only here, under the lock, so a count of one cannot
  // grow while it is taken.
  if (it == entries_.end() || it->second.stamp != *stamp || it->second.index.use_count() != 1) return nullptr;
  std::shared_ptr<quivel_core::HnswIndex> index = std::move(it->second.index);
  entries_.erase(it);
  return index;
}

void HnswGraphCache::keep(std::string_view name, quivel_core::KVTransaction& txn,
                          std::shared_ptr<quivel_core::HnswIndex> index) {
  auto meta = txn.get(quivel_core::HnswIndex::meta_key(name));
  const std::optional<quivel_core::HnswKeysStamp> stamp = txn.hnsw_keys_stamp();
  std::lock_guard lock(mu_);
  if (!meta || !*meta || !stamp) {
    entries_.erase(std::string(name));
    return;
  }
  entries_.insert_or_assign(std::string(name), Entry{*stamp, std::move(index)});
}

std::optional<bool> HnswGraphCache::holds_more_rows(const quivel_core::SnapshotStamp& stamp, std::uint32_t table_id,
                                                    std::uint64_t limit) {
  std::lock_guard lock(mu_);
  for (const RowCount& kept : row_counts_) {
    if (kept.stamp == stamp && kept.table_id == table_id && kept.limit == limit) return kept.more;
  }
  return std::nullopt;
}

void HnswGraphCache::keep_row_count(const quivel_core::SnapshotStamp& stamp, std::uint32_t table_id,
                                    std::uint64_t limit, bool more) {
  std::lock_guard lock(mu_);
  // One count of a question, the newest snapshot's: the transactions that
  // begin next share it.
  std::erase_if(row_counts_,
                [&](const RowCount& kept) { return kept.table_id == table_id && kept.limit == limit; });
  if (row_counts_.size() == kKeptRowCounts) row_counts_.erase(row_counts_.begin());
  row_counts_.push_back(RowCount{stamp, table_id, limit, more});
}

}  // namespace quivel_sql
