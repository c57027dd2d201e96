#pragma once

// HnswIndex: one named HNSW vector index as the rest of the system sees
// it: its graph behind a reader-writer lock, the statistics last computed
// from it, and the operations that create it, fill it in batches and
// search it. Any number of searches share the read lock; a batch holds
// the write lock for its whole run, statistics included, so a search sees
// the graph either before or after a whole batch.
//
// An index name must not contain ':'. Stored keys are not escaped (see
// hnsw_records.h), so index "a:b" would otherwise keep records inside the
// key prefixes of index "a", and removing one could remove the other's.
//
// Each transaction that changes an index works on its own instance,
// loaded through its KV transaction; the changes it staged are written
// into that same transaction at commit, so rows and graph become visible
// together.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/kv/kv.h"
#include "core/vector/hnsw_config.h"
#include "core/vector/hnsw_graph.h"

namespace quivel_core {

struct HnswStats {
  std::uint64_t node_count = 0;     // live nodes, counted
  std::uint64_t deleted_count = 0;  // the graph's counter
  // max_level + 1 entries: entry l counts the live nodes of level l.
  std::vector<std::uint64_t> level_distribution;
  // 8 bytes per allocated slot, 4 per allocated free id, and per live node
  // 104 + 4 per component + key + metadata + 24 + 4 per id for each layer.
  std::uint64_t memory_bytes = 0;
  // Neighbour-list entries of live nodes per live node; 0 without any.
  double avg_edges_per_node = 0.0;

  friend bool operator==(const HnswStats&, const HnswStats&) = default;
};

struct SearchStats {
  std::uint64_t nodes_visited = 0;
  std::uint64_t distance_computations = 0;
  std::uint64_t search_time_us = 0;
};

// One hit. The distance is smaller for closer vectors under every metric:
// 1 - similarity for cosine, the Euclidean distance for l2, the negated
// inner product for inner product.
struct HnswSearchResult {
  std::string key;
  std::string metadata;
  float distance = 0.0f;
};

struct HnswSearchOutput {
  std::vector<HnswSearchResult> hits;  // best first, equal distances by key
  SearchStats stats;
};

// One item of a batch, borrowed from the caller for the call.
struct HnswBatchItem {
  std::string_view key;
  std::span<const float> vector;
  std::string_view metadata;
};

// The changes one transaction staged for one index; empty when new.
class HnswTransactionState {
 public:
  bool empty() const { return true; }
  void clear() {}
};

class HnswIndex {
 public:
  // Width of a search that names none.
  static constexpr std::size_t kDefaultEfSearch = 50;

  // The key of the index's metadata record.
  static std::string meta_key(std::string_view storage_name);

  // A new empty index. Fails with the settings' validation error, then
  // with InvalidParameter "name" for a name containing ':'.
  static Result<std::unique_ptr<HnswIndex>> create(std::string name, const HnswConfig& config);
  // An index over `graph`, with its statistics computed.
  static std::unique_ptr<HnswIndex> from_parts(std::string name, std::string storage_name, HnswGraph graph);
  static HnswStats compute_stats(const HnswGraph& graph);

  // Fails with IndexNotFound when the store holds no index of that name.
  // Reads only the metadata record for now: the index comes back with an
  // empty graph under the stored settings (or under none that accept a
  // vector when the record does not decode).
  static Result<std::unique_ptr<HnswIndex>> load(std::string_view name, KVTransaction& txn);

  // Inserts the new keys and updates the known ones. Every item is checked
  // first (a key twice in the batch, the vector's length, its values); the
  // first failure returns with the graph unchanged. A batch of new keys
  // only is linked without pruning, and the whole graph is pruned after
  // every 256 inserts and after the last; a batch that touches a known key
  // goes through per-item upserts, which prune as they link.
  Result<void> upsert_batch(std::span<const HnswBatchItem> items);

  // The k best live nodes for `query` from a layer-0 search of width
  // max(k, ef_search or 50). k and ef bound what is returned; they are
  // never sizes to reserve. An empty or fully deleted index gives no hits.
  Result<HnswSearchOutput> search(std::span<const float> query, std::size_t k,
                                  std::optional<std::size_t> ef_search) const;

  // Writes the staged changes into `txn` and clears the state.
  Result<void> commit_staged(KVTransaction& txn, HnswTransactionState& state);
  // Puts back the graph saved before the first staged change, then clears
  // the state. Never fails.
  void rollback(HnswTransactionState& state);

  // Blocks while a compaction of the graph runs. Nothing runs one yet, so
  // it returns at once.
  void wait_while_compacting() const;

  const std::string& name() const { return name_; }
  // The name its stored records are keyed by; equal to the name.
  const std::string& storage_name() const { return storage_name_; }
  const HnswConfig& config() const { return graph_.config(); }
  // The statistics computed after the last change.
  HnswStats stats() const;
  // A deep copy of the graph, taken under the read lock.
  HnswGraph clone_graph() const;

 private:
  HnswIndex(std::string name, std::string storage_name, HnswGraph graph);

  std::string name_;
  std::string storage_name_;
  mutable std::shared_mutex graph_lock_;
  HnswGraph graph_;
  HnswStats stats_;

  struct CompactionGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
  };
  mutable CompactionGate compaction_gate_;
};

}  // namespace quivel_core
