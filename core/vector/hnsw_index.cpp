#include "core/vector/hnsw_index.h"

#include <algorithm>
#include <chrono>

#include "core/try.h"
#include "core/vector/hnsw_records.h"

namespace quivel_core {

std::string HnswIndex::meta_key(std::string_view storage_name) { return HnswStorage::meta_key(storage_name); }

HnswIndex::HnswIndex(std::string name, std::string storage_name, HnswGraph graph)
    : name_(std::move(name)), storage_name_(std::move(storage_name)), graph_(std::move(graph)) {
  stats_ = compute_stats(graph_);
}

Result<std::unique_ptr<HnswIndex>> HnswIndex::create(std::string name, const HnswConfig& config) {
  QUIVEL_TRY(HnswConfig::validate(config));
  if (name.find(':') != std::string::npos) return fail(Error::InvalidParameter{"name", "must not contain ':'"});
  std::string storage_name = name;
  return from_parts(std::move(name), std::move(storage_name), HnswGraph(config));
}

std::unique_ptr<HnswIndex> HnswIndex::from_parts(std::string name, std::string storage_name, HnswGraph graph) {
  return std::unique_ptr<HnswIndex>(new HnswIndex(std::move(name), std::move(storage_name), std::move(graph)));
}

HnswStats HnswIndex::compute_stats(const HnswGraph& graph) {
  HnswStats stats;
  stats.deleted_count = graph.deleted_count();
  stats.level_distribution.assign(static_cast<std::size_t>(graph.max_level()) + 1, 0);
  std::uint64_t edges = 0;
  std::uint64_t memory = 8 * std::uint64_t{graph.slot_capacity()} + 4 * std::uint64_t{graph.free_id_capacity()};
  const std::size_t slots = graph.slot_count();
  for (std::size_t id = 0; id < slots; ++id) {
    const HnswNode* node = graph.node(static_cast<std::uint32_t>(id));
    if (node == nullptr || node->deleted) continue;
    ++stats.node_count;
    if (node->level() < stats.level_distribution.size()) ++stats.level_distribution[node->level()];
    memory += 104 + 4 * std::uint64_t{node->vector.size()} + node->key.size() + node->metadata.size();
    for (const auto& list : node->neighbors) {
      edges += list.size();
      memory += 24 + 4 * std::uint64_t{list.size()};
    }
  }
  stats.memory_bytes = memory;
  stats.avg_edges_per_node =
      stats.node_count == 0 ? 0.0 : static_cast<double>(edges) / static_cast<double>(stats.node_count);
  return stats;
}

Result<void> HnswIndex::upsert_batch(std::span<const HnswBatchItem> items) {
  std::unique_lock lock(graph_lock_);
  // Not recorded in an undo log: the next commit writes every record.
  record_crcs_known_ = false;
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
    touches_known_key = touches_known_key || graph_.find(item.key).has_value();
  }
  HnswUndoScope undo(graph_, state != nullptr ? &undo_log_locked(*state) : nullptr);

  if (touches_known_key) {
    for (const HnswBatchItem& item : items) {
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
    if (++inserted % kPruneEvery == 0) graph_.prune_all();
  }
  // Also for an empty batch, and again after a 256th item: the pass finds
  // nothing more to cut then.
  graph_.prune_all();
  return {};
}

void HnswIndex::refresh_stats_locked() {
  HnswStats stats = compute_stats(graph_);
  std::lock_guard lock(stats_lock_);
  stats_ = std::move(stats);
}

HnswUndoLog& HnswIndex::undo_log_locked(HnswTransactionState& state) const {
  if (!state.undo) graph_.begin_undo_log(state.undo.emplace());
  return *state.undo;
}

Result<HnswSearchOutput> HnswIndex::search(std::span<const float> query, std::size_t k,
                                           std::optional<std::size_t> ef_search) const {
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
  for (std::uint64_t layer = top; layer >= 1; --layer) {
    start = graph_.greedy_search_with_stats(scored_query, start, layer, counters).id;
  }
  const std::size_t ef = std::max(k, ef_search.value_or(kDefaultEfSearch));
  const auto found = graph_.search_layer(scored_query, start, 0, ef, &counters);

  // Arrives best first with equal scores in key order, which is the order
  // of the hits.
  const Metric metric = graph_.config().metric;
  for (const ScoredEntry& entry : found) {
    if (out.hits.size() >= k) break;
    const HnswNode* node = graph_.node(entry.id);
    if (node == nullptr || node->deleted) continue;
    const float distance = metric == Metric::Cosine ? 1.0f - entry.score : -entry.score;
    out.hits.push_back(HnswSearchResult{node->key, node->metadata, distance});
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
  std::lock_guard lock(stats_lock_);
  return stats_;
}

HnswGraph HnswIndex::clone_graph() const {
  std::shared_lock lock(graph_lock_);
  return graph_.clone();
}

}  // namespace quivel_core
