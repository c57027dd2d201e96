#include "core/vector/hnsw_graph.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <new>
#include <type_traits>

#include "core/crc32.h"
#include "core/saturating.h"
#include "core/try.h"

namespace quivel_core {
namespace {

constexpr float kNoScore = -std::numeric_limits<float>::infinity();

std::uint64_t saturating_sub(std::uint64_t v) { return v - (v != 0); }

// In index order through the scalar kernel, whichever kernel scores.
float norm_of(std::span<const float> values) { return std::sqrt(scalar_kernel().inner_product(values, values)); }

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Room for `extra` more elements, grown geometrically: reserving exactly
// one more at each insert would copy the whole array every time.
template <class T>
void reserve_more(std::vector<T>& v, std::size_t extra) {
  if (v.capacity() - v.size() < extra) v.reserve(std::max(v.size() + extra, 2 * v.capacity()));
}

// absl's string hash takes its own view type.
absl::string_view lookup_key(std::string_view key) { return absl::string_view(key.data(), key.size()); }

// An entry packed so that its order as an integer is ScoredEntry's order
// (score in total order, then id): the heaps of search_layer compare
// integers instead of calling out to the comparison for every step.
using PackedEntry = std::uint64_t;
PackedEntry pack(ScoredEntry e) { return std::uint64_t{score_order_key(e.score)} << 32 | e.id; }
std::uint32_t packed_score_key(PackedEntry e) { return static_cast<std::uint32_t>(e >> 32); }
ScoredEntry unpack(PackedEntry e) {
  const std::uint32_t key = packed_score_key(e);
  const std::uint32_t bits = (key & 0x8000'0000u) != 0 ? key & 0x7FFF'FFFFu : ~key;
  return ScoredEntry{static_cast<std::uint32_t>(e), std::bit_cast<float>(bits)};
}

// The nodes one layer search has visited. Each thread keeps one array of
// tags, reused by its every search, instead of a search allocating and
// clearing an array the size of the whole graph (for every layer of every
// insert, too): a node is visited when its tag is the search's epoch, and
// each search takes the next epoch, so the tags are cleared only once in
// 65,535 searches.
class VisitedNodes {
 public:
  void start(std::size_t nodes) {
    if (tags_.size() < nodes) tags_.resize(nodes, 0);
    if (++epoch_ == 0) {
      std::fill(tags_.begin(), tags_.end(), std::uint16_t{0});
      epoch_ = 1;
    }
  }
  bool visited(std::uint32_t id) const { return tags_[id] == epoch_; }
  void visit(std::uint32_t id) { tags_[id] = epoch_; }

 private:
  std::vector<std::uint16_t> tags_;
  std::uint16_t epoch_ = 0;
};

// What a layer search reuses from one search to the next on its thread.
struct LayerSearchScratch {
  VisitedNodes visited;
  std::vector<PackedEntry> candidates;  // max-heap
  std::vector<PackedEntry> results;     // min-heap
  std::vector<std::uint32_t> fresh;     // a list's neighbours not visited before it
  std::vector<float> fresh_scores;
  std::vector<std::span<const float>> fresh_runs;
};

// The cosine similarity of vectors whose dot product and norms these are.
float cosine_of(float dot, float query_norm, float norm) {
  if (query_norm == 0.0f || norm == 0.0f) return 0.0f;
  return dot / (query_norm * norm);
}

// One search at a time on a thread: a layer search calls out to nothing
// that searches. Handed out by a call the compiler cannot see into: a
// reference to a thread-local of the module is otherwise looked up again
// (a call into the loader) at each use in the search's loop.
[[gnu::noinline]] LayerSearchScratch& layer_search_scratch() {
  thread_local LayerSearchScratch scratch;
  return scratch;
}

}  // namespace

Result<void> validate_hnsw_vector(Metric metric, std::span<const float> values) {
  for (const float v : values) {
    if (!std::isfinite(v)) {
      return fail(Error::InvalidParameter{"vector", "HNSW vectors must contain only finite values"});
    }
  }
  if (metric == Metric::Cosine && std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; })) {
    return fail(Error::InvalidParameter{"vector", "cosine HNSW vectors must have a non-zero norm"});
  }
  return {};
}

