/*
 * Drives HnswGraph through inserts, updates, deletions, searches and rollbacks and checks the
 * resulting ids, lists, scores and counters. Some tests grow a graph through insert_with_pruning
 * and upsert, with fixed seeds where vectors are random; others assemble hand-made nodes, mostly
 * points on a line, so that lists and scores can be worked out by hand. An l2 score is the negated
 * distance, so the best score is the greatest. Snapshots from state_of, taken before an operation
 * and compared after it, show that refused, undone or copied work leaves the graph as it was.
 */
#include "core/vector/hnsw_graph.h"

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
using namespace std::string_literals;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Fills the struct directly and does not call validate. The default ef_construction of 32 is above
// each m that the tests here combine with it.
HnswConfig config(std::uint64_t dimension, std::uint64_t m, Metric metric, std::uint64_t ef_construction = 32) {
  return HnswConfig{dimension, m, ef_construction, metric};
}

// A graph of one-dimensional l2 points from hand-made nodes.
HnswGraph line_graph(std::vector<std::unique_ptr<HnswNode>> slots, std::optional<std::uint32_t> entry_point,
                     std::uint64_t max_level = 0) {
  // The entry point and top level go in as given, even when no live node matches them, which lets
  // a test start from a dead entry point. The two counts start at 0 and are filled in below.
  HnswGraph::Parts parts{config(1, 2, Metric::L2), std::move(slots), entry_point, max_level, 0, 0};
  // Counts live and deleted nodes before the slots are moved away; an empty slot counts as
  // neither.
  for (const auto& n : parts.slots) {
    if (!n) continue;
    (n->deleted ? parts.deleted_count : parts.node_count) += 1;
  }
  return HnswGraph::assemble(std::move(parts), scalar_kernel());
}

TEST(HnswGraphTest, VectorValidationByMetric) {
  struct Case {
    Metric metric;
    std::vector<float> vector;
    std::string message;  // empty when accepted
  };
  const std::string finite = "invalid parameter vector: HNSW vectors must contain only finite values";
  const std::string norm = "invalid parameter vector: cosine HNSW vectors must have a non-zero norm";
  // For cosine, -0.0 counts as zero and an empty vector has no norm. 1e-30 is accepted although
  // its square, 1e-60, is below the smallest f32, so the zero test cannot rest on squares summed
  // in f32.
  const Case cases[] = {
      {Metric::Cosine, {0, 0}, norm},
      {Metric::Cosine, {-0.0f, 0}, norm},
      {Metric::Cosine, {}, norm},
      {Metric::Cosine, {0, 1e-30f}, ""},
      {Metric::L2, {0, 0}, ""},
      {Metric::L2, {}, ""},
      {Metric::InnerProduct, {0, 0}, ""},
      {Metric::Cosine, {1, kInf}, finite},
      {Metric::L2, {-kInf, 1}, finite},
      {Metric::InnerProduct, {kNaN}, finite},
      // Non-finite is found before the zero norm.
      {Metric::Cosine, {0, kNaN}, finite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << metric_name(c.metric) << " " << testing::PrintToString(c.vector));
    // No dimension is passed, which is why an empty l2 vector is accepted here; the length is
    // checked by the insert and update paths.
    const auto checked = validate_hnsw_vector(c.metric, c.vector);
    if (c.message.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_TRUE(checked.error().is<Error::InvalidParameter>());
      EXPECT_EQ(checked.error().message(), c.message);
    }
  }
}

