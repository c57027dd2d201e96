/*
 * Checks the in-memory behaviour of an HNSW vector index: validation, search, deletion, batch
 * upserts and statistics. Most tests fill an index from a Batch, then compare the hits with
 * distances worked out directly, or compare the whole graph, through state_of, with one built by
 * hand. The by-hand comparisons need the same config, the same items in the same order and the
 * scalar kernel on both sides. To reach states that a batch does not produce, tests clone or
 * assemble a graph, alter it and wrap it again with from_parts.
 */
#include "core/vector/hnsw_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "hnsw_test_util.h"

namespace quivel_core {
namespace {

using namespace hnsw_test;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Owned items of a batch, and the borrowed views upsert_batch takes.
struct Batch {
  // The three vectors run in parallel: entry i of each belongs to item i, which is why add appends
  // to all of them.
  std::vector<std::string> keys;
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> metadata;

  void add(std::string key, std::vector<float> vector, std::string meta = "") {
    keys.push_back(std::move(key));
    vectors.push_back(std::move(vector));
    metadata.push_back(std::move(meta));
  }
  // The returned items borrow from this Batch, so it must outlive them, and a later add may
  // reallocate the storage they point into.
  std::vector<HnswBatchItem> items() const {
    std::vector<HnswBatchItem> out;
    for (std::size_t i = 0; i < keys.size(); ++i) out.push_back({keys[i], vectors[i], metadata[i]});
    return out;
  }
};

// One generator feeds all the vectors, so equal arguments give equal batches. With a one-letter
// prefix the item number is the key from its second character on, and tests recover it with
// substr(1).
Batch random_batch(std::size_t n, std::size_t dimension, std::uint32_t seed, const std::string& prefix = "n") {
  std::mt19937 rng(seed);
  Batch b;
  for (std::size_t i = 0; i < n; ++i) b.add(prefix + std::to_string(i), random_vector(dimension, rng));
  return b;
}

// Fixes the distance kernel, so that an index and a graph built by hand with scalar_kernel() do
// the same arithmetic and can be compared for equality.
std::unique_ptr<HnswIndex> scalar_index(const HnswConfig& config) {
  return HnswIndex::from_parts("idx", "idx", HnswGraph(config, scalar_kernel()));
}

TEST(HnswIndexTest, CreateValidatesTheSettingsThenTheName) {
  const HnswConfig good{8, 16, 200, Metric::L2};
  const HnswConfig bad{8, 1, 200, Metric::L2};
  struct Case {
    const char* name;
    HnswConfig config;
    std::string message;
  };
  // The pair "a:b" with m = 1 breaks both rules at once and must report m, which pins the order of
  // the two checks.
  const Case cases[] = {
      {"vectors", good, ""},
      {"a:b", good, "invalid parameter name: must not contain ':'"},
      {"a:b", bad, "invalid parameter m: must be between 2 and 100 (got 1)"},
      {"vectors", bad, "invalid parameter m: must be between 2 and 100 (got 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = HnswIndex::create(c.name, c.config);
    if (!c.message.empty()) {
      ASSERT_FALSE(created);
      EXPECT_TRUE(created.error().is<Error::InvalidParameter>());
      EXPECT_EQ(created.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(created);
    const HnswIndex& index = **created;
    // Only the case with an empty message gets this far, so its name can be written out here.
    EXPECT_EQ(index.name(), "vectors");
    EXPECT_EQ(index.storage_name(), "vectors");
    EXPECT_EQ(index.config(), good);
    // An empty graph still reports one level, with a count of zero, rather than an empty level
    // list.
    EXPECT_EQ(index.stats(), (HnswStats{0, 0, {0}, 0, 0.0}));
    const HnswGraph graph = index.clone_graph();
    EXPECT_EQ(graph.slot_count(), 0u);
    EXPECT_EQ(graph.entry_point(), std::nullopt);
  }
}

TEST(HnswIndexTest, EmptyIndexesAndZeroKFindNothing) {
  auto index = HnswIndex::create("v", HnswConfig{3, 4, 8, Metric::Cosine}).value();
  const std::vector<float> q = {1, 2, 3};
  auto none = index->search(q, 10, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hits.empty());
  EXPECT_EQ(none->stats.nodes_visited, 0u);

  // With nodes present, k = 0 must still cost nothing: the width of 100 passed with it may not
  // start a walk.
  Batch b = random_batch(5, 3, 1);
  ASSERT_TRUE(index->upsert_batch(b.items()));
  auto zero_k = index->search(q, 0, 100);
  ASSERT_TRUE(zero_k);
  EXPECT_TRUE(zero_k->hits.empty());
  EXPECT_EQ(zero_k->stats.nodes_visited, 0u);
  EXPECT_EQ(zero_k->stats.distance_computations, 0u);
  EXPECT_EQ(zero_k->stats.search_time_us, 0u);

  struct Case {
    std::vector<float> query;
    std::string message;
  };
  // The queries fail on length, on finiteness and on norm in turn. The zero vector is refused
  // because this index uses the cosine metric.
  for (const Case& c : {Case{{1, 2}, "dimension mismatch: expected 3, got 2"},
                        Case{{1, kNaN, 0}, "invalid parameter vector: HNSW vectors must contain only finite values"},
                        Case{{0, 0, 0}, "invalid parameter vector: cosine HNSW vectors must have a non-zero norm"}}) {
    const auto refused = index->search(c.query, 0, std::nullopt);  // checked before k
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

TEST(HnswIndexTest, HitsAreTheLiveNodesBestFirstWithTheirDistances) {
  // The position of a point is also the number in its key and its metadata, so each hit can be
  // traced back to its coordinates.
  const std::vector<std::vector<float>> points = {{1, 0}, {0, 1}, {1, 1}, {-1, 2}, {3, -1}};
  for (const Metric metric : {Metric::Cosine, Metric::L2, Metric::InnerProduct}) {
    SCOPED_TRACE(metric_name(metric));
    auto index = scalar_index(HnswConfig{2, 4, 16, metric});
    Batch b;
    for (std::size_t i = 0; i < points.size(); ++i) b.add("p" + std::to_string(i), points[i], "m" + std::to_string(i));
    ASSERT_TRUE(index->upsert_batch(b.items()));

    const std::vector<float> q = points[2];
    const auto found = index->search(q, 10, std::nullopt);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->hits.size(), 5u);
    EXPECT_GT(found->stats.nodes_visited, 0u);
    EXPECT_GT(found->stats.distance_computations, 0u);
    // Written as i + 1 < size because size - 1 would wrap around for an empty unsigned count.
    for (std::size_t i = 0; i + 1 < found->hits.size(); ++i) {
      EXPECT_LE(found->hits[i].distance, found->hits[i + 1].distance);
    }
    for (const HnswSearchResult& hit : found->hits) {
      const auto& p = points[std::stoul(hit.key.substr(1))];
      EXPECT_EQ(hit.metadata, "m" + hit.key.substr(1));
      const double dot = double{p[0]} * q[0] + double{p[1]} * q[1];
      // For p4 = {3, -1} and q = {1, 1} the dot product is 2, so cosine gives 1 - 2 / (sqrt(10) *
      // sqrt(2)), about 0.553, L2 gives sqrt(8), about 2.828, and inner product gives -2. L2 is
      // the true distance, not its square, and the dot product is negated so that smaller is
      // better for all three metrics.
      const double expected = metric == Metric::Cosine ? 1 - dot / (std::hypot(p[0], p[1]) * std::hypot(q[0], q[1]))
                              : metric == Metric::L2   ? std::hypot(p[0] - q[0], p[1] - q[1])
                                                       : -dot;
      EXPECT_NEAR(hit.distance, expected, 1e-6) << hit.key;
    }
    // Inner product is left out because the query's own point need not win there: p2 and p4 both
    // have dot product 2 with q and tie at -2.
    if (metric != Metric::InnerProduct) {
      // The stored vector itself comes first.
      EXPECT_EQ(found->hits[0].key, "p2");
      EXPECT_NEAR(found->hits[0].distance, 0.0f, 1e-6);
    }
    // Subtracting a vector from itself gives exact zeros, so L2 needs no tolerance, while cosine
    // goes through rounded norms.
    if (metric == Metric::L2) {
      EXPECT_EQ(found->hits[0].distance, 0.0f);
    }
  }
}

TEST(HnswIndexTest, DeletedNodesNeverAppearAndADeletedEntryPointIsWalkedAround) {
  auto built = scalar_index(HnswConfig{4, 4, 32, Metric::L2});
  Batch b = random_batch(40, 4, 2);
  ASSERT_TRUE(built->upsert_batch(b.items()));
  HnswGraph graph = built->clone_graph();
  // The dereference relies on the graph holding nodes; an empty one has no entry point.
  const std::uint32_t entry = *graph.entry_point();
  std::vector<bool> deleted(40, false);
  ASSERT_TRUE(graph.mark_deleted(entry));
  deleted[entry] = true;
  // Marks ids 0, 3, up to 39, which are 14 nodes, or 15 in all if the entry point is not among
  // them. The OR keeps the entry point's flag set even when marking it a second time returns
  // false.
  for (std::uint32_t id = 0; id < 40; id += 3) deleted[id] = graph.mark_deleted(id) || deleted[id];
  const auto deleted_count = static_cast<std::size_t>(std::count(deleted.begin(), deleted.end(), true));
  auto index = HnswIndex::from_parts("idx", "idx", std::move(graph));
  EXPECT_EQ(index->stats().deleted_count, deleted_count);
  EXPECT_EQ(index->stats().node_count, 40 - deleted_count);

  // Queries with the deleted nodes' vectors as well, where the nearest stored vector is one that
  // must not be returned.
  for (std::size_t i = 0; i < 40; ++i) {
    const auto found = index->search(b.vectors[i], 40, 200);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->hits.empty());
    // An upper bound, not an equality, since a graph walk is approximate and need not reach every
    // live node.
    EXPECT_LE(found->hits.size(), 40 - deleted_count);
    for (const auto& hit : found->hits) EXPECT_FALSE(deleted[std::stoul(hit.key.substr(1))]) << hit.key;
    if (!deleted[i]) {
      EXPECT_EQ(found->hits[0].key, b.keys[i]);
    }
  }
  // Deletion only marks the node, so the entry point stays where it was and searches still start
  // from it.
  EXPECT_EQ(index->clone_graph().entry_point(), entry);

  // Every node deleted: no hits, and no error.
  HnswGraph dead = index->clone_graph();
  // The result is ignored because some of these ids were already deleted above.
  for (std::uint32_t id = 0; id < 40; ++id) dead.mark_deleted(id);
  auto empty = HnswIndex::from_parts("idx", "idx", std::move(dead));
  const auto none = empty->search(b.vectors[0], 5, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hits.empty());
}

TEST(HnswIndexTest, KAndEfBoundWhatIsReturnedAndTheWidthIsAtLeastK) {
  auto index = scalar_index(HnswConfig{3, 8, 32, Metric::L2});
  Batch b = random_batch(60, 3, 4);
  ASSERT_TRUE(index->upsert_batch(b.items()));
  // The largest possible k would overflow any arithmetic on it and could not be reserved, yet it
  // must simply return all 60 nodes.
  const auto all = index->search(b.vectors[0], std::numeric_limits<std::size_t>::max(), std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->hits.size(), 60u);
  // A width of 1 could hold only one candidate; getting 20 hits shows that it is raised to k.
  const auto wide = index->search(b.vectors[0], 20, 1);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->hits.size(), 20u);
  // The reverse case: a huge width may not fail, and it does not let more than k hits through.
  const auto huge_ef = index->search(b.vectors[0], 3, std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(huge_ef);
  EXPECT_EQ(huge_ef->hits.size(), 3u);
}

TEST(HnswIndexTest, AFailingBatchLeavesTheGraphAndItsStatisticsUnchanged) {
  auto index = scalar_index(HnswConfig{2, 4, 16, Metric::Cosine});
  Batch first = random_batch(10, 2, 6);
  ASSERT_TRUE(index->upsert_batch(first.items()));
  // Snapshots taken once and compared after each case; as all cases share one index, a change left
  // by any of them would show.
  const GraphState graph_before = state_of(index->clone_graph());
  const HnswStats stats_before = index->stats();

  struct Case {
    std::vector<std::pair<std::string, std::vector<float>>> items;
    std::string message;
  };
  // The first item of each case is valid by itself, so an index that inserted items before
  // checking the whole batch would leave a trace of it in the graph.
  const Case cases[] = {
      {{{"x", {1, 0}}, {"y", {0, 1}}, {"x", {1, 1}}}, "invalid parameter key: duplicate key in batch"},
      // A known key twice is a duplicate in the batch as well.
      {{{"n1", {1, 0}}, {"n1", {1, 0}}}, "invalid parameter key: duplicate key in batch"},
      {{{"x", {1, 0}}, {"y", {1, 0, 0}}}, "dimension mismatch: expected 2, got 3"},
      {{{"n2", {1, 0}}, {"y", {kNaN, 0}}}, "invalid parameter vector: HNSW vectors must contain only finite values"},
      {{{"x", {1, 0}}, {"y", {0, 0}}}, "invalid parameter vector: cosine HNSW vectors must have a non-zero norm"},
      // The duplicate is found before the bad vector of the same item.
      {{{"x", {1, 0}}, {"x", {0, 0}}}, "invalid parameter key: duplicate key in batch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Batch b;
    for (const auto& [key, vector] : c.items) b.add(key, vector);
    const auto done = index->upsert_batch(b.items());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.message);
    EXPECT_EQ(state_of(index->clone_graph()), graph_before);
    EXPECT_EQ(index->stats(), stats_before);
  }
}

TEST(HnswIndexTest, ABatchOfNewKeysPrunesAfterEvery256thInsertAndAfterTheLast) {
  // With m = 2 a node may keep 4 neighbours on layer 0 and 2 on each layer above. Such small
  // limits make pruning change the graph early.
  const HnswConfig config{4, 2, 8, Metric::L2};
  const Batch b = random_batch(300, 4, 7);
  auto index = scalar_index(config);
  ASSERT_TRUE(index->upsert_batch(b.items()));
  const GraphState batched = state_of(index->clone_graph());

  // Inserts the same items with pruning turned off and runs prune_all once the number of inserted
  // items equals an entry of prune_after; {256, 300} means after indexes 255 and 299.
  auto by_hand = [&](std::vector<std::size_t> prune_after) {
    HnswGraph graph(config, scalar_kernel());
    for (std::size_t i = 0; i < 300; ++i) {
      // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
      // return one.
      EXPECT_TRUE(graph.insert_with_pruning(b.keys[i], b.vectors[i], "", false));
      if (std::find(prune_after.begin(), prune_after.end(), i + 1) != prune_after.end()) graph.prune_all();
    }
    return state_of(graph);
  };
  EXPECT_EQ(batched, by_hand({256, 300}));
  // The pass after the 256th matters: without it the graph differs.
  EXPECT_NE(batched, by_hand({300}));

  for (const auto& slot : batched.slots) {
    for (std::size_t layer = 0; layer < slot->neighbors.size(); ++layer) {
      EXPECT_LE(slot->neighbors[layer].size(), layer == 0 ? 4u : 2u);
    }
  }
  EXPECT_EQ(index->stats().node_count, 300u);
}

TEST(HnswIndexTest, ABatchWithAKnownKeyUpsertsItemByItem) {
  const HnswConfig config{3, 4, 16, Metric::Cosine};
  auto index = scalar_index(config);
  Batch first = random_batch(50, 3, 8);
  ASSERT_TRUE(index->upsert_batch(first.items()));
  // Copied before the second batch, so both graphs start from the same 50 nodes.
  HnswGraph expected = copy_with_kernel(index->clone_graph(), scalar_kernel());

  Batch second;
  second.add("new1", {1, 2, 3}, "a");
  // The one known key, placed between two new ones, so the order of the upserts matters to the
  // resulting graph.
  second.add("n7", {-1, 0, 2}, "b");
  second.add("new2", {0, 1, 1}, "c");
  ASSERT_TRUE(index->upsert_batch(second.items()));
  for (const auto& item : second.items()) ASSERT_TRUE(expected.upsert(item.key, item.vector, item.metadata));
  EXPECT_EQ(state_of(index->clone_graph()), state_of(expected));
  // 50 nodes plus the two new keys; n7 is replaced and does not add to the count.
  EXPECT_EQ(index->stats().node_count, 52u);
}

TEST(HnswIndexTest, AnEmptyBatchRunsOnlyTheFinalPrunePass) {
  const HnswConfig config{2, 2, 8, Metric::L2};
  HnswGraph graph(config, scalar_kernel());
  std::mt19937 rng(11);
  // Pruning is turned off on each insert, so neighbour lists may grow past the limits set by m =
  // 2.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(graph.insert_with_pruning("n" + std::to_string(i), random_vector(2, rng), "", false));
  // The expected result has to be copied out here, before the graph is moved into the index.
  HnswGraph pruned = copy_with_kernel(graph, scalar_kernel());
  pruned.prune_all();
  auto index = HnswIndex::from_parts("idx", "idx", std::move(graph));
  const HnswStats unpruned = index->stats();
  ASSERT_NE(state_of(index->clone_graph()), state_of(pruned));  // some lists are over their limit

  ASSERT_TRUE(index->upsert_batch({}));
  EXPECT_EQ(state_of(index->clone_graph()), state_of(pruned));
  // The average falls only if the statistics are computed again after the prune pass.
  EXPECT_LT(index->stats().avg_edges_per_node, unpruned.avg_edges_per_node);
}

TEST(HnswIndexTest, StatisticsCountLiveNodesTheirLevelsEdgesAndMemory) {
  HnswGraph::Parts parts{HnswConfig{2, 2, 2, Metric::L2}, {}, 0, 1, 3, 1};
  // Reserves exactly the five slots used, because the memory figure counts slot capacity and
  // growth by push_back could leave more.
  parts.slots.reserve(5);
  parts.slots.push_back(make_node("a", {1, 0}, {{2}, {}}, false, "xyz"));  // level 1
  parts.slots.push_back(nullptr);
  parts.slots.push_back(make_node("bb", {0, 1}, {{0, 3}}));              // level 0
  parts.slots.push_back(make_node("c", {1, 1}, {{2}}, true));            // deleted
  parts.slots.push_back(make_node("d", {2, 2}, {{}, {}, {}}));           // level 2, above max_level 1
  const HnswGraph graph = HnswGraph::assemble(std::move(parts), scalar_kernel());
  ASSERT_EQ(graph.slot_capacity(), 5u);

  const HnswStats stats = HnswIndex::compute_stats(graph);
  EXPECT_EQ(stats.node_count, 3u);
  EXPECT_EQ(stats.deleted_count, 1u);
  // Level 0 has bb and level 1 has a. Node d lies above max_level, so it is in node_count but in
  // neither level, and the deleted c is not counted.
  EXPECT_EQ(stats.level_distribution, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(stats.avg_edges_per_node, 1.0);  // 1 + 2 + 0 list entries over 3 nodes
  // a: 104 + 8 + 1 + 3 + 28 + 24; bb: 104 + 8 + 2 + 32; d: 104 + 8 + 1 + 72.
  EXPECT_EQ(stats.memory_bytes, 8 * 5 + 4 * graph.free_id_capacity() + 168 + 146 + 185);
}

TEST(HnswIndexTest, NodesAllOfLevelZeroGiveOneLevelCount) {
  auto index = scalar_index(HnswConfig{2, 16, 32, Metric::L2});
  Batch b;
  std::mt19937 rng(12);
  // Tries k0, k1 and so on until 25 keys have passed the level filter, so the loop is bounded by
  // the keys kept and not by i.
  for (int i = 0; b.keys.size() < 25; ++i) {
    const std::string key = "k" + std::to_string(i);
    // The level follows from the key and m, so the 16 here must stay equal to the m of the config
    // above.
    if (hnsw_level_for_key(key, 16) == 0) b.add(key, random_vector(2, rng));
  }
  ASSERT_TRUE(index->upsert_batch(b.items()));
  const HnswStats stats = index->stats();
  // Braces make this one element of value 25; parentheses would make 25 zeros.
  EXPECT_EQ(stats.level_distribution, std::vector<std::uint64_t>{25});
  EXPECT_EQ(stats.node_count, 25u);
  EXPECT_GT(stats.avg_edges_per_node, 0.0);
}

}  // namespace
}  // namespace quivel_core