std::uint64_t hnsw_level_for_key(std::string_view key, std::uint64_t m) {
  const double c = crc32(key);
  const double u = (c + 1.0) / 4294967297.0;
  const double scale = 1.0 / std::log(static_cast<double>(m));
  const double level = std::floor(-std::log(u) * scale);
  if (!(level > 0.0)) return 0;  // negative, zero or NaN
  if (level >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(level);
}

HnswGraph::HnswGraph(HnswConfig config) : HnswGraph(config, choose_distance_kernel()) {}

HnswGraph::HnswGraph(HnswConfig config, const DistanceKernel& kernel) : config_(config), kernel_(&kernel) {}

HnswNodeView HnswNode::view() const { return HnswNodeView{key, vector, metadata, neighbors, norm, deleted}; }

HnswNode HnswNodeView::owned() const {
  return HnswNode{
      .key = std::string(key),
      .vector = std::vector<float>(vector.begin(), vector.end()),
      .metadata = std::string(metadata),
      .neighbors = std::vector<std::vector<std::uint32_t>>(neighbors.begin(), neighbors.end()),
      .norm = norm,
      .deleted = deleted,
  };
}

HnswGraph HnswGraph::assemble(Parts parts, const DistanceKernel& kernel) {
  HnswGraph graph(parts.config, kernel);
  graph.within_limits_ = false;
  graph.entry_point_ = parts.entry_point;
  graph.max_level_ = parts.max_level;
  graph.node_count_ = parts.node_count;
  graph.deleted_count_ = parts.deleted_count;
  const std::size_t slots = parts.slots.size();
  graph.slot_capacity_ = parts.slots.capacity();
  graph.slots_.resize(slots);
  graph.vectors_.resize(slots * graph.config_.dimension);
  graph.norms_.resize(slots);
  graph.layer0_.resize(slots);
  graph.empty_slots_ = slots;
  for (std::size_t id = 0; id < slots; ++id) {
    const auto id32 = static_cast<std::uint32_t>(id);
    std::unique_ptr<HnswNode>& node = parts.slots[id];
    if (node == nullptr) {
      graph.free_ids_.push_back(id32);
      continue;
    }
    node->norm = norm_of(node->vector);
    graph.key_to_id_.insert_or_assign(node->key, id32);
    graph.put_slot(id32, std::move(*node));
    node.reset();
  }
  return graph;
}

HnswGraph::HnswGraph(const HnswGraph& other, const DistanceKernel& kernel)
    : slots_(other.slots_),
      vectors_(other.vectors_),
      norms_(other.norms_),
      odd_vectors_(other.odd_vectors_),
      empty_slots_(other.empty_slots_),
      slot_capacity_(other.slots_.size()),
      free_ids_(other.free_ids_),
      entry_point_(other.entry_point_),
      config_(other.config_),
      key_to_id_(other.key_to_id_),
      kernel_(&kernel),
      max_level_(other.max_level_),
      node_count_(other.node_count_),
      deleted_count_(other.deleted_count_),
      within_limits_(other.within_limits_),
      over_limit_(other.over_limit_) {
  // The copied lists have buffers of their own.
  layer0_.resize(slots_.size());
  for (std::size_t id = 0; id < slots_.size(); ++id) note_layer0(static_cast<std::uint32_t>(id));
}

HnswGraph HnswGraph::clone() const { return HnswGraph(*this, choose_distance_kernel()); }

std::optional<std::uint32_t> HnswGraph::find(std::string_view key) const {
  const auto it = key_to_id_.find(lookup_key(key));
  if (it == key_to_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<HnswNodeView> HnswGraph::node(std::uint32_t id) const {
  if (!present(id)) return std::nullopt;
  const Slot& slot = slots_[id];
  return HnswNodeView{slot.key, vector_of(id), slot.metadata, slot.neighbors, norms_[id], slot.deleted};
}

std::span<const float> HnswGraph::vector_of(std::uint32_t id) const {
  if (!odd_vectors_.empty()) [[unlikely]] {
    if (const auto it = odd_vectors_.find(id); it != odd_vectors_.end()) return it->second;
  }
  return run_of(id);
}

void HnswGraph::store_vector(std::uint32_t id, std::span<const float> values, float norm) {
  odd_vectors_.erase(id);
  std::copy(values.begin(), values.end(), vectors_.begin() + std::size_t{id} * config_.dimension);
  norms_[id] = norm;
}

void HnswGraph::note_link(std::uint32_t from, std::uint32_t to) {
  if (!holders_kept_) return;
  try {
    if (to >= holders_.size()) holders_.resize(std::max<std::size_t>(slots_.size(), std::size_t{to} + 1));
    holders_[to].push_back(from);
  } catch (const std::bad_alloc&) {
    // Without the entry the holders could miss a link: none are kept, and
    // the next replacement walks every list, as it would have anyway.
    holders_kept_ = false;
    holders_ = {};
  }
}

void HnswGraph::keep_holders() {
  std::vector<std::vector<std::uint32_t>> holders(slots_.size());
  for (std::uint32_t id = 0; id < slots_.size(); ++id) {
    if (!slots_[id].present) continue;
    for (const auto& list : slots_[id].neighbors) {
      for (const std::uint32_t to : list) {
        if (to >= holders.size()) holders.resize(std::size_t{to} + 1);
        holders[to].push_back(id);
      }
    }
  }
  holders_ = std::move(holders);
  holders_kept_ = true;
}

bool HnswGraph::holders_cover_every_link() const {
  if (!holders_kept_) return true;
  for (std::uint32_t id = 0; id < slots_.size(); ++id) {
    if (!slots_[id].present) continue;
    for (const auto& list : slots_[id].neighbors) {
      for (const std::uint32_t to : list) {
        if (to >= holders_.size() || !contains(holders_[to], id)) return false;
      }
    }
  }
  return true;
}

void HnswGraph::put_slot(std::uint32_t id, HnswNode node) {
  // Noted before the lists move in: a note that fails leaves no link
  // unnoted behind it.
  for (const auto& list : node.neighbors) {
    for (const std::uint32_t to : list) note_link(id, to);
  }
  Slot& slot = slots_[id];
  if (!slot.present) --empty_slots_;
  slot.key = std::move(node.key);
  slot.metadata = std::move(node.metadata);
  slot.neighbors = std::move(node.neighbors);
  note_layer0(id);
  slot.present = true;
  slot.deleted = node.deleted;
  if (node.vector.size() == config_.dimension) {
    store_vector(id, node.vector, node.norm);
  } else {
    odd_vectors_.insert_or_assign(id, std::move(node.vector));
    norms_[id] = node.norm;
  }
}

void HnswGraph::empty_slot(std::uint32_t id) {
  if (!present(id)) return;
  slots_[id] = Slot{};
  layer0_[id] = {};
  odd_vectors_.erase(id);
  norms_[id] = 0.0f;
  ++empty_slots_;
}

void HnswGraph::reserve_slot() {
  reserve_more(slots_, 1);
  reserve_more(vectors_, static_cast<std::size_t>(config_.dimension));
  reserve_more(norms_, 1);
  reserve_more(layer0_, 1);
}

void HnswGraph::append_empty_slot() {
  slots_.emplace_back();
  vectors_.resize(vectors_.size() + config_.dimension);
  norms_.push_back(0.0f);
  layer0_.emplace_back();
  ++empty_slots_;
  slot_capacity_ = std::max(slot_capacity_, slots_.size());
}

std::span<const std::uint32_t> HnswGraph::list_of(std::uint32_t id, std::uint64_t layer) const {
  if (layer == 0) return layer0_[id];
  const auto& lists = slots_[id].neighbors;
  return layer < lists.size() ? std::span<const std::uint32_t>(lists[layer]) : std::span<const std::uint32_t>();
}

// layer0_ points into the slots' lists, which must move with them, not be
// copied, when the slot table grows.
static_assert(std::is_nothrow_move_constructible_v<std::vector<std::vector<std::uint32_t>>>);

void HnswGraph::note_layer0(std::uint32_t id) {
  const auto& lists = slots_[id].neighbors;
  layer0_[id] = lists.empty() ? std::span<const std::uint32_t>() : std::span<const std::uint32_t>(lists[0]);
}

bool HnswGraph::is_live(std::uint32_t id) const { return present(id) && !slots_[id].deleted; }

std::optional<std::uint32_t> HnswGraph::highest_live_node() const {
  std::optional<std::uint32_t> best;
  std::uint64_t best_level = 0;
  for (std::size_t id = 0; id < slots_.size(); ++id) {
    const Slot& n = slots_[id];
    if (!n.present || n.deleted) continue;
    const std::uint64_t level = level_of(n);
    if (!best || level > best_level) {
      best = static_cast<std::uint32_t>(id);
      best_level = level;
    }
  }
  return best;
}

Result<void> HnswGraph::check_vector(std::span<const float> values) const {
  if (values.size() != config_.dimension) {
    return fail(Error::DimensionMismatch{static_cast<std::size_t>(config_.dimension), values.size()});
  }
  return validate_hnsw_vector(config_.metric, values);
}

HnswQuery HnswGraph::query_for(std::span<const float> values) const {
  return HnswQuery{values, config_.metric == Metric::Cosine ? norm_of(values) : 0.0f};
}

[[gnu::always_inline]] inline float HnswGraph::score_vector(const HnswQuery& query, std::span<const float> vector,
                                                            float norm) const {
  switch (config_.metric) {
    case Metric::L2: return kernel_->l2(query.values, vector);
    case Metric::InnerProduct: return kernel_->inner_product(query.values, vector);
    case Metric::Cosine: break;
  }
  return cosine_of(kernel_->inner_product(query.values, vector), query.norm, norm);
}

void HnswGraph::score_runs(const HnswQuery& query, std::span<const std::uint32_t> ids,
                           std::vector<std::span<const float>>& runs, std::span<float> out) const {
  runs.clear();
  for (const std::uint32_t id : ids) runs.push_back(run_of(id));
  if (config_.metric == Metric::L2) {
    kernel_->l2_each(query.values, runs, out);
    return;
  }
  kernel_->inner_product_each(query.values, runs, out);
  if (config_.metric != Metric::Cosine) return;
  for (std::size_t i = 0; i < ids.size(); ++i) out[i] = cosine_of(out[i], query.norm, norms_[ids[i]]);
}

float HnswGraph::similarity(const HnswQuery& query, std::uint32_t id) const {
  return present(id) ? score_vector(query, vector_of(id), norms_[id]) : kNoScore;
}

float HnswGraph::node_similarity(std::uint32_t a, std::uint32_t b) const {
  if (!present(a) || !present(b)) return kNoScore;
  return score_vector(HnswQuery{vector_of(a), norms_[a]}, vector_of(b), norms_[b]);
}

float HnswGraph::score_counted(const HnswQuery& query, std::uint32_t id, SearchCounters& counters) const {
  if (!present(id)) return kNoScore;
  counters.distance();
  return score_vector(query, vector_of(id), norms_[id]);
}

ScoredEntry HnswGraph::greedy_search_with_stats(const HnswQuery& query, std::uint32_t start, std::uint64_t layer,
                                                SearchCounters& counters) const {
  counters.visit();
  ScoredEntry current{start, score_counted(query, start, counters)};
  while (true) {
    if (!present(current.id)) return current;
    const auto& lists = slots_[current.id].neighbors;
    if (layer >= lists.size() || lists[layer].empty()) return current;
    const std::vector<std::uint32_t>& list = lists[layer];
    // Scored together where every neighbour's vector sits in its run, then
    // taken in the list's order as one by one.
    std::span<const float> scores;
    if (dense() && std::ranges::all_of(list, [&](std::uint32_t id) { return id < slots_.size(); })) {
      LayerSearchScratch& scratch = layer_search_scratch();
      scratch.fresh_scores.resize(list.size());
      score_runs(query, list, scratch.fresh_runs, scratch.fresh_scores);
      scores = scratch.fresh_scores;
    }
    ScoredEntry best = current;
    bool moved = false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::uint32_t neighbour = list[i];
      counters.visit();
      float score = 0;
      if (scores.empty()) {
        score = score_counted(query, neighbour, counters);
      } else {
        counters.distance();
        score = scores[i];
      }
      if (score_less(best.score, score)) {
        best = ScoredEntry{neighbour, score};
        moved = true;
      }
    }
    if (!moved) return current;
    current = best;
  }
}

void HnswGraph::sort_by_score_then_key(std::vector<ScoredEntry>& entries) const {
  auto key_of = [this](std::uint32_t id) -> std::string_view {
    return present(id) ? std::string_view(slots_[id].key) : std::string_view();
  };
  // Equal scores and equal keys (only ids without a node and a node with
  // the empty key) keep their incoming order.
  std::stable_sort(entries.begin(), entries.end(), [&](const ScoredEntry& a, const ScoredEntry& b) {
    const std::uint32_t ka = score_order_key(a.score), kb = score_order_key(b.score);
    if (ka != kb) return ka > kb;
    return key_of(a.id) < key_of(b.id);
  });
}

std::vector<ScoredEntry> HnswGraph::search_layer(const HnswQuery& query, std::uint32_t start, std::uint64_t layer,
                                                 std::size_t ef, SearchCounters* counters) const {
  SearchCounters scratch;
  SearchCounters& count = counters != nullptr ? *counters : scratch;
  const std::size_t slots = slots_.size();
  LayerSearchScratch& scratch_space = layer_search_scratch();
  VisitedNodes& visited = scratch_space.visited;
  visited.start(slots);
  std::vector<PackedEntry>& candidates = scratch_space.candidates;
  candidates.clear();
  std::vector<PackedEntry>& results = scratch_space.results;
  results.clear();
  const auto greater = std::greater<PackedEntry>{};
  auto push_result = [&](PackedEntry e) {
    results.push_back(e);
    std::push_heap(results.begin(), results.end(), greater);
  };
  const std::uint32_t no_score_key = score_order_key(kNoScore);
  auto least_result = [&] { return results.empty() ? no_score_key : packed_score_key(results.front()); };

  const bool dense = this->dense();
  std::vector<std::uint32_t>& fresh = scratch_space.fresh;
  std::vector<float>& fresh_scores = scratch_space.fresh_scores;
  // A neighbour scored: a candidate and a result while it beats the worst
  // of `ef` results.
  auto consider = [&](std::uint32_t neighbour, float score) {
    const std::uint32_t key = score_order_key(score);
    if (results.size() < ef || results.empty() || least_result() < key) {
      const PackedEntry entry = std::uint64_t{key} << 32 | neighbour;
      candidates.push_back(entry);
      std::push_heap(candidates.begin(), candidates.end());
      push_result(entry);
      if (results.size() > ef) {
        std::pop_heap(results.begin(), results.end(), greater);
        results.pop_back();
      }
    }
  };

  count.visit();
  const PackedEntry first = pack(ScoredEntry{start, score_counted(query, start, count)});
  if (start < slots) visited.visit(start);
  candidates.push_back(first);
  push_result(first);

  while (!candidates.empty()) {
    std::pop_heap(candidates.begin(), candidates.end());
    const PackedEntry current = candidates.back();
    candidates.pop_back();
    if (results.size() >= ef && least_result() >= packed_score_key(current)) break;
    const auto current_id = static_cast<std::uint32_t>(current);
    // The best candidate left is likely the next one expanded: its list is
    // asked for now, to arrive while this one's neighbours are scored.
    if (!candidates.empty()) {
      const auto next = static_cast<std::uint32_t>(candidates.front());
      if (next < slots) __builtin_prefetch(list_of(next, layer).data());
    }
    if (!present(current_id)) continue;
    const std::span<const std::uint32_t> list = list_of(current_id, layer);
    if (!dense) {
      for (const std::uint32_t neighbour : list) {
        if (neighbour >= slots || visited.visited(neighbour)) continue;
        visited.visit(neighbour);
        count.visit();
        consider(neighbour, score_counted(query, neighbour, count));
      }
      continue;
    }
    // Asking for the unvisited neighbours' whole vectors first overlaps
    // their cache misses instead of taking them one by one (asking for the
    // first line of each alone leaves most of them to the scoring); a
    // vector's place is known from its id alone. They are then scored
    // together, and taken in their list's order as they would be one by
    // one: a score depends on nothing the heaps hold.
    fresh.clear();
    for (const std::uint32_t neighbour : list) {
      if (neighbour >= slots || visited.visited(neighbour)) continue;
      visited.visit(neighbour);
      fresh.push_back(neighbour);
      const std::span<const float> run = run_of(neighbour);
      const auto* at = reinterpret_cast<const char*>(run.data());
      for (std::size_t line = 0; line < run.size_bytes(); line += 64) __builtin_prefetch(at + line);
    }
    fresh_scores.resize(fresh.size());
    score_runs(query, fresh, scratch_space.fresh_runs, fresh_scores);
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      count.visit();
      count.distance();
      consider(fresh[i], fresh_scores[i]);
    }
  }
  // Best first by (score, id) before the key order, so that entries the
  // key order leaves equal come out the same way every time.
  std::sort(results.begin(), results.end(), greater);
  std::vector<ScoredEntry> found;
  found.reserve(results.size());
  for (const PackedEntry e : results) found.push_back(unpack(e));
  sort_by_score_then_key(found);
  return found;
}

std::vector<std::uint32_t> HnswGraph::select_neighbors_heuristic(std::span<const ScoredEntry> candidates,
                                                                 std::size_t limit) const {
  std::vector<ScoredEntry> ordered(candidates.begin(), candidates.end());
  sort_by_score_then_key(ordered);
  std::vector<std::uint32_t> selected;
  for (const ScoredEntry& c : ordered) {
    if (selected.size() >= limit) break;
    const bool diverse = std::all_of(selected.begin(), selected.end(), [&](std::uint32_t s) {
      return score_less(node_similarity(c.id, s), c.score);
    });
    if (diverse) selected.push_back(c.id);
  }
  return selected;
}

void HnswGraph::connect_new_node(std::uint32_t x, std::span<const std::uint32_t> selected, std::uint64_t layer) {
  if (Slot* n = slot_mut(x); n != nullptr && layer < n->neighbors.size()) {
    auto& list = n->neighbors[layer];
    for (const std::uint32_t id : selected) {
      if (contains(list, id)) continue;
      touch(x);
      note_link(x, id);
      list.push_back(id);
    }
    if (layer == 0) note_layer0(x);
    if (list.size() > layer_limit(layer)) over_limit_.push_back(x);
  }
  for (const std::uint32_t id : selected) {
    Slot* y = slot_mut(id);
    if (y == nullptr || layer >= y->neighbors.size()) continue;
    auto& list = y->neighbors[layer];
    if (contains(list, x)) continue;
    touch(id);
    note_link(id, x);
    list.push_back(x);
    if (layer == 0) note_layer0(id);
    if (list.size() > layer_limit(layer)) over_limit_.push_back(id);
  }
}

void HnswGraph::prune_neighbors(std::uint32_t x, std::uint64_t layer, std::size_t limit) {
  Slot* n = slot_mut(x);
  if (n == nullptr || layer >= n->neighbors.size() || n->neighbors[layer].size() <= limit) return;
  std::vector<ScoredEntry> scored;
  scored.reserve(n->neighbors[layer].size());
  for (const std::uint32_t id : n->neighbors[layer]) {
    if (present(id)) scored.push_back(ScoredEntry{id, node_similarity(x, id)});
  }
  std::vector<std::uint32_t> kept = select_neighbors_heuristic(scored, limit);
  touch(x);
  n->neighbors[layer] = std::move(kept);
  if (layer == 0) note_layer0(x);
}

std::size_t HnswGraph::layer_limit(std::uint64_t layer) const {
  return static_cast<std::size_t>(layer == 0 ? 2 * config_.m : config_.m);
}

void HnswGraph::prune_all() {
  const auto prune_node = [this](std::uint32_t id) {
    if (!present(id)) return;
    const std::size_t layers = slots_[id].neighbors.size();
    for (std::size_t layer = 0; layer < layers; ++layer) prune_neighbors(id, layer, layer_limit(layer));
  };
  if (within_limits_) {
    // Pruning a node reads only its own list and the vectors, so the order
    // of the nodes does not matter.
    for (const std::uint32_t id : over_limit_) prune_node(id);
  } else {
    const auto slots = static_cast<std::uint32_t>(slots_.size());
    for (std::uint32_t id = 0; id < slots; ++id) prune_node(id);
  }
  over_limit_.clear();
  within_limits_ = true;
}

Result<std::uint32_t> HnswGraph::insert_with_pruning(std::string_view key, std::span<const float> values,
                                                     std::string_view metadata, bool prune) {
  QUIVEL_TRY(check_vector(values));
  if (key_to_id_.contains(lookup_key(key))) return fail(Error::InvalidParameter{"key", "duplicate key"});
  QUIVEL_TRY(check_free_id());
  return insert_checked(key, values, metadata, prune);
}

Result<void> HnswGraph::check_free_id() const {
  // Ids are u32: 2^32 slots without a free one leave no id for a new node.
  if (free_ids_.empty() && slots_.size() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(Error::InvalidParameter{"key", "no node id is left for a new key"});
  }
  return {};
}

std::uint32_t HnswGraph::insert_checked(std::string_view key, std::span<const float> values,
                                        std::string_view metadata, bool prune) {
  const std::uint64_t level = hnsw_level_for_key(key, config_.m);
  const bool reuse = !free_ids_.empty();
  const std::uint32_t id = reuse ? free_ids_.back() : static_cast<std::uint32_t>(slots_.size());
  // Judged before the slot fills: a stored entry point may name the empty
  // slot this node is about to take, and would then seem live while the
  // stored max_level belongs to a node that is gone.
  const bool stale_entry = entry_point_.has_value() && !is_live(*entry_point_);

  // Everything that allocates comes before the slot and the key map
  // change, so running out of memory leaves the graph as it was.
  HnswNode made{
      .key = std::string(key),
      .vector = std::vector<float>(values.begin(), values.end()),
      .metadata = std::string(metadata),
      .neighbors = std::vector<std::vector<std::uint32_t>>(static_cast<std::size_t>(level) + 1),
      .norm = norm_of(values),
      .deleted = false,
  };
  std::string map_key(key);
  if (!reuse) reserve_slot();
  key_to_id_.make_room_for_one();
  if (undo_ != nullptr) reserve_more(undo_->added_keys, 1);
  touch(id);
  if (undo_ != nullptr) undo_->added_keys.push_back(map_key);
  if (reuse) {
    free_ids_.pop_back();
  } else {
    append_empty_slot();
  }
  put_slot(id, std::move(made));
  key_to_id_.try_emplace(std::move(map_key), id);

  if (!entry_point_) {
    entry_point_ = id;
    max_level_ = level;
    node_count_ = 1;
    return id;
  }
  if (stale_entry) {
    // The new node is live, so there is one.
    entry_point_ = highest_live_node();
    max_level_ = node(*entry_point_)->level();
  }

  // Nothing below adds a slot, so the view of the vector stays valid.
  const HnswQuery query = query_for(vector_of(id));
  SearchCounters counters;
  std::uint32_t current = *entry_point_;
  for (std::uint64_t layer = max_level_; layer > level; --layer) {
    current = greedy_search_with_stats(query, current, layer, counters).id;
  }
  for (std::uint64_t layer = std::min(max_level_, level) + 1; layer-- > 0;) {
    const auto candidates = search_layer(query, current, layer, config_.ef_construction, &counters);
    const std::size_t limit = layer_limit(layer);
    const auto selected = select_neighbors_heuristic(candidates, limit);
    connect_new_node(id, selected, layer);
    if (prune) {
      for (const std::uint32_t s : selected) prune_neighbors(s, layer, limit);
    }
    if (!selected.empty()) current = selected.front();
  }
  node_count_ = saturating_add(node_count_, 1);
  if (level > max_level_) {
    entry_point_ = id;
    max_level_ = level;
  }
  return id;
}

Result<std::uint32_t> HnswGraph::upsert(std::string_view key, std::span<const float> values,
                                        std::string_view metadata) {
  QUIVEL_TRY(check_vector(values));
  const auto found = key_to_id_.find(lookup_key(key));
  if (found == key_to_id_.end()) {
    QUIVEL_TRY(check_free_id());
    return insert_checked(key, values, metadata, true);
  }
  const std::uint32_t x = found->second;
  Slot& node = slots_[x];

  std::string stored_metadata(metadata);
  const bool was_deleted = node.deleted;
  // Unlinked from every node whose list names it: those are among its
  // holders, in whatever order, which changes nothing of what is cut.
  if (!holders_kept_) keep_holders();
  // A copy: were the cutting to stop part-way (no memory for the undo
  // log), the lists left would still be among the holders.
  std::vector<std::uint32_t> holders = x < holders_.size() ? holders_[x] : std::vector<std::uint32_t>();
  std::ranges::sort(holders);
  holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
  for (const std::uint32_t id : holders) {
    if (id >= slots_.size() || !slots_[id].present) continue;
    for (auto& list : slots_[id].neighbors) {
      // Logged before the list changes: std::remove shuffles it in place,
      // and a log taken after it would restore the shuffled list.
      if (!contains(list, x)) continue;
      touch(id);
      list.erase(std::remove(list.begin(), list.end(), x), list.end());
      note_layer0(id);
    }
  }
  // No list names x now; its links from here on are noted as they are made.
  if (x < holders_.size()) holders_[x].clear();
  touch(x);
  store_vector(x, values, norm_of(values));
  node.metadata = std::move(stored_metadata);
  if (was_deleted) {
    node.deleted = false;
    deleted_count_ = saturating_sub(deleted_count_);
    node_count_ = saturating_add(node_count_, 1);
  }

  if (was_deleted && !entry_point_) return x;
  if (!entry_point_ || *entry_point_ == x) {
    entry_point_ = x;
    max_level_ = level_of(node);
    return x;
  }
  // x is live now, so a live start exists; the stored entry point stays.
  std::uint32_t current = is_live(*entry_point_) ? *entry_point_ : *highest_live_node();
  const HnswQuery query = query_for(vector_of(x));
  SearchCounters counters;
  for (std::uint64_t layer = std::min(max_level_, level_of(node)) + 1; layer-- > 0;) {
    auto candidates = search_layer(query, current, layer, config_.ef_construction, &counters);
    std::erase_if(candidates, [x](const ScoredEntry& e) { return e.id == x; });
    const std::size_t limit = layer_limit(layer);
    const auto selected = select_neighbors_heuristic(candidates, limit);
    connect_new_node(x, selected, layer);
    for (const std::uint32_t s : selected) prune_neighbors(s, layer, limit);
    if (!selected.empty()) current = selected.front();
  }
  return x;
}

bool HnswGraph::mark_deleted(std::uint32_t id) {
  Slot* n = slot_mut(id);
  if (n == nullptr || n->deleted) return false;
  touch(id);
  n->deleted = true;
  node_count_ = saturating_sub(node_count_);
  deleted_count_ = saturating_add(deleted_count_, 1);
  return true;
}

void HnswGraph::touch(std::uint32_t id) {
  if (undo_ == nullptr) return;
  auto [it, first] = undo_->before.try_emplace(id);
  if (first && id < undo_->slot_count && present(id)) it->second = std::make_unique<HnswNode>(node(id)->owned());
}

void HnswGraph::begin_undo_log(HnswUndoLog& log) const {
  log.before.clear();
  log.added_keys.clear();
  log.free_ids = free_ids_;
  log.entry_point = entry_point_;
  log.slot_count = slots_.size();
  log.max_level = max_level_;
  log.node_count = node_count_;
  log.deleted_count = deleted_count_;
  log.within_limits = within_limits_ && over_limit_.empty();
}

void HnswGraph::roll_back(HnswUndoLog log) {
  for (auto& [id, node] : log.before) {
    if (id >= slots_.size()) continue;
    if (node != nullptr) {
      put_slot(id, std::move(*node));
    } else {
      empty_slot(id);
    }
  }
  // Slots are only appended, so the new ones are the last.
  if (slots_.size() > log.slot_count) {
    for (auto id = static_cast<std::uint32_t>(log.slot_count); id < slots_.size(); ++id) empty_slot(id);
    empty_slots_ -= slots_.size() - log.slot_count;
    slots_.resize(log.slot_count);
    vectors_.resize(log.slot_count * config_.dimension);
    norms_.resize(log.slot_count);
    layer0_.resize(log.slot_count);
    // A large change undone gives its room back; a small one keeps it
    // rather than copy the whole graph.
    if (slots_.capacity() > 2 * slots_.size()) {
      slots_.shrink_to_fit();
      vectors_.shrink_to_fit();
      norms_.shrink_to_fit();
      layer0_.shrink_to_fit();
    }
  }
  // The memory estimate goes back to what a copy of the earlier graph
  // would hold.
  slot_capacity_ = slots_.size();
  for (const std::string& key : log.added_keys) key_to_id_.erase(key);
  free_ids_ = std::move(log.free_ids);
  entry_point_ = log.entry_point;
  max_level_ = log.max_level;
  node_count_ = log.node_count;
  deleted_count_ = log.deleted_count;
  within_limits_ = log.within_limits;
  over_limit_.clear();
}

}  // namespace quivel_core