TEST(HnswGraphTest, LevelsComeFromTheKeysCrc) {
  struct Case {
    std::string key;
    std::uint64_t m;
    std::uint64_t level;
  };
  // The levels for CRC 0 agree with 32 * ln 2 / ln m rounded down: 32 for m = 2, 32 / 4 = 8 for m
  // = 16, and 22.18 / 4.61 = 4.8, so 4, for m = 100. At the other end u = 1 has logarithm 0 and
  // gives level 0 for any m.
  const Case cases[] = {
      {"", 2, 32},                  // CRC-32 0: the highest level there is
      {"\x9d\x0a\xd9\x6d"s, 2, 32},  // CRC-32 0 as well
      {"", 16, 8},
      {"", 100, 4},
      {"\xff\xff\xff\xff"s, 2, 0},  // CRC-32 0xFFFFFFFF: u = 1
      {"\xff\xff\xff\xff"s, 16, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(hnsw_level_for_key(c.key, c.m), c.level) << c.m;

  // About m^-l of all keys reach level l.
  std::size_t at_least_1 = 0, at_least_2 = 0;
  constexpr int kKeys = 20000;
  // With m = 4 about a quarter of the keys, 5,000, should reach level 1 and a sixteenth, 1,250,
  // level 2. The keys are fixed, so the counts do not vary from run to run.
  for (int i = 0; i < kKeys; ++i) {
    const std::uint64_t level = hnsw_level_for_key("key" + std::to_string(i), 4);
    at_least_1 += level >= 1;
    at_least_2 += level >= 2;
  }
  EXPECT_NEAR(double(at_least_1) / kKeys, 0.25, 0.02);
  EXPECT_NEAR(double(at_least_2) / kKeys, 0.0625, 0.01);

  // A node of level 32 has 33 lists and lifts the graph to layer 32.
  HnswGraph graph(config(1, 2, Metric::L2), scalar_kernel());
  // The empty key has level 32 at m = 2, as in the table above, and a node has one list for each
  // layer from 0 to its level.
  ASSERT_TRUE(graph.insert_with_pruning("", std::vector<float>{1}, "", true));
  EXPECT_EQ(graph.node(0)->neighbors.size(), 33u);
  EXPECT_EQ(graph.max_level(), 32u);
}

TEST(HnswGraphTest, TheFirstInsertBecomesTheEntryPoint) {
  HnswGraph graph(config(2, 16, Metric::Cosine), scalar_kernel());
  const std::string key = key_of_level(1, 16);
  const auto id = graph.insert_with_pruning(key, std::vector<float>{3, 4}, "meta", true);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 0u);
  EXPECT_EQ(graph.entry_point(), 0u);
  EXPECT_EQ(graph.max_level(), 1u);
  EXPECT_EQ(graph.node_count(), 1u);
  EXPECT_EQ(graph.deleted_count(), 0u);
  const auto node = graph.node(0);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->key, key);
  EXPECT_EQ(node->metadata, "meta");
  // sqrt(9 + 16) = 5.
  EXPECT_EQ(node->norm, 5.0f);
  // A level 1 node has a list for layer 0 and one for layer 1, both empty because there was
  // nothing to link to.
  EXPECT_EQ(node->owned().neighbors, (std::vector<std::vector<std::uint32_t>>{{}, {}}));
  EXPECT_EQ(graph.find(key), 0u);
}

TEST(HnswGraphTest, FailedInsertsAndUpdatesChangeNothing) {
  struct Case {
    bool upsert;
    std::string key;
    std::vector<float> vector;
    std::string message;
  };
  const std::string finite = "invalid parameter vector: HNSW vectors must contain only finite values";
  // Several cases break two rules at once to fix the order: {1} and {NaN, 1} arrive under the
  // existing key "a", yet the length and the value are reported and not the duplicate.
  const Case cases[] = {
      // The length first, then the values, then the key.
      {false, "a", {1}, "dimension mismatch: expected 2, got 1"},
      {false, "a", {kNaN, 1}, finite},
      {false, "a", {0, 0}, "invalid parameter vector: cosine HNSW vectors must have a non-zero norm"},
      {false, "a", {1, 1}, "invalid parameter key: duplicate key"},
      {false, "new", {kInf, 0}, finite},
      {true, "a", {1, 2, 3}, "dimension mismatch: expected 2, got 3"},
      {true, "a", {0, 0}, "invalid parameter vector: cosine HNSW vectors must have a non-zero norm"},
      {true, "new", {1, -kInf}, finite},
  };
  // Two nodes, so that there are links an update could cut. A vector must be refused before the
  // old links are removed, or the snapshot comparison fails.
  HnswGraph graph(config(2, 16, Metric::Cosine), scalar_kernel());
  ASSERT_TRUE(graph.insert_with_pruning("a", std::vector<float>{1, 0}, "", true));
  ASSERT_TRUE(graph.insert_with_pruning("b", std::vector<float>{0, 1}, "", true));
  const GraphState before = state_of(graph);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // upsert takes its update path for "a" and its insert path for "new"; both must refuse without
    // a trace.
    const auto done = c.upsert ? graph.upsert(c.key, c.vector, "m") : graph.insert_with_pruning(c.key, c.vector, "m", true);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), c.message);
    EXPECT_EQ(state_of(graph), before);
  }
}

TEST(HnswGraphTest, EqualScoresComeOutInKeyOrderWhateverTheIds) {
  HnswGraph graph(config(1, 16, Metric::L2), scalar_kernel());
  // The keys get ids 0 to 3 in this order, so key order is ids 3, 1, 0, 2 and cannot be mistaken
  // for id order in either direction.
  for (const char* key : {"b", "ab", "c", "a"}) ASSERT_TRUE(graph.insert_with_pruning(key, std::vector<float>{1}, "", true));
  auto keys = [&](const std::vector<ScoredEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.emplace_back(graph.node(e.id)->key);
    return out;
  };
  const std::vector<std::string> by_key = {"a", "ab", "b", "c"};
  // All four points sit at 1, so they tie at distance 0 for the first query and at distance 1 for
  // the second. The width of 10 exceeds the four nodes, so none is cut off.
  for (const float q : {1.0f, 2.0f}) {
    const std::vector<float> query = {q};
    for (std::uint32_t start = 0; start < 4; ++start) {
      EXPECT_EQ(keys(graph.search_layer(graph.query_for(query), start, 0, 10, nullptr)), by_key) << q << " " << start;
    }
  }
  // The selection walks them in the same order.
  const std::vector<ScoredEntry> tied = {{0, -1.0f}, {1, -1.0f}, {2, -1.0f}, {3, -1.0f}};
  // The candidates come in id order, yet the one place goes to id 3, whose key "a" sorts first.
  EXPECT_EQ(graph.select_neighbors_heuristic(tied, 1), std::vector<std::uint32_t>{3});
}

