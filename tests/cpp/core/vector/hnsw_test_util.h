#pragma once

// Fixtures of the HNSW tests: vectors from a seed, keys of a chosen level,
// hand-made nodes, and a graph's whole state in comparable form.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "core/vector/hnsw_graph.h"
#include "core/vector/hnsw_records.h"

namespace quivel_core::hnsw_test {

inline std::vector<float> random_vector(std::size_t dimension, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(dimension);
  for (float& x : v) x = dist(rng);
  return v;
}

// The first key prefix + i (i = 0, 1, ...) of the given level under m.
inline std::string key_of_level(std::uint64_t level, std::uint64_t m, const std::string& prefix = "k") {
  for (int i = 0;; ++i) {
    std::string key = prefix + std::to_string(i);
    if (hnsw_level_for_key(key, m) == level) return key;
  }
}

inline std::unique_ptr<HnswNode> make_node(std::string key, std::vector<float> vector,
                                           std::vector<std::vector<std::uint32_t>> neighbors, bool deleted = false,
                                           std::string metadata = "") {
  return std::make_unique<HnswNode>(
      HnswNode{std::move(key), std::move(vector), std::move(metadata), std::move(neighbors), 0.0f, deleted});
}

// A deep copy of `graph` that scores with `kernel` (a clone picks the
// processor's kernel, and a test comparing two graphs needs both to score
// alike).
inline HnswGraph copy_with_kernel(const HnswGraph& graph, const DistanceKernel& kernel) {
  HnswGraph::Parts parts{graph.config(), {}, graph.entry_point(), graph.max_level(), graph.node_count(),
                         graph.deleted_count()};
  for (std::uint32_t id = 0; id < graph.slot_count(); ++id) {
    const auto node = graph.node(id);
    parts.slots.push_back(node ? std::make_unique<HnswNode>(node->owned()) : nullptr);
  }
  return HnswGraph::assemble(std::move(parts), kernel);
}

// Everything a graph stores: each slot's record (none for an empty slot),
// the entry point, the counters and the free ids.
struct GraphState {
  std::vector<std::optional<HnswNodeData>> slots;
  std::optional<std::uint32_t> entry_point;
  std::uint64_t max_level = 0;
  std::uint64_t node_count = 0;
  std::uint64_t deleted_count = 0;
  std::vector<std::uint32_t> free_ids;

  friend bool operator==(const GraphState&, const GraphState&) = default;
  friend std::ostream& operator<<(std::ostream& os, const GraphState& s) {
    return os << s.slots.size() << " slots, entry " << (s.entry_point ? std::to_string(*s.entry_point) : "none")
              << ", max level " << s.max_level << ", " << s.node_count << " live, " << s.deleted_count << " deleted";
  }
};

inline GraphState state_of(const HnswGraph& graph) {
  GraphState s;
  for (std::size_t id = 0; id < graph.slot_count(); ++id) {
    const auto node = graph.node(static_cast<std::uint32_t>(id));
    s.slots.push_back(node ? std::optional(HnswStorage::node_to_data(*node)) : std::nullopt);
  }
  s.entry_point = graph.entry_point();
  s.max_level = graph.max_level();
  s.node_count = graph.node_count();
  s.deleted_count = graph.deleted_count();
  s.free_ids = graph.free_ids();
  return s;
}

// Whether any list of any node holds `id`.
inline bool linked_to(const HnswGraph& graph, std::uint32_t id) {
  for (std::size_t n = 0; n < graph.slot_count(); ++n) {
    const auto node = graph.node(static_cast<std::uint32_t>(n));
    if (!node) continue;
    for (const auto& list : node->neighbors) {
      for (const std::uint32_t x : list) {
        if (x == id) return true;
      }
    }
  }
  return false;
}

}  // namespace quivel_core::hnsw_test
