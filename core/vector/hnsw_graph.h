#pragma once

// HnswGraph: the in-memory layered proximity graph of one HNSW index. It
// keeps every vector under its user key, links each node to near
// neighbours on each of its layers, and answers best-first searches over
// those links. It holds no lock and does no I/O: the index owns it behind
// a reader-writer lock, and the stored form converts it to and from
// records.
//
// A node id is its slot index. Slots are only appended; a slot is empty
// only in a graph assembled from records that lacked that node, and empty
// ids are reused, the most recently freed first. Deleted nodes are only
// marked: they keep their links, are traversed and scored like live nodes
// and may be chosen as neighbours; the index search leaves them out of its
// hits.
//
// Scores are similarities (larger is closer) and compare in IEEE-754 total
// order, so -0 ranks below +0 and ties are broken the same way every time;
// equal scores then order by node id in the heaps and by key bytes in
// every sorted list, so results do not depend on insertion order.
//
// Levels come from the CRC-32 of the key, so no random source is needed
// and rebuilding an index from the same keys reproduces the same layers.
// Every check of an insert or update comes before its first change: a
// failed call leaves the graph as it was.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/hash_table.h"
#include "core/vector/distance_kernel.h"
#include "core/vector/hnsw_config.h"

namespace quivel_core {

struct HnswNodeView;

// A node on its own: what a graph is assembled from, and the form an undo
// log keeps of a node as it was.
struct HnswNode {
  std::string key;
  std::vector<float> vector;  // exactly `dimension` values
  std::string metadata;       // opaque caller bytes
  // One list per layer, layer 0 first, in the order links were made; a
  // node of level L has L + 1 lists.
  std::vector<std::vector<std::uint32_t>> neighbors;
  // sqrt of the sum of squares in index order, for every metric: cosine
  // scoring then costs one inner product and one division.
  float norm = 0.0f;
  bool deleted = false;

  std::uint64_t level() const { return neighbors.empty() ? 0 : neighbors.size() - 1; }
  HnswNodeView view() const;
};

// A node as a graph holds it, read in place: valid until the graph next
// changes.
struct HnswNodeView {
  std::string_view key;
  std::span<const float> vector;
  std::string_view metadata;
  std::span<const std::vector<std::uint32_t>> neighbors;
  float norm = 0.0f;
  bool deleted = false;

  std::uint64_t level() const { return neighbors.empty() ? 0 : neighbors.size() - 1; }
  HnswNode owned() const;
};

// A float's rank in IEEE-754 total order: negative NaN, -inf ... -0, +0
// ... +inf, positive NaN.
inline std::uint32_t score_order_key(float score) {
  const auto bits = std::bit_cast<std::uint32_t>(score);
  return (bits >> 31) != 0 ? ~bits : bits | 0x8000'0000u;
}
inline bool score_less(float a, float b) { return score_order_key(a) < score_order_key(b); }

struct ScoredEntry {
  std::uint32_t id = 0;
  float score = 0.0f;

  // By score in total order, then by id.
  friend bool operator<(const ScoredEntry& a, const ScoredEntry& b) {
    const std::uint32_t ka = score_order_key(a.score), kb = score_order_key(b.score);
    return ka != kb ? ka < kb : a.id < b.id;
  }
  friend bool operator==(const ScoredEntry&, const ScoredEntry&) = default;
};

// Nodes visited and distances computed by one operation; both stop at the
// largest value instead of wrapping.
struct SearchCounters {
  std::uint64_t nodes_visited = 0;
  std::uint64_t distance_computations = 0;