TEST(HnswGraphTest, SingleInsertsKeepEveryListWithinItsLimit) {
  // With m = 2 the limit is 2m = 4 links on layer 0 and m = 2 on the layers above.
  HnswGraph graph(config(4, 2, Metric::L2, 8), scalar_kernel());
  std::mt19937 rng(5);
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(graph.upsert("n" + std::to_string(i), random_vector(4, rng), ""));
    // Walks every node after each insert, because linking back lengthens the lists of older nodes
    // and not only those of the new one.
    for (std::uint32_t id = 0; id < graph.slot_count(); ++id) {
      const auto lists = graph.node(id)->neighbors;
      for (std::size_t layer = 0; layer < lists.size(); ++layer) {
        ASSERT_LE(lists[layer].size(), layer == 0 ? 4u : 2u) << "after insert " << i << ", node " << id;
      }
    }
  }
  EXPECT_EQ(graph.node_count(), 150u);
}

// Replacing a key's vector unlinks it from the nodes its kept holders name:
// the graph is the one a graph that walks every list makes (a fresh copy
// keeps no holders and walks), through inserts, replacements, deletions
// and batches rolled back, and every link stays among the holders. A batch
// rolled back leaves the graph as it was (the lists a replacement cut were
// once logged after the cut had shuffled them).
TEST(HnswGraphTest, ReplacingAVectorCutsTheLinksAWalkOfEveryListCuts) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> coordinate(-1, 1);
  const auto point = [&] { return std::vector<float>{coordinate(rng), coordinate(rng), coordinate(rng)}; };
  HnswGraph kept(config(3, 4, Metric::L2, 16));
  HnswGraph walked(config(3, 4, Metric::L2, 16));
  std::size_t keys = 0;
  // Needs at least one key, since it takes a remainder by keys; the opening run of inserts sees to
  // that.
  const auto some_key = [&] { return "k" + std::to_string(rng() % keys); };
  const auto insert = [&](HnswGraph& a, HnswGraph& b) {
    const std::string key = "k" + std::to_string(keys++);
    // One point is drawn for both graphs. Drawing separately would give them different vectors and
    // make the comparison meaningless.
    const std::vector<float> v = point();
    ASSERT_TRUE(a.insert_with_pruning(key, v, "", true));
    ASSERT_TRUE(b.insert_with_pruning(key, v, "", true));
  };
  const auto replace = [&](HnswGraph& a, HnswGraph& b) {
    const std::string key = some_key();
    const std::vector<float> v = point();
    ASSERT_TRUE(a.upsert(key, v, "m"));
    ASSERT_TRUE(b.upsert(key, v, "m"));
  };
  for (int step = 0; step < 500; ++step) {
    SCOPED_TRACE(step);
    // The first 40 steps only insert, so that replacements and deletions have a graph to work on;
    // after that the four operations are equally likely.
    const unsigned op = step < 40 ? 0 : rng() % 4;
    if (op == 0) {
      insert(kept, walked);
    } else if (op == 1) {
      // A fresh copy before each replacement makes this graph take the walk over every list, while
      // the other one uses its holders.
      walked = walked.clone();
      replace(kept, walked);
    } else if (op == 2) {
      const auto id = static_cast<std::uint32_t>(rng() % kept.slot_count());
      // The chosen node may be deleted already. Both graphs must then give the same answer as well
      // as end in the same state.
      EXPECT_EQ(kept.mark_deleted(id), walked.mark_deleted(id));
    } else {
      const GraphState before = state_of(kept);
      HnswUndoLog kept_log, walked_log;
      kept.begin_undo_log(kept_log);
      walked.begin_undo_log(walked_log);
      {
        // The inner block ends both scopes before the logs are moved into roll_back.
        HnswUndoScope kept_scope(kept, &kept_log), walked_scope(walked, &walked_log);
        // Inserts at i = 0 and 2, replacements at i = 1 and 3. A replacement may pick a key
        // inserted earlier in the same batch, so the rollback also has to undo an update of a node
        // that it removes.
        for (int i = 0; i < 4; ++i) {
          if (i % 2 != 0) {
            replace(kept, walked);
          } else {
            insert(kept, walked);
          }
        }
        ASSERT_EQ(state_of(kept), state_of(walked));
        ASSERT_TRUE(kept.holders_cover_every_link());
      }
      kept.roll_back(std::move(kept_log));
      walked.roll_back(std::move(walked_log));
      // Gives back the two names the batch inserted. Otherwise some_key could pick a key the graph
      // no longer holds, and upsert would insert it instead of replacing it.
      keys -= 2;
      ASSERT_EQ(state_of(kept), before);
    }
    ASSERT_EQ(state_of(kept), state_of(walked));
    ASSERT_TRUE(kept.holders_cover_every_link());
  }
}

