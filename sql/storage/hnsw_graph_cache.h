#pragma once

// HnswGraphCache: the HNSW graphs of a database's SQL indexes, kept between
// statements. A graph is handed out only to a transaction whose store
// holds, byte for byte, the metadata record the graph was kept under: every
// save and every commit of staged changes rewrites that record, with a
// checksum over every node record, so an equal record means equal nodes.
// Loading a graph of 10^5 nodes costs far more than the search or the
// one-row change it serves; the one record read instead is cheap.
//
// Searches share a kept graph. A statement that changes one takes it out
// of the cache, when no search holds it, and stages on it alone; once its
// changes are written into its KV transaction the graph is kept again
// under the record just written, which only transactions that see that
// write will match.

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
  // Keeps `index`, with nothing staged, under the metadata record `txn`
  // now holds for `name`; a store that cannot read it back keeps nothing.
  void keep(std::string_view name, quivel_core::KVTransaction& txn, std::shared_ptr<quivel_core::HnswIndex> index);

 private:
  struct Entry {
    std::string meta;  // the metadata record the graph was loaded under
    std::shared_ptr<quivel_core::HnswIndex> index;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quivel_sql
