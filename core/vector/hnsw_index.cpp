/*
 * Applies batches of vectors to one graph, answers nearest-neighbour searches from it and
 * publishes statistics about it. A batch is checked whole, then linked into the graph, and its
 * node sums are turned into the statistics that stats() hands out. Searches share graph_lock_
 * while upsert_batch holds it alone; methods ending in _locked leave taking it to their caller.
 * Statistics have a second lock, taken after the graph's when both are needed. Staged changes also
 * go through an undo log, which lets the sums be renewed from the touched nodes alone.
 */
#include "core/vector/hnsw_index.h"

#include <algorithm>
#include <chrono>

#include "core/try.h"
#include "core/vector/hnsw_records.h"

namespace quivel_core {

std::string HnswIndex::meta_key(std::string_view storage_name) { return HnswStorage::meta_key(storage_name); }

HnswIndex::HnswIndex(std::string name, std::string storage_name, HnswGraph graph)
    : name_(std::move(name)), storage_name_(std::move(storage_name)), graph_(std::move(graph)) {
  // No lock is needed here: no other thread can reach the object during construction.
  refresh_stats_locked();
}

Result<std::unique_ptr<HnswIndex>> HnswIndex::create(std::string name, const HnswConfig& config) {
  QUIVEL_TRY(HnswConfig::validate(config));
  if (name.find(':') != std::string::npos) return fail(Error::InvalidParameter{"name", "must not contain ':'"});
  // Copied first, because the return statement moves name away.
  std::string storage_name = name;
  return from_parts(std::move(name), std::move(storage_name), HnswGraph(config));
}

std::unique_ptr<HnswIndex> HnswIndex::from_parts(std::string name, std::string storage_name, HnswGraph graph) {
  // std::make_unique cannot reach the private constructor.
  return std::unique_ptr<HnswIndex>(new HnswIndex(std::move(name), std::move(storage_name), std::move(graph)));
}

HnswIndex::NodeTotals HnswIndex::NodeTotals::of(const HnswGraph& graph) {
  NodeTotals totals;
  const std::size_t slots = graph.slot_count();
  for (std::size_t id = 0; id < slots; ++id) totals.add(graph.node(static_cast<std::uint32_t>(id)));
  return totals;
}

namespace {

// With 3 components, a 2-byte key, 5 bytes of metadata and lists of 4 and 2 ids: 104 + 12 + 2 + 5
// + (24 + 16) + (24 + 8) = 195.
std::uint64_t node_memory(const HnswNodeView& node) {
  std::uint64_t memory = 104 + 4 * std::uint64_t{node.vector.size()} + node.key.size() + node.metadata.size();
  for (const auto& list : node.neighbors) memory += 24 + 4 * std::uint64_t{list.size()};
  return memory;
}

std::uint64_t node_edges(const HnswNodeView& node) {
  std::uint64_t edges = 0;
  for (const auto& list : node.neighbors) edges += list.size();
  return edges;
}

}  // namespace

void HnswIndex::NodeTotals::add(const std::optional<HnswNodeView>& node) {
  if (!node || node->deleted) return;
  ++live;
  const std::uint64_t level = node->level();
  // Level 3 needs four entries, 0 to 3. The vector never shrinks again, so remove can leave zeros
  // at its end.
  if (level >= levels.size()) levels.resize(static_cast<std::size_t>(level) + 1, 0);
  ++levels[static_cast<std::size_t>(level)];
  edges += node_edges(*node);
  memory += node_memory(*node);
}

// Only for a node that add counted: the sums never go below zero.
void HnswIndex::NodeTotals::remove(const std::optional<HnswNodeView>& node) {
  // The node must be passed in the form it had when added. With other lists, key or metadata the
  // unsigned sums would drift or wrap.
  if (!node || node->deleted) return;
  --live;
  --levels[static_cast<std::size_t>(node->level())];
  edges -= node_edges(*node);
  memory -= node_memory(*node);
}

HnswStats HnswIndex::NodeTotals::stats(const HnswGraph& graph) const {
  HnswStats stats;
  stats.node_count = live;
  stats.deleted_count = graph.deleted_count();
  // Nodes above the graph's max_level are counted but have no entry.
  stats.level_distribution.assign(static_cast<std::size_t>(graph.max_level()) + 1, 0);
  // The two lengths can differ either way: with 5 level entries and a max_level of 2, only the
  // first 3 are copied; with fewer entries than layers, the rest stay 0.
  const std::size_t shared = std::min(levels.size(), stats.level_distribution.size());
  std::copy_n(levels.begin(), shared, stats.level_distribution.begin());
  stats.memory_bytes =
      8 * std::uint64_t{graph.slot_capacity()} + 4 * std::uint64_t{graph.free_id_capacity()} + memory;
  stats.avg_edges_per_node = live == 0 ? 0.0 : static_cast<double>(edges) / static_cast<double>(live);
  return stats;
}

HnswStats HnswIndex::compute_stats(const HnswGraph& graph) { return NodeTotals::of(graph).stats(graph); }

Result<void> HnswIndex::upsert_batch(std::span<const HnswBatchItem> items) {
  std::unique_lock lock(graph_lock_);
  // Not recorded in an undo log: the next commit writes every record.
  record_crcs_known_ = false;
  totals_current_ = false;
  QUIVEL_TRY(apply_batch_locked(items, nullptr));
  refresh_stats_locked();
  return {};
}

Result<void> HnswIndex::apply_batch_locked(std::span<const HnswBatchItem> items, HnswTransactionState* state) {
  FlatHashSet<std::string_view> seen;
  seen.reserve(items.size());
  bool touches_known_key = false;
  for (const HnswBatchItem& item : items) {
    if (!seen.insert(item.key).second) return fail(Error::InvalidParameter{"key", "duplicate key in batch"});
    QUIVEL_TRY(graph_.check_vector(item.vector));
    // Noted in the checking pass, since one known key sends the whole batch down the upsert path.
    touches_known_key = touches_known_key || graph_.find(item.key).has_value();
  }
  // Begun only after every item passed, so a rejected batch starts no undo cycle. The scope
  // detaches the log on every return, early failures included.
  HnswUndoScope undo(graph_, state != nullptr ? &undo_log_locked(*state) : nullptr);

  if (touches_known_key) {
    for (const HnswBatchItem& item : items) {
      // Must be asked before the upsert, after which the key is present either way.
      const bool is_new = !graph_.find(item.key).has_value();
      QUIVEL_TRY_ASSIGN(const std::uint32_t id, graph_.upsert(item.key, item.vector, item.metadata));
      if (state != nullptr) state->record_upsert(id, is_new);
    }
    return {};
  }
  // Linking without pruning and pruning the whole graph every 256 inserts
  // bounds list growth without a prune per link.
  constexpr std::size_t kPruneEvery = 256;
  std::size_t inserted = 0;
  for (const HnswBatchItem& item : items) {
    QUIVEL_TRY_ASSIGN(const std::uint32_t id, graph_.insert_with_pruning(item.key, item.vector, item.metadata, false));
    if (state != nullptr) state->record_upsert(id, true);
    // For 600 items this prunes after 256 and 512; the pass after the loop covers the last 88.
    if (++inserted % kPruneEvery == 0) graph_.prune_all();
  }
  // Also for an empty batch, and again after a 256th item: the pass finds
  // nothing more to cut then.
  graph_.prune_all();
  return {};
}

void HnswIndex::refresh_stats_locked(const HnswTransactionState* state) {
  if (state != nullptr && state->undo && cycle_totals_) {
    // Starts from the cycle's first totals, not the latest ones, because the log holds each node's
    // form from before the cycle. A node going from 10 links to 12 takes off 10 and adds 12; a new
    // one has no earlier form and is only added; a newly deleted one is only taken off.
    NodeTotals totals = *cycle_totals_;
    for (const auto& [id, before] : state->undo->before) {
      totals.remove(before ? std::optional(before->view()) : std::nullopt);
      totals.add(graph_.node(id));
    }
    totals_ = std::move(totals);
  } else {
    totals_ = NodeTotals::of(graph_);
  }
  totals_current_ = true;
  publish_stats_locked();
}

void HnswIndex::publish_stats_locked() {
  HnswStats stats = totals_.stats(graph_);
  // Taken after the statistics are built, so readers wait only for the move.
  std::lock_guard lock(stats_lock_);
  stats_ = std::move(stats);
}

HnswUndoLog& HnswIndex::undo_log_locked(HnswTransactionState& state) {
  if (!state.undo) {
    graph_.begin_undo_log(state.undo.emplace());
    // Totals that lag behind the graph would make every later difference wrong, so they are
    // dropped and refresh_stats_locked walks all nodes instead.
    if (totals_current_) {
      cycle_totals_ = totals_;
    } else {
      cycle_totals_.reset();
    }
  }
  // A change follows.
  totals_current_ = false;
  return *state.undo;
}

Result<HnswSearchOutput> HnswIndex::search(std::span<const float> query, std::size_t k,
                                           std::optional<std::size_t> ef_search) const {
  // Read before locking, so the reported time includes the wait for a running batch.
  const auto started = std::chrono::steady_clock::now();
  std::shared_lock lock(graph_lock_);
  QUIVEL_TRY(graph_.check_vector(query));

  HnswSearchOutput out;
  if (k == 0 || !graph_.entry_point() || graph_.node_count() == 0) return out;
  const HnswQuery scored_query = graph_.query_for(query);

  std::uint32_t start = *graph_.entry_point();
  std::uint64_t top = graph_.max_level();
  if (!graph_.is_live(start)) {
    // The stored entry point stays as it is; this search starts elsewhere.
    const auto live = graph_.highest_live_node();
    if (!live) return out;
    start = *live;
    top = graph_.node(start)->level();
  }

  SearchCounters counters;
  // Each layer's stopping point is the next one's start. With top 2 this descends layers 2 and 1;
  // with top 0 it is skipped, and the unsigned counter never passes below 0.
  for (std::uint64_t layer = top; layer >= 1; --layer) {
    start = graph_.greedy_search_with_stats(scored_query, start, layer, counters).id;
  }
  // Asking for 80 hits with the default width of 50 searches with 80. Deleted nodes take up places
  // in that width, so fewer than k hits can come back.
  const std::size_t ef = std::max(k, ef_search.value_or(kDefaultEfSearch));
  const auto found = graph_.search_layer(scored_query, start, 0, ef, &counters);

  // Arrives best first with equal scores in key order, which is the order
  // of the hits.
  const Metric metric = graph_.config().metric;
  for (const ScoredEntry& entry : found) {
    if (out.hits.size() >= k) break;
    const auto node = graph_.node(entry.id);
    if (!node || node->deleted) continue;
    // A cosine score of 0.75 becomes 0.25; under the other metrics a score of -2 becomes 2.
    const float distance = metric == Metric::Cosine ? 1.0f - entry.score : -entry.score;
    // The strings are copied because the view is valid only until the graph next changes, which
    // may happen once the lock is released.
    out.hits.push_back(HnswSearchResult{std::string(node->key), std::string(node->metadata), distance});
  }
  out.stats.nodes_visited = counters.nodes_visited;
  out.stats.distance_computations = counters.distance_computations;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  out.stats.search_time_us =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
  return out;
}

HnswStats HnswIndex::stats() const {
  // Leaves graph_lock_ alone, so a caller gets the last published figures without waiting for a
  // batch to finish.
  std::lock_guard lock(stats_lock_);
  return stats_;
}

HnswGraph HnswIndex::clone_graph() const {
  std::shared_lock lock(graph_lock_);
  return graph_.clone();
}

}  // namespace quivel_core
