/*
 * Drives the staged life of an index: upserts and deletions change the graph in memory at once and
 * are noted in an HnswTransactionState, which then goes either to rollback or to commit_staged.
 * Rollback restores the earlier graph from the undo log in that state. commit_staged writes
 * records into a store transaction, which reaches the store only when the transaction itself
 * commits. The tests compare whole graphs, statistics and stored records before and after these
 * steps, and both endings must leave the state ready for another cycle.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/kv/kv_test_util.h"
#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_records.h"
#include "hnsw_test_util.h"

namespace quivel_core {
namespace {

using namespace hnsw_test;
using quivel_core::testing::error_text;
using quivel_core::testing::memory_store;

// Dimension 4 and m = 2, so a node may keep 4 neighbours on layer 0 and 2 on layer 1. Limits this
// low are exceeded by small batches, which brings pruning into play.
const HnswConfig kConfig{4, 2, 8, Metric::L2};

// Keys and vectors run in parallel: entry i of one belongs to entry i of the other, and add()
// keeps them the same length. Nothing stops a repeated key or a vector of the wrong length, which
// the failing cases below rely on.
struct Batch {
  std::vector<std::string> keys;
  std::vector<std::vector<float>> vectors;

  void add(std::string key, std::vector<float> vector) {
    keys.push_back(std::move(key));
    vectors.push_back(std::move(vector));
  }
  std::vector<HnswBatchItem> items() const {
    std::vector<HnswBatchItem> out;
    for (std::size_t i = 0; i < keys.size(); ++i) out.push_back({keys[i], vectors[i], ""});
    return out;
  }
};

// Keys are the prefix followed by 0 to n - 1, so a prefix already in the index turns the batch
// into replacements: "k" with n = 6 hits k0 to k5. The same seed and n give the same vectors on
// each call, whatever the prefix.
Batch random_batch(std::size_t n, std::uint32_t seed, const std::string& prefix) {
  std::mt19937 rng(seed);
  Batch b;
  for (std::size_t i = 0; i < n; ++i) b.add(prefix + std::to_string(i), random_vector(kConfig.dimension, rng));
  return b;
}

// Holds keys k0 to k(n-1) in slots 0 to n - 1, so the next new key gets id n. With n = 0 the index
// stays empty.
std::unique_ptr<HnswIndex> index_with(std::size_t n) {
  auto index = HnswIndex::create("idx", kConfig);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // one.
  EXPECT_TRUE(index);
  if (n > 0) {
    EXPECT_TRUE((*index)->upsert_batch(random_batch(n, 3, "k").items()));
  }
  return std::move(*index);
}

// A hash set has no fixed order, so the ids are sorted before they are compared with a list.
std::vector<std::uint32_t> sorted(const FlatHashSet<std::uint32_t>& ids) {
  std::vector<std::uint32_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Passes over empty slots and nodes that do not reach the layer. It gives 0 when no node has the
// layer, and a limit check on that passes without testing anything.
std::size_t longest_list(const HnswGraph& graph, std::size_t layer) {
  std::size_t longest = 0;
  for (std::uint32_t id = 0; id < graph.slot_count(); ++id) {
    const auto node = graph.node(id);
    if (node && layer < node->neighbors.size()) longest = std::max(longest, node->neighbors[layer].size());
  }
  return longest;
}

TEST(HnswStagedTest, AnEmptyBatchBeginsTheUndoLogAndPrunesOnce) {
  // Node 0 links to five nodes on layer 0, more than 2 m = 4 allow.
  HnswGraph::Parts parts{kConfig, {}, 0, 0, 6, 0};
  parts.slots.push_back(make_node(key_of_level(0, 2, "a"), {1, 0, 0, 0}, {{1, 2, 3, 4, 5}}));
  for (int i = 1; i <= 5; ++i) {
    parts.slots.push_back(make_node(key_of_level(0, 2, "b" + std::to_string(i)), {1, float(i), 0, 0}, {{0}}));
  }
  auto index = HnswIndex::from_parts("idx", "idx", HnswGraph::assemble(std::move(parts), scalar_kernel()));
  HnswTransactionState state;
  ASSERT_TRUE(index->upsert_staged_batch({}, state));
  EXPECT_TRUE(state.undo.has_value());
  EXPECT_TRUE(state.inserted_ids.empty());
  EXPECT_TRUE(state.updated_ids.empty());
  // Although no item came in, the batch cut the list from five entries to at most four.
  EXPECT_LE(index->clone_graph().node(0)->neighbors[0].size(), 2 * kConfig.m);
  // The pruned node must be in the undo log with its old list of five, or the rollback below could
  // not bring that list back.
  ASSERT_TRUE(state.undo->before.contains(0));
  EXPECT_EQ(state.undo->before.at(0)->neighbors[0].size(), 5u);
  index->rollback(state);
  EXPECT_EQ(index->clone_graph().node(0)->neighbors[0].size(), 5u);
}

TEST(HnswStagedTest, ABatchThatFailsItsChecksChangesNothing) {
  struct Case {
    const char* what;
    Batch batch;
    std::string message;
  };
  // The duplicate batch starts with two valid items. An index that checked each item only on its
  // turn would already have added a and b when it met the second a, so the whole batch has to be
  // checked before the first change.
  Batch duplicate, short_vector, non_finite;
  duplicate.add("a", {1, 0, 0, 0});
  duplicate.add("b", {0, 1, 0, 0});
  duplicate.add("a", {0, 0, 1, 0});
  short_vector.add("a", {1, 0, 0});
  non_finite.add("a", {1, 0, 0, std::numeric_limits<float>::infinity()});
  const Case cases[] = {
      {"keys a, b, a", duplicate, "invalid parameter key: duplicate key in batch"},
      {"a short vector", short_vector, "dimension mismatch: expected 4, got 3"},
      {"an infinite component", non_finite, "invalid parameter vector: HNSW vectors must contain only finite values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto index = index_with(10);
    const GraphState before = state_of(index->clone_graph());
    HnswTransactionState state;
    EXPECT_EQ(error_text(index->upsert_staged_batch(c.batch.items(), state)), c.message);
    // An empty state means that no undo log was begun, so the checks run before the log too.
    EXPECT_TRUE(state.empty());
    EXPECT_TRUE(state.inserted_ids.empty());
    EXPECT_EQ(state_of(index->clone_graph()), before);
  }
}

TEST(HnswStagedTest, ABatchRecordsNewAndKnownKeys) {
  auto index = index_with(10);
  // The id is looked up before anything is staged, because a replacement must keep it.
  const std::uint32_t known = *index->clone_graph().find("k3");

  HnswTransactionState all_new;
  ASSERT_TRUE(index->upsert_staged_batch(random_batch(3, 9, "x").items(), all_new));
  // Slots 0 to 9 are taken by k0 to k9, so the three new keys follow at 10 to 12 and the next
  // batch goes on at 13.
  EXPECT_EQ(sorted(all_new.inserted_ids), (std::vector<std::uint32_t>{10, 11, 12}));
  EXPECT_FALSE(all_new.replaced_existing);

  Batch mixed = random_batch(2, 11, "y");
  mixed.add("k3", {0.5f, 0.5f, 0.5f, 0.5f});
  HnswTransactionState state;
  ASSERT_TRUE(index->upsert_staged_batch(mixed.items(), state));
  // Although the batch has three items, only y0 and y1 are new. The id of k3 goes to updated_ids,
  // and no second slot is used for it.
  EXPECT_EQ(sorted(state.inserted_ids), (std::vector<std::uint32_t>{13, 14}));
  EXPECT_EQ(sorted(state.updated_ids), (std::vector<std::uint32_t>{known}));
  EXPECT_TRUE(state.replaced_existing);
  // k3 was added third, so its vector is mixed.vectors[2].
  EXPECT_EQ(index->clone_graph().node(known)->owned().vector, mixed.vectors[2]);
  // Statistics wait for the commit.
  EXPECT_EQ(index->stats().node_count, 10u);
}

TEST(HnswStagedTest, ALargeAllNewBatchEndsWithinTheListLimits) {
  auto index = index_with(0);
  HnswTransactionState state;
  ASSERT_TRUE(index->upsert_staged_batch(random_batch(300, 5, "n").items(), state));
  const HnswGraph graph = index->clone_graph();
  EXPECT_EQ(graph.node_count(), 300u);
  EXPECT_EQ(state.inserted_ids.size(), 300u);
  // Inserting links nodes in both directions, so lists of older nodes grow as well. What counts is
  // that none is over its limit once the batch has returned.
  EXPECT_LE(longest_list(graph, 0), 2 * kConfig.m);
  EXPECT_LE(longest_list(graph, 1), kConfig.m);
}

TEST(HnswStagedTest, SingleUpsertsAndDeletes) {
  auto index = index_with(5);
  HnswTransactionState state;
  // The vector's length is checked before the undo log begins, so the state stays empty after the
  // error.
  EXPECT_EQ(error_text(index->upsert_staged("z", std::vector<float>{1, 2, 3}, "", state)),
            "dimension mismatch: expected 4, got 3");
  EXPECT_TRUE(state.empty());

  // An unknown key's delete begins no undo log.
  EXPECT_FALSE(*index->delete_staged("nope", state));
  EXPECT_TRUE(state.empty());

  EXPECT_TRUE(*index->delete_staged("k1", state));
  EXPECT_FALSE(state.empty());
  // The second deletion finds the node already deleted and reports false, just as for an unknown
  // key.
  EXPECT_FALSE(*index->delete_staged("k1", state));
  // A deleted key can still be found: its node keeps the slot and is only marked. The upsert below
  // relies on this to revive it under the same id.
  const std::uint32_t k1 = *index->clone_graph().find("k1");
  EXPECT_EQ(sorted(state.updated_ids), (std::vector<std::uint32_t>{k1}));
  // A deletion puts the id in updated_ids but does not count as a replacement.
  EXPECT_FALSE(state.replaced_existing);
  // A deletion recomputes the statistics at once.
  EXPECT_EQ(index->stats().node_count, 4u);
  EXPECT_EQ(index->stats().deleted_count, 1u);

  // Upserting the deleted key replaces a known key and revives it.
  ASSERT_TRUE(index->upsert_staged("k1", std::vector<float>{1, 1, 1, 1}, "again", state));
  EXPECT_TRUE(state.replaced_existing);
  ASSERT_TRUE(index->upsert_staged("new", std::vector<float>{2, 1, 1, 1}, "", state));
  // k1 took its old slot again, so "new" gets the first free id, 5, and is the only inserted one.
  EXPECT_EQ(sorted(state.inserted_ids), (std::vector<std::uint32_t>{5}));
  EXPECT_TRUE(index->clone_graph().is_live(k1));
}

TEST(HnswStagedTest, RollbackPutsTheEarlierGraphBack) {
  auto index = index_with(8);
  const GraphState before = state_of(index->clone_graph());
  const HnswStats stats = index->stats();

  HnswTransactionState state;
  // With no undo log there is nothing to restore, and the call must leave the index as it was.
  index->rollback(state);  // nothing staged
  EXPECT_EQ(index->stats(), stats);

  // One state gathers an insert, a deletion and a batch, and a single rollback has to undo all
  // three.
  ASSERT_TRUE(index->upsert_staged("x", std::vector<float>{1, 2, 3, 4}, "", state));
  ASSERT_TRUE(*index->delete_staged("k2", state));
  ASSERT_TRUE(index->upsert_staged_batch(random_batch(4, 1, "y").items(), state));
  index->rollback(state);
  EXPECT_EQ(state_of(index->clone_graph()), before);
  // The deletion had already changed the statistics, so rollback must restore them along with the
  // graph.
  EXPECT_EQ(index->stats(), stats);
  // Rollback also clears the state, so the same object can be used for the next round.
  EXPECT_TRUE(state.empty());
  EXPECT_TRUE(state.updated_ids.empty());
  EXPECT_TRUE(state.inserted_ids.empty());
  EXPECT_FALSE(state.replaced_existing);
}

TEST(HnswStagedTest, RollbackEmptiesAReusedSlotAndForgetsTheNewKeys) {
  // The count is 2 and not 3, since the null slot holds no node.
  HnswGraph::Parts parts{kConfig, {}, 0, 0, 2, 0};
  parts.slots.push_back(make_node("a", {1, 0, 0, 0}, {{2}}));
  parts.slots.push_back(nullptr);
  parts.slots.push_back(make_node("c", {0, 1, 0, 0}, {{0}}));
  auto index = HnswIndex::from_parts("idx", "idx", HnswGraph::assemble(std::move(parts), scalar_kernel()));
  const GraphState before = state_of(index->clone_graph());
  // As a copy of the graph counts its memory: no spare capacity.
  const HnswStats stats = HnswIndex::from_parts("idx", "idx", index->clone_graph())->stats();

  HnswTransactionState state;
  ASSERT_TRUE(index->upsert_staged("b", std::vector<float>{1, 1, 0, 0}, "", state));
  ASSERT_TRUE(index->upsert_staged_batch(random_batch(3, 5, "n").items(), state));
  ASSERT_TRUE(index->upsert_staged("a", std::vector<float>{0, 0, 1, 0}, "moved", state));
  // The free slot 1 is filled before a new one is added at the end.
  EXPECT_EQ(index->clone_graph().find("b"), std::optional<std::uint32_t>(1));
  // Three kinds of change are undone here: slot 1 becomes empty again, the slots added for the
  // batch go away, and "a" gets back its old vector and metadata.
  index->rollback(state);

  const HnswGraph graph = index->clone_graph();
  EXPECT_EQ(state_of(graph), before);
  EXPECT_EQ(index->stats(), stats);
  // Only a and c may be left in the key map. An entry kept for b would point at an empty slot.
  EXPECT_EQ(graph.key_map().size(), 2u);
  EXPECT_FALSE(graph.find("b").has_value());
  EXPECT_FALSE(graph.find("n0").has_value());
  EXPECT_EQ(graph.find("a"), std::optional<std::uint32_t>(0));
}

TEST(HnswStagedTest, CommitWritesWhatALoadReadsBack) {
  struct Case {
    const char* what;
    std::function<void(HnswIndex&, HnswTransactionState&)> stage;
  };
  // Each case leaves a different mix in the state, from new ids to none at all, because
  // commit_staged decides by it which node records to write.
  const Case cases[] = {
      {"inserts", [](HnswIndex& i, HnswTransactionState& s) {
         ASSERT_TRUE(i.upsert_staged_batch(random_batch(20, 4, "n").items(), s));
       }},
      {"a replacement", [](HnswIndex& i, HnswTransactionState& s) {
         ASSERT_TRUE(i.upsert_staged("k4", std::vector<float>{3, 3, 3, 3}, "meta", s));
       }},
      {"a deletion only", [](HnswIndex& i, HnswTransactionState& s) { ASSERT_TRUE(*i.delete_staged("k4", s)); }},
      {"nothing", [](HnswIndex&, HnswTransactionState&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto kv = memory_store();
    {
      // The block ends this transaction before the next one begins, so the load below sees the
      // saved records.
      auto txn = kv.begin(TxnMode::ReadWrite);
      ASSERT_TRUE(index_with(12)->save(txn));
      ASSERT_TRUE(txn.commit_self());
    }
    auto txn = kv.begin(TxnMode::ReadWrite);
    auto index = std::move(*HnswIndex::load("idx", txn));
    HnswTransactionState state;
    c.stage(*index, state);
    // The records go into txn only. They reach the store with commit_self below, so the reading
    // transaction has to begin after that.
    ASSERT_TRUE(index->commit_staged(txn, state));
    EXPECT_TRUE(state.empty());
    ASSERT_TRUE(txn.commit_self());

    auto read = kv.begin(TxnMode::ReadOnly);
    auto loaded = HnswIndex::load("idx", read);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(state_of((*loaded)->clone_graph()), state_of(index->clone_graph()));
    EXPECT_EQ((*loaded)->stats(), index->stats());
    // One key-index entry for each key the graph knows: a missing one or a stray one changes the
    // count.
    const auto entries = (*(*read.scan_prefix("hnsw:key:idx:"))->collect());
    EXPECT_EQ(entries.size(), index->clone_graph().key_map().size());
  }
}

// The prefix covers the metadata, node and key-index records alike, so comparing two results
// compares everything stored for an index, including the checksum in the metadata.
std::vector<std::pair<std::string, std::string>> stored_records(AnyKV& kv) {
  auto read = kv.begin(TxnMode::ReadOnly);
  const auto pairs = (*read.scan_prefix("hnsw:"))->collect();
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& pair : *pairs) out.emplace_back(pair.key, pair.value);
  return out;
}

// One loaded instance goes through many cycles, as a database's cached
// graph does. Whatever each commit wrote, the store must then hold exactly
// the records a save of the same graph into an empty store writes.
TEST(HnswStagedTest, EveryCommitLeavesTheRecordsASaveOfTheGraphLeaves) {
  // With roll_back_first set, a batch is staged and undone before stage runs on the same state, so
  // leftovers of the undone work would end up in the commit.
  struct Cycle {
    const char* what;
    std::function<void(HnswIndex&, HnswTransactionState&)> stage;
    bool roll_back_first = false;
  };
  // The order matters, since each cycle builds on the ones before: a2 comes from the first batch,
  // and k3 is deleted in the third cycle and given a vector again in the seventh.
  const Cycle cycles[] = {
      {"a batch of inserts",
       [](HnswIndex& i, HnswTransactionState& s) { ASSERT_TRUE(i.upsert_staged_batch(random_batch(6, 9, "a").items(), s)); }},
      {"one insert", [](HnswIndex& i, HnswTransactionState& s) {
         ASSERT_TRUE(i.upsert_staged("b", std::vector<float>{0.5f, 0.25f, 1, 2}, "m", s));
       }},
      {"a deletion", [](HnswIndex& i, HnswTransactionState& s) { ASSERT_TRUE(*i.delete_staged("k3", s)); }},
      {"an insert after a rolled-back one", [](HnswIndex& i, HnswTransactionState& s) {
         ASSERT_TRUE(i.upsert_staged_batch(random_batch(3, 11, "c").items(), s));
       }, true},
      {"a replacement", [](HnswIndex& i, HnswTransactionState& s) {
         ASSERT_TRUE(i.upsert_staged("k5", std::vector<float>{3, 3, 3, 3}, "again", s));
       }},
      {"inserts and a deletion", [](HnswIndex& i, HnswTransactionState& s) {
         ASSERT_TRUE(i.upsert_staged_batch(random_batch(4, 13, "d").items(), s));
         ASSERT_TRUE(*i.delete_staged("a2", s));
       }},
      {"a deleted key given a vector again", [](HnswIndex& i, HnswTransactionState& s) {
         ASSERT_TRUE(i.upsert_staged("k3", std::vector<float>{1, 0, 1, 0}, "", s));
       }},
      {"replacements of many keys and an insert", [](HnswIndex& i, HnswTransactionState& s) {
         std::mt19937 rng(21);
         // These are all twelve keys the index was saved with. They share one generator, so each
         // gets its own vector.
         for (int k = 0; k < 12; ++k) {
           ASSERT_TRUE(i.upsert_staged("k" + std::to_string(k), random_vector(kConfig.dimension, rng), "", s));
         }
         ASSERT_TRUE(i.upsert_staged("e", random_vector(kConfig.dimension, rng), "", s));
       }},
      {"a replacement after a rolled-back one", [](HnswIndex& i, HnswTransactionState& s) {
         ASSERT_TRUE(i.upsert_staged("k7", std::vector<float>{-1, 2, -3, 4}, "", s));
       }, true},
      {"a replacement batch", [](HnswIndex& i, HnswTransactionState& s) {
         // The prefix "k" makes this batch replace k0 to k5 and add nothing new.
         ASSERT_TRUE(i.upsert_staged_batch(random_batch(6, 23, "k").items(), s));
       }},
      {"nothing", [](HnswIndex&, HnswTransactionState&) {}},
  };
  auto kv = memory_store();
  {
    auto txn = kv.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(index_with(12)->save(txn));
    ASSERT_TRUE(txn.commit_self());
  }
  // Declared outside the loop so that the same instance lives through all cycles. Loading it anew
  // for each would hide anything a commit fails to carry over in memory.
  std::unique_ptr<HnswIndex> index;
  {
    auto txn = kv.begin(TxnMode::ReadOnly);
    index = std::move(*HnswIndex::load("idx", txn));
  }
  for (const Cycle& c : cycles) {
    SCOPED_TRACE(c.what);
    auto txn = kv.begin(TxnMode::ReadWrite);
    HnswTransactionState state;
    if (c.roll_back_first) {
      // These five keys must leave no trace: neither records in the store nor slots that shift the
      // ids of later inserts.
      ASSERT_TRUE(index->upsert_staged_batch(random_batch(5, 17, "gone").items(), state));
      index->rollback(state);
    }
    c.stage(*index, state);
    ASSERT_TRUE(index->commit_staged(txn, state));
    ASSERT_TRUE(txn.commit_self());

    auto fresh = memory_store();
    {
      auto save = fresh.begin(TxnMode::ReadWrite);
      // A copy is saved, so the long-lived index does not learn of this save and its own record of
      // what the store holds stays as it was.
      ASSERT_TRUE(HnswIndex::from_parts("idx", "idx", index->clone_graph())->save(save));
      ASSERT_TRUE(save.commit_self());
    }
    // A record left over, missing or out of date makes the two lists differ, even where a load
    // would not notice it.
    EXPECT_EQ(stored_records(kv), stored_records(fresh));
    auto read = kv.begin(TxnMode::ReadOnly);
    auto loaded = HnswIndex::load("idx", read);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(state_of((*loaded)->clone_graph()), state_of(index->clone_graph()));
    EXPECT_EQ((*loaded)->stats(), index->stats());
  }
}

// The statistics after each step are recomputed from the nodes the cycle
// touched; they must be those of the whole graph (memory aside, which
// counts spare capacity a copy lacks).
TEST(HnswStagedTest, StatisticsFollowEachDeletionCommitAndRollback) {
  auto index = index_with(20);
  const auto expect_whole_graph = [&](const char* step) {
    SCOPED_TRACE(step);
    // compute_stats goes over the whole graph and serves as the reference for the statistics the
    // index keeps.
    HnswStats want = HnswIndex::compute_stats(index->clone_graph());
    HnswStats got = index->stats();
    want.memory_bytes = got.memory_bytes = 0;
    EXPECT_EQ(got, want);
  };
  auto kv = memory_store();
  auto txn = kv.begin(TxnMode::ReadWrite);
  HnswTransactionState state;
  // Upserts alone leave the statistics behind the graph, so the comparison is made only after a
  // deletion, a commit or a rollback.
  ASSERT_TRUE(index->upsert_staged_batch(random_batch(8, 21, "a").items(), state));
  ASSERT_TRUE(*index->delete_staged("k4", state));
  expect_whole_graph("a deletion after inserts");
  // k4 was deleted just above and comes back to life, so the deletion that follows has to count it
  // as live again.
  ASSERT_TRUE(index->upsert_staged("k4", std::vector<float>{2, 2, 2, 2}, "", state));
  ASSERT_TRUE(*index->delete_staged("a3", state));
  expect_whole_graph("a deletion after a revival");
  ASSERT_TRUE(index->commit_staged(txn, state));
  expect_whole_graph("the commit");

  // The commit left the state empty, so the second cycle starts with the same object.
  ASSERT_TRUE(index->upsert_staged_batch(random_batch(30, 23, "b").items(), state));
  ASSERT_TRUE(*index->delete_staged("b7", state));
  ASSERT_TRUE(index->commit_staged(txn, state));
  expect_whole_graph("a second cycle");

  // 20 + 8 nodes less a3, then 30 more less b7, make 56 live ones. The rollback must come back to
  // this number after five inserts and the deletion of k1.
  const HnswStats committed = index->stats();
  ASSERT_TRUE(index->upsert_staged_batch(random_batch(5, 25, "c").items(), state));
  ASSERT_TRUE(*index->delete_staged("k1", state));
  index->rollback(state);
  expect_whole_graph("the rollback");
  EXPECT_EQ(index->stats().node_count, committed.node_count);
}

TEST(HnswStagedTest, CommitWithNothingStagedRewritesKeysAndMetadata) {
  // Slot 1 is empty; the transaction still holds a record for it and a
  // key-index entry of a key the graph does not know.
  HnswGraph::Parts parts{kConfig, {}, 0, 0, 2, 0};
  parts.slots.push_back(make_node("a", {1, 0, 0, 0}, {{2}}));
  parts.slots.push_back(nullptr);
  parts.slots.push_back(make_node("c", {0, 1, 0, 0}, {{0}}));
  auto index = HnswIndex::from_parts("idx", "idx", HnswGraph::assemble(std::move(parts), scalar_kernel()));
  auto kv = memory_store();
  auto txn = kv.begin(TxnMode::ReadWrite);
  // The value need not be a valid record, because the commit is expected to remove it without
  // reading it as one.
  ASSERT_TRUE(txn.put(HnswStorage::node_key("idx", 1), "stale"));
  ASSERT_TRUE(txn.put(HnswStorage::key_index_key("idx", "ghost"), HnswStorage::key_index_value(1)));
  HnswTransactionState state;
  // The state is empty, so the clean-up of the key index and of empty slots cannot depend on
  // anything being staged.
  ASSERT_TRUE(index->commit_staged(txn, state));

  // The first star takes the value out of the result, which leaves an optional: nullopt means that
  // the key is absent, not that the read failed.
  EXPECT_EQ(*txn.get(HnswStorage::node_key("idx", 1)), std::nullopt);
  EXPECT_EQ(*txn.get(HnswStorage::key_index_key("idx", "ghost")), std::nullopt);
  EXPECT_EQ(*txn.get(HnswStorage::key_index_key("idx", "c")), HnswStorage::key_index_value(2));
  // Nothing inserted or replaced: the node records were not written, so the
  // metadata's checksum counts records the store does not hold yet.
  EXPECT_EQ(*txn.get(HnswStorage::node_key("idx", 0)), std::nullopt);
  const auto meta = decode_hnsw_metadata(**txn.get(HnswStorage::meta_key("idx")));
  ASSERT_TRUE(meta);
  // Slots count the empty one too, so ids up to 2 stay valid, while node_count holds only a and c.
  EXPECT_EQ(meta->node_slots, 3u);
  EXPECT_EQ(meta->node_count, 2u);
}

TEST(HnswStagedTest, TwoTransactionsChangingOneIndexCannotBothCommit) {
  auto kv = memory_store();
  {
    auto txn = kv.begin(TxnMode::ReadWrite);
    ASSERT_TRUE(index_with(4)->save(txn));
    ASSERT_TRUE(txn.commit_self());
  }
  auto first = kv.begin(TxnMode::ReadWrite);
  // Both transactions begin before either commits, so both load the same four nodes and neither
  // sees the other's change.
  auto second = kv.begin(TxnMode::ReadWrite);
  auto mine = std::move(*HnswIndex::load("idx", first));
  auto theirs = std::move(*HnswIndex::load("idx", second));
  HnswTransactionState s1, s2;
  ASSERT_TRUE(mine->upsert_staged("p", std::vector<float>{1, 1, 0, 0}, "", s1));
  ASSERT_TRUE(theirs->upsert_staged("q", std::vector<float>{0, 1, 1, 0}, "", s2));
  ASSERT_TRUE(mine->commit_staged(first, s1));
  // Writing into the second transaction still succeeds. The clash shows only when it tries to
  // commit after the first.
  ASSERT_TRUE(theirs->commit_staged(second, s2));
  ASSERT_TRUE(first.commit_self());
  EXPECT_EQ(error_text(second.commit_self()), "transaction conflict");

  auto read = kv.begin(TxnMode::ReadOnly);
  const HnswGraph graph = (*HnswIndex::load("idx", read))->clone_graph();
  // The store keeps the first change whole. Had both gone in, p and q would each have claimed slot
  // 4.
  EXPECT_TRUE(graph.find("p").has_value());
  EXPECT_FALSE(graph.find("q").has_value());
}

}  // namespace
}  // namespace quivel_core