TEST(HnswGraphTest, UpdatingADeletedKeyRevivesIt) {
  HnswGraph graph(config(2, 16, Metric::Cosine), scalar_kernel());
  for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(graph.insert_with_pruning(key, std::vector<float>{1, 1}, "", true));
  const std::uint32_t b = *graph.find("b");
  ASSERT_TRUE(graph.mark_deleted(b));
  // A second deletion reports false and must not move the counts again: they stay at 2 live and 1
  // deleted.
  EXPECT_FALSE(graph.mark_deleted(b));
  EXPECT_EQ(graph.node_count(), 2u);
  EXPECT_EQ(graph.deleted_count(), 1u);

  const auto updated = graph.upsert("b", std::vector<float>{0, 2}, "new");
  ASSERT_TRUE(updated);
  // The key keeps its slot, so ids held in other nodes' lists still mean the same key.
  EXPECT_EQ(*updated, b);
  EXPECT_EQ(graph.node_count(), 3u);
  EXPECT_EQ(graph.deleted_count(), 0u);
  EXPECT_FALSE(graph.node(b)->deleted);
  EXPECT_EQ(graph.node(b)->owned().vector, (std::vector<float>{0, 2}));
  EXPECT_EQ(graph.node(b)->metadata, "new");
  // The norm follows the new vector, sqrt(0 + 4) = 2, while the vector itself is stored as given,
  // not scaled to length 1.
  EXPECT_EQ(graph.node(b)->norm, 2.0f);
}

TEST(HnswGraphTest, UpdatingTheEntryPointUnlinksItWithoutLinkingItAgain) {
  HnswGraph graph(config(2, 4, Metric::L2), scalar_kernel());
  std::mt19937 rng(9);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(graph.upsert("n" + std::to_string(i), random_vector(2, rng), ""));
  const std::uint32_t entry = *graph.entry_point();
  // Without a link to the entry point beforehand, the check after the update would pass without
  // showing anything.
  ASSERT_TRUE(linked_to(graph, entry));
  const auto before = graph.node(entry)->owned().neighbors;

  ASSERT_TRUE(graph.upsert(graph.node(entry)->key, std::vector<float>{5, 5}, ""));
  // No other node lists the entry point any more, but it keeps its place and its own lists, so a
  // search that starts there can still go on to the rest.
  EXPECT_FALSE(linked_to(graph, entry));
  EXPECT_EQ(graph.entry_point(), entry);
  EXPECT_EQ(graph.max_level(), graph.node(entry)->level());
  EXPECT_EQ(graph.node(entry)->owned().neighbors, before);  // its own lists stay
  EXPECT_EQ(graph.node(entry)->owned().vector, (std::vector<float>{5, 5}));
}

TEST(HnswGraphTest, UpdatingAnotherNodeAppendsItsNewLinksToItsOldOnes) {
  HnswGraph graph(config(2, 4, Metric::L2), scalar_kernel());
  std::mt19937 rng(10);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(graph.upsert("n" + std::to_string(i), random_vector(2, rng), ""));
  // Takes the lowest id that is not the entry point, because an updated entry point gets no new
  // links.
  std::uint32_t x = 0;
  while (x == *graph.entry_point()) ++x;
  const auto before = graph.node(x)->neighbors[0];
  // Near the node "n39" now.
  const std::uint32_t near = *graph.find("n39");
  ASSERT_NE(near, x);
  // A shift of 1e-4 puts x almost on top of "n39", so the selection of new neighbours should
  // choose that node.
  std::vector<float> moved = graph.node(near)->owned().vector;
  moved[0] += 1e-4f;

  ASSERT_TRUE(graph.upsert(graph.node(x)->key, moved, ""));
  const auto& after = graph.node(x)->neighbors[0];
  ASSERT_GE(after.size(), before.size());
  // The old links must form the start of the new list, in the same order; the update adds behind
  // them and does not rebuild the list.
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  EXPECT_NE(std::find(after.begin(), after.end(), near), after.end());
  const auto& back = graph.node(near)->neighbors[0];
  // The link has to exist in both directions, or x could not be reached from its new neighbour.
  EXPECT_NE(std::find(back.begin(), back.end(), x), back.end());
}

