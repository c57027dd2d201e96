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
#include <utility>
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
  // under the write lock: earlier records go first, the metadata record with
  // the checksum comes last. The next commit of staged changes writes
  // every record again.
  Result<void> save(KVTransaction& txn);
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
  // compaction gate, checks everything before its first change, records in
  // the state's undo log the earlier form of every node it changes, and
  // records the ids it upserted. Statistics are recomputed only by a
  // deletion, the commit and the rollback.
  Result<void> upsert_staged(std::string_view key, std::span<const float> vector, std::string_view metadata,
                             HnswTransactionState& state);
  Result<void> upsert_staged_batch(std::span<const HnswBatchItem> items, HnswTransactionState& state);
  // Marks the key's node deleted; false for an unknown key (nothing staged)
  // or a node already marked.
  Result<bool> delete_staged(std::string_view key, HnswTransactionState& state);

  // Writes the staged changes into `txn`, then recomputes the statistics
  // and clears the state. When the record CRCs are known and no known key
  // was replaced: the records of the nodes the changes touched, the
  // key-index entries of the inserted keys and the metadata record, whose
  // checksum sums the kept CRCs. Otherwise every node record, deletions of
  // empty slots, every key-index entry (stale ones deleted) and the
  // metadata record. Both leave the same records. A failure leaves the
  // state staged; the caller rolls back.
  Result<void> commit_staged(KVTransaction& txn, HnswTransactionState& state);
  // Puts back what the staged changes changed, then clears the state.
  // Never fails.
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
  // lock: every item checked first, then the undo log when `state` is
  // given, then the deferred-pruning inserts or per-item upserts.
  Result<void> apply_batch_locked(std::span<const HnswBatchItem> items, HnswTransactionState* state);
  // Recomputes the statistics: from the totals at the start of the state's
  // cycle and the nodes its undo log touched when those are known, else
  // from every node.
  void refresh_stats_locked(const HnswTransactionState* state = nullptr);
  // Makes the statistics those of totals_.
  void publish_stats_locked();
  // The state's undo log, begun from the graph at a cycle's first change.
  HnswUndoLog& undo_log_locked(HnswTransactionState& state);
  // Writes the records of the nodes the undo log touched and the key-index
  // entries of the inserted ones; the checksum follows from the kept
  // record CRCs. `crcs` gets each written slot's new CRC.
  Result<std::uint32_t> write_touched_locked(KVTransaction& txn, const HnswTransactionState& state,
                                             std::vector<std::pair<std::uint32_t, std::uint32_t>>& crcs) const;

  std::string name_;
  std::string storage_name_;
  mutable std::shared_mutex graph_lock_;
  HnswGraph graph_;
  // The CRC-32 of each slot's stored record (0 for an empty slot) and their
  // sum, known after a load or a commit: a commit of a few inserts then
  // writes only the records they changed and still sums every record.
  std::vector<std::uint32_t> record_crcs_;
  std::uint32_t record_crc_sum_ = 0;
  bool record_crcs_known_ = false;
  // The sums over live nodes the statistics come from; a node counts for
  // its live count, its level, its list entries and its memory.
  struct NodeTotals {
    std::uint64_t live = 0;
    std::vector<std::uint64_t> levels;
    std::uint64_t edges = 0;
    std::uint64_t memory = 0;

    static NodeTotals of(const HnswGraph& graph);
    void add(const std::optional<HnswNodeView>& node);
    void remove(const std::optional<HnswNodeView>& node);
    HnswStats stats(const HnswGraph& graph) const;
  };
  // The totals of the graph as the last recomputation left it, while no
  // change came since, and those of the graph the current cycle began
  // from: a one-row change then recomputes from the nodes it touched
  // instead of walking every node. One instance serves one transaction,
  // so one state's cycle at a time.
  NodeTotals totals_;
  bool totals_current_ = false;
  std::optional<NodeTotals> cycle_totals_;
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
