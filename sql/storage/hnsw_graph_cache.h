#pragma once

// HnswGraphCache: the HNSW graphs of a database's SQL indexes, kept between
// statements. A graph is kept under the stamp of what the transaction that
// loaded or changed it saw of the store's "hnsw:" keys (HnswKeysStamp), and
// handed out only to a transaction with an equal stamp, which proves it
// sees the same bytes. The index's metadata record cannot prove as much:
// its checksum over the node records is a sum, which two different sets of
// nodes can share. A transaction whose store proves nothing loads the
// graph itself and keeps none. Loading a graph of 10^5 nodes costs far
// more than the search or the one-row change it serves.
//
// Searches share a kept graph. A statement that changes one takes it out
// of the cache, when no search holds it, and stages on it alone; once its
// changes are written into its KV transaction the graph is kept again
// under the transaction's stamp then, which the transactions that see its
// commit next take over, unless another commit that wrote such keys came
// between.
//
// The cache also keeps the count that chooses between a graph and the exact
// scan: whether a table holds more rows than a search's threshold, which
// takes walking thousands of keys to tell, as long as a search itself. It
// is kept under the snapshot of the read-only transaction that counted
// (SnapshotStamp) and tells only those with that snapshot: a transaction
// that may write records what its count read, and walks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/kv/kv.h"
#include "core/vector/hnsw_index.h"

namespace quivel_sql {

class HnswGraphCache {
 public:
  // The graph of `name` as `txn` sees it, for searching only; loaded
  // through `txn` when the cached one is not current (or there is none).
  // Fails as HnswIndex::load does.
  quivel_core::Result<std::shared_ptr<const quivel_core::HnswIndex>> get(std::string_view name,
                                                                        quivel_core::KVTransaction& txn);
  // The kept graph of `name`, removed from the cache for changing, when it
  // is current for `txn` and no search holds it; null otherwise.
  quivel_core::Result<std::shared_ptr<quivel_core::HnswIndex>> take(std::string_view name,
                                                                   quivel_core::KVTransaction& txn);
  // Keeps `index`, with nothing staged, under the stamp `txn` has now; a
  // transaction with none keeps nothing, and drops what was kept.
  void keep(std::string_view name, quivel_core::KVTransaction& txn, std::shared_ptr<quivel_core::HnswIndex> index);

  // How many graphs get() has loaded through a transaction so far: a
  // search that found its graph kept adds none.
  std::uint64_t loads() const { return loads_.load(std::memory_order_relaxed); }

  // Whether the table of `table_id` holds more than `limit` rows in the
  // state `stamp` proves, when a count of that was kept under it.
  std::optional<bool> holds_more_rows(const quivel_core::SnapshotStamp& stamp, std::uint32_t table_id,
                                      std::uint64_t limit);
  // Keeps such a count, in place of the oldest once a few are kept.
  void keep_row_count(const quivel_core::SnapshotStamp& stamp, std::uint32_t table_id, std::uint64_t limit,
                      bool more);

 private:
  struct RowCount {
    quivel_core::SnapshotStamp stamp;
    std::uint32_t table_id = 0;
    std::uint64_t limit = 0;
    bool more = false;
  };
  static constexpr std::size_t kKeptRowCounts = 16;
  struct Entry {
    quivel_core::HnswKeysStamp stamp;  // what the graph was loaded or kept under
    std::shared_ptr<quivel_core::HnswIndex> index;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::vector<RowCount> row_counts_;  // oldest first
  std::atomic<std::uint64_t> loads_{0};
};

}  // namespace quivel_sql
