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
#include "core/vector/hnsw_transaction_state.h"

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

  // Reads the metadata record, then one record per slot below its slot
  // count, and rebuilds the graph (HnswStorage::build_graph_from_bytes).
  // Fails with IndexNotFound when the store holds no index of that name.
  // The key-index entries are not read: the node records hold the keys.
  static Result<std::unique_ptr<HnswIndex>> load(std::string_view name, KVTransaction& txn);
  // Replaces every stored record of the index by the graph as it is now,
  // under the read lock: earlier records go first, the metadata record with
  // the checksum comes last.
  Result<void> save(KVTransaction& txn) const;
  // Deletes every record of the index; the index is released either way.
  static Result<void> drop(std::unique_ptr<HnswIndex> index, KVTransaction& txn);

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

  // The staged changes of one transaction's own instance. Each passes the
  // compaction gate, checks everything before its first change, saves a
  // copy of the graph in `state` before the first change of a cycle, and
  // records the ids it touched. Statistics are recomputed only by a
  // deletion, the commit and the rollback.
  Result<void> upsert_staged(std::string_view key, std::span<const float> vector, std::string_view metadata,
                             HnswTransactionState& state);
  Result<void> upsert_staged_batch(std::span<const HnswBatchItem> items, HnswTransactionState& state);
  // Marks the key's node deleted; false for an unknown key (nothing staged)
  // or a node already marked.
  Result<bool> delete_staged(std::string_view key, HnswTransactionState& state);

  // Writes the staged changes into `txn`: the touched node records (all of
  // them after an insert or a replacement), deletions of empty slots, the
  // key-index entries and the metadata record with its checksum, then
  // recomputes the statistics and clears the state. Everything after the
  // node records runs on every commit. A failure leaves the state staged;
  // the caller rolls back.
  Result<void> commit_staged(KVTransaction& txn, HnswTransactionState& state);
  // Puts back the graph saved before the first staged change, then clears
  // the state. Never fails.
  void rollback(HnswTransactionState& state);

  // Waits up to 30 seconds while a compaction of the graph runs, then fails
  // with IndexBusy naming `operation`. Nothing runs one yet, so it passes
  // at once.
  Result<void> wait_for_compaction(std::string_view operation) const;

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

  // The one body of upsert_batch and upsert_staged_batch, under the write
  // lock: every item checked first, then the snapshot when `state` is
  // given, then the deferred-pruning inserts or per-item upserts.
  Result<void> apply_batch_locked(std::span<const HnswBatchItem> items, HnswTransactionState* state);
  void refresh_stats_locked();

  std::string name_;
  std::string storage_name_;
  mutable std::shared_mutex graph_lock_;
  HnswGraph graph_;
  // Its own lock: the commit recomputes the statistics while it holds only
  // the graph's read lock.
  mutable std::mutex stats_lock_;
  HnswStats stats_;

  struct CompactionGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool running = false;
  };
  mutable CompactionGate compaction_gate_;
};

}  // namespace quivel_core