  void visit() { nodes_visited += nodes_visited != std::numeric_limits<std::uint64_t>::max(); }
  void distance() { distance_computations += distance_computations != std::numeric_limits<std::uint64_t>::max(); }
};

// A vector to score against the graph's nodes, with its norm when the
// metric is cosine (0 otherwise; unused).
struct HnswQuery {
  std::span<const float> values;
  float norm = 0.0f;
};

// InvalidParameter "vector" for a NaN or infinite component, and under
// cosine for a vector whose components are all 0 (an empty one included).
Result<void> validate_hnsw_vector(Metric metric, std::span<const float> values);

// floor(-ln(u) / ln(m)) with u = (CRC-32(key) + 1) / (2^32 + 1): a level of
// at least l has a chance of about m^-l. Under m = 2 a key of CRC-32 0
// gets level 32, the highest there is.
std::uint64_t hnsw_level_for_key(std::string_view key, std::uint64_t m);
inline constexpr std::uint64_t kHnswHighestLevel = 32;

// What a graph looked like before the changes made while this log was
// attached to it: the first-seen form of every node they touched (null for
// a slot that was empty or new), the keys they added and the graph's own
// fields. Rolling back puts that form back without copying the untouched
// nodes, and the touched ids are the node records a commit must write.
struct HnswUndoLog {
  FlatHashMap<std::uint32_t, std::unique_ptr<HnswNode>> before;
  std::vector<std::string> added_keys;
  std::vector<std::uint32_t> free_ids;
  std::optional<std::uint32_t> entry_point;
  std::size_t slot_count = 0;
  std::uint64_t max_level = 0;
  std::uint64_t node_count = 0;
  std::uint64_t deleted_count = 0;
  bool within_limits = false;
};

class HnswGraph {
 public:
  // What a graph is assembled from when it is read back from its records.
  struct Parts {
    HnswConfig config;
    // One entry per slot; null for an empty slot. Norms are recomputed.
    std::vector<std::unique_ptr<HnswNode>> slots;
    std::optional<std::uint32_t> entry_point;
    std::uint64_t max_level = 0;
    std::uint64_t node_count = 0;
    std::uint64_t deleted_count = 0;
  };

  // An empty graph with the processor's kernel (choose_distance_kernel).
  explicit HnswGraph(HnswConfig config);
  // An empty graph scoring with `kernel`, which outlives it.
  HnswGraph(HnswConfig config, const DistanceKernel& kernel);
  // The slots, entry point and counters as given; empty slots become free
  // ids in ascending order (the highest is reused first), and a key held
  // by two nodes maps to the later one.
  static HnswGraph assemble(Parts parts, const DistanceKernel& kernel);

  HnswGraph(HnswGraph&&) noexcept = default;
  HnswGraph& operator=(HnswGraph&&) noexcept = default;
  // A deep copy of every field, which chooses its own kernel.
  HnswGraph clone() const;

  const HnswConfig& config() const { return config_; }
  const DistanceKernel& kernel() const { return *kernel_; }
  std::size_t slot_count() const { return slots_.size(); }
  // None for an id outside the slots or an empty slot.
  std::optional<HnswNodeView> node(std::uint32_t id) const;
  std::optional<std::uint32_t> find(std::string_view key) const;
  // Every key with its node id, the keys of deleted nodes included.
  const FlatHashMap<std::string, std::uint32_t>& key_map() const { return key_to_id_; }
  std::optional<std::uint32_t> entry_point() const { return entry_point_; }
  std::uint64_t max_level() const { return max_level_; }
  std::uint64_t node_count() const { return node_count_; }
  std::uint64_t deleted_count() const { return deleted_count_; }
  const std::vector<std::uint32_t>& free_ids() const { return free_ids_; }
  // Allocated capacities, for the memory estimate. The slot table counts
  // as if it grew a slot at a time, as it did when every node had a heap
  // block of its own and the table held pointers to them: the estimate
  // stays what it was, while the arrays themselves grow geometrically.
  std::size_t slot_capacity() const { return slot_capacity_; }
  std::size_t free_id_capacity() const { return free_ids_.capacity(); }

  // Present and not marked deleted.
  bool is_live(std::uint32_t id) const;
  // The live node of the greatest level, the lowest id among equals.
  std::optional<std::uint32_t> highest_live_node() const;

  // DimensionMismatch for a length other than the dimension, then
  // validate_hnsw_vector.
  Result<void> check_vector(std::span<const float> values) const;

  // Scoring. An id outside the slots or naming an empty slot scores -inf.
  HnswQuery query_for(std::span<const float> values) const;
  float similarity(const HnswQuery& query, std::uint32_t id) const;
  float node_similarity(std::uint32_t a, std::uint32_t b) const;