TEST(HnswGraphTest, InsertingWhenEveryNodeIsDeletedLinksTheNewNodeToItselfOnly) {
  HnswGraph graph(config(2, 16, Metric::L2), scalar_kernel());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(graph.insert_with_pruning("d" + std::to_string(i), std::vector<float>{float(i), 0}, "", true));
  // Deleted nodes keep their slots, so the insert below meets a graph that has nodes but no live
  // one.
  for (std::uint32_t id = 0; id < 5; ++id) ASSERT_TRUE(graph.mark_deleted(id));

  const std::string key = key_of_level(1, 16, "new");
  const auto id = graph.insert_with_pruning(key, std::vector<float>{0, 0}, "", true);
  ASSERT_TRUE(id);
  // The new node takes over as entry point, and the top level is its own level 1.
  EXPECT_EQ(graph.entry_point(), *id);
  EXPECT_EQ(graph.max_level(), 1u);
  EXPECT_EQ(graph.node_count(), 1u);
  // Both layers list the node's own id and none of the five deleted ones.
  EXPECT_EQ(graph.node(*id)->owned().neighbors, (std::vector<std::vector<std::uint32_t>>{{*id}, {*id}}));
}

TEST(HnswGraphTest, EmptySlotsAreReusedTheLastFreedFirst) {
  std::vector<std::unique_ptr<HnswNode>> slots;
  slots.push_back(make_node("a", {0}, {{2}}));
  slots.push_back(nullptr);
  slots.push_back(make_node("b", {1}, {{0}}));
  slots.push_back(nullptr);
  HnswGraph graph = line_graph(std::move(slots), 0);
  // The free ids are collected in ascending order and taken from the back: 3, then 1. Once they
  // run out, the next insert opens slot 4 at the end.
  EXPECT_EQ(graph.free_ids(), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(graph.node(2)->norm, 1.0f);  // norms are recomputed

  EXPECT_EQ(graph.insert_with_pruning("c", std::vector<float>{2}, "", true).value(), 3u);
  EXPECT_EQ(graph.insert_with_pruning("d", std::vector<float>{3}, "", true).value(), 1u);
  EXPECT_EQ(graph.insert_with_pruning("e", std::vector<float>{4}, "", true).value(), 4u);
  EXPECT_TRUE(graph.free_ids().empty());
  EXPECT_EQ(graph.node_count(), 5u);
}

TEST(HnswGraphTest, ADeadEntryPointGivesWayToTheHighestLiveNode) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> entry_point;
  };
  // Slot 5 is the free id an insert takes, so the empty entry point 4
  // stays empty.
  for (const Case& c : {Case{"deleted", 0}, Case{"empty", 4}, Case{"outside the slots", 99}}) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<HnswNode>> slots;
    // A node's level is the number of its lists less one. This node is the highest of all but
    // deleted, so it must not be chosen as the new entry point.
    slots.push_back(make_node("top", {0}, {{}, {}, {}, {}}, true));  // level 3, deleted
    slots.push_back(make_node("one", {1}, {{2, 3}, {2}}));           // level 1
    slots.push_back(make_node("two", {2}, {{1, 3}, {1, 3}, {3}}));   // level 2
    slots.push_back(make_node("three", {3}, {{1, 2}, {2}, {2}}));    // level 2
    slots.push_back(nullptr);
    slots.push_back(nullptr);
    HnswGraph graph = line_graph(std::move(slots), c.entry_point, 3);

    // An update starts from the highest live node and leaves the entry point.
    ASSERT_TRUE(graph.upsert("one", std::vector<float>{1.5f}, ""));
    // An update leaves even an unusable entry point and the recorded level 3 alone; only the
    // insert below puts them right.
    EXPECT_EQ(graph.entry_point(), c.entry_point);
    EXPECT_EQ(graph.max_level(), 3u);

    // An insert replaces it: the lowest id among the live nodes of level 2.
    const std::string key = key_of_level(0, 2, "x");
    // The new key has level 0, so the new node cannot be the highest itself and the choice falls
    // among the nodes already there.
    EXPECT_EQ(graph.insert_with_pruning(key, std::vector<float>{2.5f}, "", true).value(), 5u);
    // Ids 2 and 3 are both live at level 2, and the lower id wins.
    EXPECT_EQ(graph.entry_point(), 2u);
    // Falls from 3 to the level of the new entry point.
    EXPECT_EQ(graph.max_level(), 2u);
  }
}

