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

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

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

 private:
  struct Entry {
    quivel_core::HnswKeysStamp stamp;  // what the graph was loaded or kept under
    std::shared_ptr<quivel_core::HnswIndex> index;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::atomic<std::uint64_t> loads_{0};
};

}  // namespace quivel_sql