  // Greedy descent on one layer from `start`: moves to the best neighbour
  // (the first of equals) while it beats the current node. Returns where
  // it stopped, with its score.
  ScoredEntry greedy_search_with_stats(const HnswQuery& query, std::uint32_t start, std::uint64_t layer,
                                       SearchCounters& counters) const;
  // Best-first search of width ef on one layer from `start`; the entries
  // found, best first, equal scores by key bytes (a prefix first; an id
  // without a node as an empty key). Deleted nodes are kept. ef bounds the
  // result and is never a size to reserve.
  std::vector<ScoredEntry> search_layer(const HnswQuery& query, std::uint32_t start, std::uint64_t layer,
                                        std::size_t ef, SearchCounters* counters) const;
  // Walks the candidates best first and keeps one when it is closer to the
  // base than to every one kept before, until `limit` are kept; no second
  // pass fills up a short result.
  std::vector<std::uint32_t> select_neighbors_heuristic(std::span<const ScoredEntry> candidates,
                                                        std::size_t limit) const;

  // Links node x and the selected ids both ways on one layer, skipping
  // links that exist and nodes without a list there.
  void connect_new_node(std::uint32_t x, std::span<const std::uint32_t> selected, std::uint64_t layer);
  // Cuts x's list on one layer to `limit` ids with the selection heuristic
  // when it is longer.
  void prune_neighbors(std::uint32_t x, std::uint64_t layer, std::size_t limit);
  // Prunes every present node: layer 0 to 2 m ids, higher layers to m.
  // Only the lists grown past their limit since the last full pass can be
  // over it, so when every list was within its limit then, only those are
  // visited; the result is the same.
  void prune_all();

  // Inserts a new key; with `prune` unset the neighbours' lists may grow
  // past their limits until the caller prunes. Fails on a wrong length, an
  // invalid vector, then a key already present ("duplicate key").
  Result<std::uint32_t> insert_with_pruning(std::string_view key, std::span<const float> values,
                                            std::string_view metadata, bool prune);
  // Inserts a new key with pruning, or replaces a known key's vector and
  // metadata, reviving it when it was deleted, and links it anew.
  Result<std::uint32_t> upsert(std::string_view key, std::span<const float> values, std::string_view metadata);
  // Marks a live node deleted; false when `id` is not live.
  bool mark_deleted(std::uint32_t id);

  // Starts `log` from the graph as it is now.
  void begin_undo_log(HnswUndoLog& log) const;
  // While attached, every change first records what it changes in `log`
  // (null: nothing is recorded). A clone never inherits it.
  void attach_undo_log(HnswUndoLog* log) { undo_ = log; }
  // Puts back the graph `log` was begun from, undoing every change
  // recorded in it since.
  void roll_back(HnswUndoLog log);

 private:
  HnswGraph(const HnswGraph& other, const DistanceKernel& kernel);

  // A node's fields apart from its vector and norm, which live in the
  // graph's arrays so that a hop of a search reads them at an offset
  // instead of through the node.
  struct Slot {
    std::string key;
    std::string metadata;
    std::vector<std::vector<std::uint32_t>> neighbors;
    bool present = false;
    bool deleted = false;
  };