// A stored node whose vector is longer or shorter than the dimension
// scores over the shorter length and keeps its own values, through an
// update of another node, an undone update of its own and a clone.
TEST(HnswGraphTest, AStoredVectorOfAnotherLengthKeepsItsValuesAndScoresOverTheShorter) {
  // The live count of 4 is written by hand and must match the four nodes pushed below, since
  // line_graph does not do the counting here.
  HnswGraph::Parts parts{config(2, 2, Metric::L2), {}, 0, 0, 4, 0};
  parts.slots.push_back(make_node("a", {0, 0}, {{1, 2, 3}}));
  parts.slots.push_back(make_node("long", {3, 4, 100}, {{0, 2}}));
  parts.slots.push_back(make_node("short", {1}, {{0, 1}}));
  parts.slots.push_back(make_node("b", {6, 8}, {{0}}));
  HnswGraph graph = HnswGraph::assemble(std::move(parts), scalar_kernel());

  const std::vector<float> origin{0, 0};
  const HnswQuery query = graph.query_for(origin);
  // Only (3, 4) is compared with the origin, giving 5; taking in the third value, 100, would give
  // a distance above 100.
  EXPECT_EQ(graph.similarity(query, 1), -5.0f);
  EXPECT_EQ(graph.similarity(query, 2), -1.0f);
  EXPECT_EQ(graph.similarity(query, 3), -10.0f);
  // The two stored vectors share one place, where 3 and 1 differ by 2.
  EXPECT_EQ(graph.node_similarity(1, 2), -std::sqrt(2.0f * 2.0f));

  HnswUndoLog log;
  graph.begin_undo_log(log);
  graph.attach_undo_log(&log);
  ASSERT_TRUE(graph.upsert("b", std::vector<float>{1, 1}, ""));
  ASSERT_TRUE(graph.upsert("long", std::vector<float>{2, 2}, ""));
  // The update replaces the three values with two, so the rollback below has to bring back a
  // vector of another length.
  EXPECT_EQ(graph.node(1)->owned().vector, (std::vector<float>{2, 2}));
  EXPECT_EQ(graph.node(2)->owned().vector, std::vector<float>{1});
  graph.attach_undo_log(nullptr);
  graph.roll_back(std::move(log));

  const HnswGraph copy = graph.clone();
  // The rolled back graph and its clone must both still hold the odd lengths, including the 100
  // that takes no part in scoring.
  for (const HnswGraph* g : {static_cast<const HnswGraph*>(&graph), &copy}) {
    EXPECT_EQ(g->node(1)->owned().vector, (std::vector<float>{3, 4, 100}));
    EXPECT_EQ(g->node(2)->owned().vector, std::vector<float>{1});
    EXPECT_EQ(g->node(3)->owned().vector, (std::vector<float>{6, 8}));
    EXPECT_EQ(g->similarity(g->query_for(origin), 1), -5.0f);
  }
}

TEST(HnswGraphTest, UpdatingADeletedNodeOfAGraphWithoutEntryPointOnlyRevivesIt) {
  std::vector<std::unique_ptr<HnswNode>> slots;
  // The node lists itself and is deleted, and the graph has no entry point to search from.
  slots.push_back(make_node("gone", {0}, {{0}}, true));
  HnswGraph graph = line_graph(std::move(slots), std::nullopt);
  ASSERT_TRUE(graph.upsert("gone", std::vector<float>{7}, ""));
  // An update does not choose an entry point, not even when it makes the only node live again.
  EXPECT_EQ(graph.entry_point(), std::nullopt);
  EXPECT_EQ(graph.node_count(), 1u);
  EXPECT_EQ(graph.deleted_count(), 0u);
  EXPECT_TRUE(graph.node(0)->neighbors[0].empty());  // its link to itself went with the unlinking
  EXPECT_EQ(graph.node(0)->owned().vector, std::vector<float>{7});
}

TEST(HnswGraphTest, GreedyDescentMovesToTheBestNeighbourWhileItImproves) {
  // Points 0, 1, 2, 3 chained on layer 0; node 3 also lists the empty slot 4.
  std::vector<std::unique_ptr<HnswNode>> slots;
  slots.push_back(make_node("p0", {0}, {{1}}));
  slots.push_back(make_node("p1", {1}, {{0, 2}}));
  slots.push_back(make_node("p2", {2}, {{1, 3}}));
  slots.push_back(make_node("p3", {3}, {{2, 4}}));
  slots.push_back(nullptr);
  HnswGraph graph = line_graph(std::move(slots), 0);
  const std::vector<float> q = {3};
  SearchCounters counters;
  // From p0 the walk reads {1}, moves to p1 and reads {0, 2}, moves to p2 and reads {1, 3}, moves
  // to p3 and reads {2, 4}, where nothing is better. That is 1 + 1 + 2 + 2 + 2 = 8 visits: an id
  // met again counts again.
  const ScoredEntry stop = graph.greedy_search_with_stats(graph.query_for(q), 0, 0, counters);
  EXPECT_EQ(stop.id, 3u);
  EXPECT_EQ(stop.score, 0.0f);
  EXPECT_EQ(counters.nodes_visited, 8u);           // the start and seven listed ids
  EXPECT_EQ(counters.distance_computations, 7u);   // not the empty slot

  // A layer the start has no list on stops at once.
  SearchCounters above;
  // The start itself is still visited and scored, and comes back as the answer.
  EXPECT_EQ(graph.greedy_search_with_stats(graph.query_for(q), 0, 1, above).id, 0u);
  EXPECT_EQ(above.nodes_visited, 1u);
}

