#pragma once

// HnswGraphCache: the HNSW graphs a database's searches loaded, shared
// between transactions that only read them. A graph is handed out only to
// a transaction whose store holds, byte for byte, the metadata record the
// graph was loaded under: every save and every commit of staged changes
// rewrites that record, with a checksum over every node record, so an
// equal record means equal nodes. Loading a graph of 10^5 nodes costs
// far more than the whole search it serves; the one record read instead
// is cheap. A transaction that changes a graph never gets a cached one:
// it stages on its own copy, loaded through its KV transaction.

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

 private:
  struct Entry {
    std::string meta;  // the metadata record the graph was loaded under
    std::shared_ptr<const quivel_core::HnswIndex> index;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace quivel_sql