  static std::uint64_t level_of(const Slot& slot) { return slot.neighbors.empty() ? 0 : slot.neighbors.size() - 1; }
  // Read without touching the slot while no slot is empty: a search's hop
  // then reads no slot of the neighbours it scores.
  bool present(std::uint32_t id) const {
    return id < slots_.size() && (empty_slots_ == 0 || slots_[id].present);
  }
  Slot* slot_mut(std::uint32_t id) { return present(id) ? &slots_[id] : nullptr; }
  std::span<const float> vector_of(std::uint32_t id) const;
  // Slot `id`'s run of the vector array, whether or not its node's vector
  // lies there.
  std::span<const float> run_of(std::uint32_t id) const {
    const auto dimension = static_cast<std::size_t>(config_.dimension);
    return {vectors_.data() + std::size_t{id} * dimension, dimension};
  }
  // Puts a vector of the dimension's length and its norm in slot `id`'s
  // place.
  void store_vector(std::uint32_t id, std::span<const float> values, float norm);
  // Slot `id`'s list on `layer`, empty where it has none; layer 0's read
  // from layer0_ without touching the slot.
  std::span<const std::uint32_t> list_of(std::uint32_t id, std::uint64_t layer) const;
  // Brings layer0_ up to slot `id`'s lists after they changed.
  void note_layer0(std::uint32_t id);
  // Fills slot `id` (below slot_count) with `node`, or empties it.
  void put_slot(std::uint32_t id, HnswNode node);
  void empty_slot(std::uint32_t id);
  // Room for one more slot, taken before anything changes.
  void reserve_slot();
  void append_empty_slot();
  // Called before node `id` (or its empty slot) changes.
  void touch(std::uint32_t id);
  float score_counted(const HnswQuery& query, std::uint32_t id, SearchCounters& counters) const;
  float score_vector(const HnswQuery& query, std::span<const float> vector, float norm) const;
  // Whether every slot is filled and every vector of the dimension's
  // length: a node's vector then sits at its id times the dimension and is
  // scored in place.
  bool dense() const { return empty_slots_ == 0 && odd_vectors_.empty(); }
  // score_vector of stored nodes' vectors in their runs, the i-th into
  // out[i], overlapped as the kernel can; `runs` is room for their spans.
  void score_runs(const HnswQuery& query, std::span<const std::uint32_t> ids,
                  std::vector<std::span<const float>>& runs, std::span<float> out) const;
  std::size_t layer_limit(std::uint64_t layer) const;
  Result<void> check_free_id() const;
  void sort_by_score_then_key(std::vector<ScoredEntry>& entries) const;
  std::uint32_t insert_checked(std::string_view key, std::span<const float> values, std::string_view metadata,
                               bool prune);

  std::vector<Slot> slots_;
  // Slot i's vector at i * dimension and its norm at i. A stored node
  // whose vector has another length than the dimension (only an assembled
  // graph can hold one) keeps it in odd_vectors_ instead; its run here is
  // unused, as an empty slot's is.
  std::vector<float> vectors_;
  std::vector<float> norms_;
  FlatHashMap<std::uint32_t, std::vector<float>> odd_vectors_;
  // Where each slot's layer-0 list lies (empty for a slot without one), so
  // that a search's hop reads one entry of one array instead of the slot
  // and then its array of lists; every change of a list renews its entry.
  std::vector<std::span<const std::uint32_t>> layer0_;
  std::size_t empty_slots_ = 0;
  std::size_t slot_capacity_ = 0;
  std::vector<std::uint32_t> free_ids_;
  std::optional<std::uint32_t> entry_point_;
  HnswConfig config_;
  FlatHashMap<std::string, std::uint32_t> key_to_id_;
  const DistanceKernel* kernel_;
  std::uint64_t max_level_ = 0;
  std::uint64_t node_count_ = 0;
  std::uint64_t deleted_count_ = 0;
  HnswUndoLog* undo_ = nullptr;
  // Whether every list was within its limit after the last prune_all (an
  // assembled graph is not known to be), and the nodes whose lists grew
  // past a limit since.
  bool within_limits_ = true;
  std::vector<std::uint32_t> over_limit_;
  // For each id, nodes whose lists named it when a link to it was made
  // (more, never fewer, than those whose lists name it now: a cut leaves
  // its entry). Replacing a key's vector unlinks it from the nodes named
  // here instead of from every node's lists; made by the first such
  // replacement and kept up from then on, dropped where it could not be
  // (no memory for an entry), and absent from a copy.
  std::vector<std::vector<std::uint32_t>> holders_;
  bool holders_kept_ = false;

 public:
  // Whether every link of the graph is among the holders kept for its
  // target, while they are kept (true when they are not).
  bool holders_cover_every_link() const;

 private:
  // Notes that `from`'s list names `to`, while the holders are kept.
  void note_link(std::uint32_t from, std::uint32_t to);
  // Makes the holders from every list.
  void keep_holders();
};

// Keeps a log attached to a graph for one scope: one staged call.
class HnswUndoScope {
 public:
  HnswUndoScope(HnswGraph& graph, HnswUndoLog* log) : graph_(graph) { graph_.attach_undo_log(log); }
  ~HnswUndoScope() { graph_.attach_undo_log(nullptr); }
  HnswUndoScope(const HnswUndoScope&) = delete;
  HnswUndoScope& operator=(const HnswUndoScope&) = delete;

 private:
  HnswGraph& graph_;
};

}  // namespace quivel_core