TEST(HnswGraphTest, SearchLayerKeepsTheBestEfAndDeletedNodes) {
  // Points 0 to 9 chained; node 9 also lists an id outside the slots.
  std::vector<std::unique_ptr<HnswNode>> slots;
  for (std::uint32_t i = 0; i < 10; ++i) {
    std::vector<std::uint32_t> list;
    if (i > 0) list.push_back(i - 1);
    if (i < 9) list.push_back(i + 1);
    if (i == 9) list.push_back(99);
    // Node 8 is deleted but remains a link of the chain: node 9 can be reached only through it.
    slots.push_back(make_node("p" + std::to_string(i), {float(i)}, {list}, i == 8));
  }
  HnswGraph graph = line_graph(std::move(slots), 0);
  const std::vector<float> q = {9};
  SearchCounters counters;
  // The walk starts at the far end with room for three, so the early points must give up their
  // places as nearer ones turn up. The result comes out best first.
  const auto found = graph.search_layer(graph.query_for(q), 0, 0, 3, &counters);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], (ScoredEntry{9, 0.0f}));
  EXPECT_EQ(found[1], (ScoredEntry{8, -1.0f}));  // deleted, still there
  EXPECT_EQ(found[2], (ScoredEntry{7, -2.0f}));
  // Each of the ten points counts once although neighbours list each other, unlike in the greedy
  // descent, which counts an id each time it is listed.
  EXPECT_EQ(counters.nodes_visited, 10u);  // id 99 is skipped, not visited
  EXPECT_EQ(counters.distance_computations, 10u);
}

TEST(HnswGraphTest, SelectionKeepsCandidatesCloserToTheBaseThanToThoseKept) {
  // Base at 0; candidates at 1, 2 and -1.
  std::vector<std::unique_ptr<HnswNode>> slots;
  slots.push_back(make_node("base", {0}, {{}}));
  slots.push_back(make_node("plus1", {1}, {{}}));
  slots.push_back(make_node("plus2", {2}, {{}}));
  slots.push_back(make_node("minus1", {-1}, {{}}));
  HnswGraph graph = line_graph(std::move(slots), 0);
  // The scores are the negated distances to the base. They are listed worst first, so the
  // selection has to do its own ordering.
  const std::vector<ScoredEntry> candidates = {{2, -2.0f}, {1, -1.0f}, {3, -1.0f}};
  struct Case {
    std::size_t limit;
    std::vector<std::uint32_t> selected;
  };
  // "minus1" comes before "plus1" by key; plus1 lies farther from minus1
  // than from the base and is kept; plus2 lies nearer plus1 than the base
  // and is dropped, and no second pass takes it back.
  for (const Case& c : {Case{0, {}}, Case{1, {3}}, Case{2, {3, 1}}, Case{3, {3, 1}}}) {
    // plus1 scores -1 against the base and -2 against minus1, so it stays; plus2 scores -2 against
    // the base but -1 against plus1, so it goes. A limit of 3 therefore still yields two.
    EXPECT_EQ(graph.select_neighbors_heuristic(candidates, c.limit), c.selected) << c.limit;
  }
}

TEST(HnswGraphTest, PruningScoresThePresentNeighboursAndKeepsTheDiverseOnes) {
  auto build = [] {
    std::vector<std::unique_ptr<HnswNode>> slots;
    slots.push_back(make_node("x", {0}, {{1, 2, 3, 4, 5}}));
    slots.push_back(make_node("n1", {1}, {{}}));
    slots.push_back(make_node("n2", {2}, {{}}));
    slots.push_back(make_node("n3", {-1}, {{}}));
    slots.push_back(nullptr);
    slots.push_back(make_node("n5", {-3}, {{}}, true));
    return line_graph(std::move(slots), 0);
  };
  struct Case {
    std::size_t limit;
    std::vector<std::uint32_t> list;
  };
  // A list within its limit stays untouched, empty slot included, as with limit 5. Over the limit,
  // n1 goes first by key and n3 stays, being 2 from n1 and 1 from x; n2 is 1 from n1 but 2 from x
  // and is dropped. n5 is nearer to n3 (2) than to x (3).
  for (const Case& c : {Case{5, {1, 2, 3, 4, 5}}, Case{2, {1, 3}}, Case{4, {1, 3}}, Case{1, {1}}}) {
    // Pruning changes the graph, so each limit needs a new one.
    HnswGraph graph = build();
    graph.prune_neighbors(0, 0, c.limit);
    EXPECT_EQ(graph.node(0)->neighbors[0], c.list) << c.limit;
  }
  // Nothing for a layer without a list or a missing node.
  HnswGraph graph = build();
  const GraphState before = state_of(graph);
  // Node 0 has no list for layer 1, slot 4 is empty and 50 lies outside the slots.
  graph.prune_neighbors(0, 1, 1);
  graph.prune_neighbors(4, 0, 1);
  graph.prune_neighbors(50, 0, 1);
  EXPECT_EQ(state_of(graph), before);
}

