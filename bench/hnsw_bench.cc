// HNSW build and search, in one program.
//
// Two sets of 100,000 float32 vectors of dimension 128, one uniform in
// [-1, 1) and one drawn around 100 Gaussian cluster centres, each with
// 1,000 more vectors of the same kind held out as queries. For each set:
// - the build: upsert_batch of every vector into an index with m 16 and
//   ef_construction 200 under l2, timed;
// - the floor: the exact scan of the same vectors with the same kernel
//   (batch scoring of one contiguous array, then the 10 best), which also
//   gives the true neighbours;
// - the search: the 1,000 queries with k 10 at ef 16, 32, 64, 128 and 256,
//   one thread: recall@10 against the exact answer, queries per second and
//   their ratio to the exact scan's, and the mean nodes visited and
//   distances computed per query.
//
// An optional first argument replaces the 100,000 (for a quick run).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/vector/distance_kernel.h"
#include "core/vector/hnsw_index.h"

namespace {

using quivel_core::HnswBatchItem;
using quivel_core::HnswConfig;
using quivel_core::HnswIndex;
using quivel_core::Metric;

constexpr std::size_t kDimension = 128;
constexpr std::size_t kQueries = 1000;
constexpr std::size_t kK = 10;
constexpr std::size_t kClusters = 100;
constexpr std::size_t kEfs[] = {16, 32, 64, 128, 256};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "hnsw_bench: %s\n", what.c_str());
  std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `count` vectors one after another in one array.
struct VectorSet {
  const char* name;
  std::vector<float> values;
  std::span<const float> at(std::size_t i) const { return std::span(values).subspan(i * kDimension, kDimension); }
};

VectorSet uniform_set(std::size_t count) {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  VectorSet set{"uniform", std::vector<float>(count * kDimension)};
  for (float& v : set.values) v = dist(rng);
  return set;
}

// Centres uniform in [-1, 1), points at a normal spread of 0.1 around one
// chosen at random.
VectorSet clustered_set(std::size_t count) {
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::normal_distribution<float> spread(0.0f, 0.1f);
  std::uniform_int_distribution<std::size_t> pick(0, kClusters - 1);
  std::vector<float> centres(kClusters * kDimension);
  for (float& v : centres) v = uniform(rng);
  VectorSet set{"100 gaussian clusters", std::vector<float>(count * kDimension)};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t c = pick(rng);
    for (std::size_t d = 0; d < kDimension; ++d) set.values[i * kDimension + d] = centres[c * kDimension + d] + spread(rng);
  }
  return set;
}

void run(const VectorSet& set, std::size_t stored) {
  const auto& kernel = quivel_core::choose_distance_kernel();
  std::printf("== %s: %zu x %zu float32, %zu held-out queries, l2, m 16, ef_construction 200, kernel %s\n", set.name,
              stored, kDimension, kQueries, std::string(kernel.name()).c_str());

  std::vector<std::string> keys;
  keys.reserve(stored);
  for (std::size_t i = 0; i < stored; ++i) keys.push_back("v" + std::to_string(i));
  std::vector<HnswBatchItem> items;
  items.reserve(stored);
  for (std::size_t i = 0; i < stored; ++i) items.push_back({keys[i], set.at(i), {}});

  auto created = HnswIndex::create("bench", HnswConfig{kDimension, 16, 200, Metric::L2});
  if (!created) fail(created.error().message());
  HnswIndex& index = **created;
  const auto build_start = std::chrono::steady_clock::now();
  if (auto built = index.upsert_batch(items); !built) fail(built.error().message());
  const double build_s = seconds_since(build_start);
  const auto stats = index.stats();
  std::printf("build: %.2f s, %.0f vectors/s; %.1f MiB estimated, %.1f neighbours per node, %zu layers\n", build_s,
              double(stored) / build_s, double(stats.memory_bytes) / (1024.0 * 1024.0), stats.avg_edges_per_node,
              stats.level_distribution.size());

  // The exact scan: every stored vector scored against each query.
  const std::span<const float> matrix = std::span(set.values).first(stored * kDimension);
  std::vector<float> scores(stored);
  std::vector<std::uint32_t> order(stored);
  std::vector<std::vector<std::uint32_t>> truth(kQueries);
  const auto exact_start = std::chrono::steady_clock::now();
  for (std::size_t q = 0; q < kQueries; ++q) {
    if (!kernel.batch_score(Metric::L2, set.at(stored + q), matrix, kDimension, scores)) fail("batch_score");
    for (std::uint32_t i = 0; i < stored; ++i) order[i] = i;
    std::partial_sort(order.begin(), order.begin() + kK, order.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return scores[a] != scores[b] ? scores[a] > scores[b] : a < b; });
    truth[q].assign(order.begin(), order.begin() + kK);
  }
  const double exact_qps = double(kQueries) / seconds_since(exact_start);
  std::printf("exact scan: %.1f queries/s (the floor)\n", exact_qps);

  std::printf("%6s %10s %12s %9s %10s %10s\n", "ef", "recall@10", "queries/s", "x exact", "visited", "distances");
  for (const std::size_t ef : kEfs) {
    std::size_t found = 0;
    std::uint64_t visited = 0, distances = 0;
    std::vector<std::vector<std::string>> hits(kQueries);
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto result = index.search(set.at(stored + q), kK, ef);
      if (!result) fail(result.error().message());
      visited += result->stats.nodes_visited;
      distances += result->stats.distance_computations;
      for (auto& hit : result->hits) hits[q].push_back(std::move(hit.key));
    }
    const double qps = double(kQueries) / seconds_since(start);
    for (std::size_t q = 0; q < kQueries; ++q) {
      for (const std::uint32_t t : truth[q]) found += std::count(hits[q].begin(), hits[q].end(), keys[t]) > 0;
    }
    std::printf("%6zu %10.4f %12.0f %9.1f %10.0f %10.0f\n", ef, double(found) / double(kQueries * kK), qps,
                qps / exact_qps, double(visited) / kQueries, double(distances) / kQueries);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t stored = 100'000;
  if (argc > 1) {
    stored = std::strtoull(argv[1], nullptr, 10);
    if (stored < kK) fail("the vector count must be at least 10");
  }
  run(uniform_set(stored + kQueries), stored);
  run(clustered_set(stored + kQueries), stored);
  return 0;
}
