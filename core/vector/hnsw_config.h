#pragma once

// HnswConfig: the settings of one HNSW vector index (vector dimension,
// neighbour budget m, build width ef_construction, metric). They have no
// defaults here: the callers that let a user leave m and ef_construction
// out fill in their own. Every index validates its settings once, when it
// is created, so the graph can rely on them.

#include <cstdint>

#include "core/error.h"
#include "core/vector/metric.h"

namespace quivel_core {

struct HnswConfig {
  // f32 components of every vector of the index: 1 to 65535.
  std::uint64_t dimension = 0;
  // Neighbours kept per node on every layer above 0 (layer 0 keeps twice
  // as many), and the base of the level distribution: 2 to 100.
  std::uint64_t m = 0;
  // Candidates considered while a node is linked: at least m.
  std::uint64_t ef_construction = 0;
  Metric metric = Metric::Cosine;

  // Checks dimension, m and ef_construction in that order and reports the
  // first that is out of range as InvalidParameter.
  static Result<void> validate(const HnswConfig& config);

  friend bool operator==(const HnswConfig&, const HnswConfig&) = default;
};

}  // namespace quivel_core