TEST(HnswGraphTest, LinkingSkipsExistingLinksAndNodesWithoutTheLayer) {
  std::vector<std::unique_ptr<HnswNode>> slots;
  slots.push_back(make_node("x", {0}, {{1}, {}}));
  slots.push_back(make_node("a", {1}, {{}, {0}}));
  slots.push_back(make_node("b", {2}, {{}}));  // no layer 1
  slots.push_back(nullptr);
  HnswGraph graph = line_graph(std::move(slots), 0, 1);
  // Holds a repeated id (1), a node without layer 1 (2) and an empty slot (3).
  const std::vector<std::uint32_t> selected = {1, 2, 3, 1};
  graph.connect_new_node(0, selected, 1);
  // The second 1 is skipped, but 2 and 3 are listed although neither can link back on this layer.
  EXPECT_EQ(graph.node(0)->neighbors[1], (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(graph.node(1)->neighbors[1], std::vector<std::uint32_t>{0});
  // Linking must not create a missing layer, because the number of lists is the node's level.
  EXPECT_EQ(graph.node(2)->neighbors.size(), 1u);
  // On layer 0 the link to 1 exists already and is not added again, yet node 1 still receives its
  // missing link back.
  graph.connect_new_node(0, selected, 0);
  EXPECT_EQ(graph.node(0)->neighbors[0], (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(graph.node(1)->neighbors[0], std::vector<std::uint32_t>{0});
  EXPECT_EQ(graph.node(2)->neighbors[0], std::vector<std::uint32_t>{0});
}

TEST(HnswGraphTest, ACloneIsDeepAndChoosesItsOwnKernel) {
  HnswGraph graph(config(3, 8, Metric::InnerProduct), scalar_kernel());
  std::mt19937 rng(3);
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(graph.upsert("n" + std::to_string(i), random_vector(3, rng), "m"));
  HnswGraph copy = graph.clone();
  // The original was given the scalar kernel explicitly; the clone does not inherit it but takes
  // the one chosen for this processor.
  EXPECT_EQ(&copy.kernel(), &choose_distance_kernel());
  EXPECT_EQ(state_of(copy), state_of(graph));
  EXPECT_EQ(copy.find("n7"), graph.find("n7"));

  const GraphState before = state_of(graph);
  // Changes a vector, its links, its metadata and a deletion mark in the copy, so any storage
  // shared with the original would show in the comparison.
  ASSERT_TRUE(copy.upsert("n7", std::vector<float>{1, 1, 1}, "changed"));
  ASSERT_TRUE(copy.mark_deleted(0));
  EXPECT_EQ(state_of(graph), before);
}

TEST(HnswGraphTest, CountersStopAtTheirLargestValue) {
  // Starts one below the maximum: the first visit reaches it and the second must stay there, where
  // plain unsigned addition would wrap to 0.
  SearchCounters counters{std::numeric_limits<std::uint64_t>::max() - 1, std::numeric_limits<std::uint64_t>::max()};
  counters.visit();
  counters.visit();
  counters.distance();
  EXPECT_EQ(counters.nodes_visited, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(counters.distance_computations, std::numeric_limits<std::uint64_t>::max());
}

TEST(HnswGraphTest, ScoresOrderInTotalOrderThenById) {
  // A NaN sorts by its sign, below -infinity or above +infinity, and -0.0 comes before 0.0. The
  // built-in < is false for every comparison with NaN, which would leave sorting without a
  // consistent order. The id counts only between equal scores: id 5 at -1 still precedes id 0 at
  // -0.0.
  const ScoredEntry ordered[] = {{0, -kNaN}, {0, -kInf}, {5, -1.0f}, {0, -0.0f}, {0, 0.0f}, {1, 0.0f}, {0, kInf}, {0, kNaN}};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_TRUE(ordered[i] < ordered[i + 1]) << i;
    EXPECT_FALSE(ordered[i + 1] < ordered[i]) << i;
  }
}

}  // namespace
}  // namespace quivel_core
