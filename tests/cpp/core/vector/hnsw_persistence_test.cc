/*
 * Checks that an HNSW index survives being saved to and loaded from a key-value store, and that
 * damaged or unusual records give the right error. Most tests save a filled index in a committed
 * transaction, change or read the stored records directly, then load through a new transaction.
 * The stored checksum combines the CRC of the metadata record, taken with its checksum field at
 * zero, with a part for the node records. Helpers split the two parts to forge a matching checksum
 * or to predict the mismatch, so they must follow the record format exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/kv/kv_test_util.h"
#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_records.h"
#include "hnsw_test_util.h"

namespace quivel_core {
namespace {

using namespace hnsw_test;
using quivel_core::testing::error_text;
using quivel_core::testing::memory_store;

struct Batch {
  std::vector<std::string> keys;
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> metadata;

  std::vector<HnswBatchItem> items() const {
    std::vector<HnswBatchItem> out;
    for (std::size_t i = 0; i < keys.size(); ++i) out.push_back({keys[i], vectors[i], metadata[i]});
    return out;
  }
};

// Gives each item its own non-empty metadata, so a round trip through the store also exercises
// that field.
Batch random_batch(std::size_t n, std::size_t dimension, std::uint32_t seed, const std::string& prefix = "n") {
  std::mt19937 rng(seed);
  Batch b;
  for (std::size_t i = 0; i < n; ++i) {
    b.keys.push_back(prefix + std::to_string(i));
    b.vectors.push_back(random_vector(dimension, rng));
    b.metadata.push_back("m" + std::to_string(i));
  }
  return b;
}

const HnswConfig kConfig{4, 4, 16, Metric::L2};

// The seed is fixed, so two calls with the same n give the same vectors, and a different prefix
// changes only the keys and what depends on them.
std::unique_ptr<HnswIndex> filled_index(const std::string& name, std::size_t n, const std::string& prefix = "n") {
  auto index = HnswIndex::create(name, kConfig);
  EXPECT_TRUE(index);
  const Batch batch = random_batch(n, kConfig.dimension, 7, prefix);
  EXPECT_TRUE((*index)->upsert_batch(batch.items()));
  // Moves the owning pointer out of the result; the EXPECT checks above do not stop the function,
  // so a failed create would still reach this dereference.
  return std::move(*index);
}

// The commit is what makes the records visible to the transactions opened later. A failed ASSERT
// leaves only this helper, not the test that called it.
void save_committed(AnyKV& kv, HnswIndex& index) {
  auto txn = kv.begin(TxnMode::ReadWrite);
  ASSERT_TRUE(index.save(txn));
  ASSERT_TRUE(txn.commit_self());
}

std::vector<std::string> stored_keys(AnyKV& kv, std::string_view prefix) {
  auto txn = kv.begin(TxnMode::ReadOnly);
  auto pairs = (*txn.scan_prefix(prefix))->collect();
  return quivel_core::testing::keys_of(*pairs);
}

// The stored metadata record, changed by `edit` and given the checksum
// the changed record would have over the same node records.
void rewrite_metadata(AnyKV& kv, std::string_view name, const std::function<void(HnswMetadata&)>& edit) {
  auto txn = kv.begin(TxnMode::ReadWrite);
  HnswMetadata meta = *decode_hnsw_metadata(**txn.get(HnswStorage::meta_key(name)));
  HnswMetadata unsummed = meta;
  unsummed.checksum = 0;
  // Subtracting the metadata CRC leaves the node part. Unsigned arithmetic wraps, so this holds
  // even if the sum overflowed: 0xF0000000 + 0x20000000 is stored as 0x10000000, and subtracting
  // 0xF0000000 gives 0x20000000 again.
  const std::uint32_t node_part = meta.checksum - crc32(encode_hnsw_metadata(unsummed));
  // The edit must come after the node part is taken, since that step needs the metadata the stored
  // checksum was made from.
  edit(meta);
  unsummed = meta;
  unsummed.checksum = 0;
  // Without a matching checksum the load would stop at the mismatch and never reach the check that
  // the edit is meant to trigger.
  meta.checksum = crc32(encode_hnsw_metadata(unsummed)) + node_part;
  ASSERT_TRUE(txn.put(HnswStorage::meta_key(name), encode_hnsw_metadata(meta)));
  ASSERT_TRUE(txn.commit_self());
}

std::string load_error(AnyKV& kv, std::string_view name) {
  auto txn = kv.begin(TxnMode::ReadOnly);
  return error_text(HnswIndex::load(name, txn));
}

TEST(HnswPersistenceTest, LoadingANameNeverSavedFails) {
  auto kv = memory_store();
  EXPECT_EQ(load_error(kv, "nope"), "index not found: nope");
}

TEST(HnswPersistenceTest, SaveThenLoadGivesTheSameGraphWithNormsRecomputed) {
  auto kv = memory_store();
  auto index = filled_index("idx", 60);
  HnswTransactionState state;
  // Deletes one node before saving, so the round trip includes a node that is marked deleted but
  // still holds its slot. The dereferenced result must be true, meaning that the key was found.
  ASSERT_TRUE(*index->delete_staged("n5", state));
  save_committed(kv, *index);

  auto txn = kv.begin(TxnMode::ReadOnly);
  auto loaded = HnswIndex::load("idx", txn);
  ASSERT_TRUE(loaded) << loaded.error();
  const HnswGraph before = index->clone_graph();
  const HnswGraph after = (*loaded)->clone_graph();
  EXPECT_EQ(state_of(after), state_of(before));
  EXPECT_EQ(after.config(), before.config());
  EXPECT_EQ(after.deleted_count(), 1u);
  // Each slot can be dereferenced because the deleted node keeps its record. The norm is worked
  // out again in double precision and compared with a tolerance, as the index holds it in rounded
  // form.
  for (std::uint32_t id = 0; id < after.slot_count(); ++id) {
    const HnswNodeView node = *after.node(id);
    double sum = 0;
    for (const float v : node.vector) sum += double{v} * v;
    EXPECT_NEAR(node.norm, std::sqrt(sum), 1e-5) << id;
  }
  EXPECT_EQ((*loaded)->stats(), index->stats());
  EXPECT_EQ((*loaded)->name(), "idx");
  EXPECT_EQ((*loaded)->storage_name(), "idx");
}

TEST(HnswPersistenceTest, DamagedNodeRecordsFailTheChecksum) {
  struct Case {
    const char* what;
    std::function<void(AnyKVTransaction&)> damage;
  };
  const std::string node3 = HnswStorage::node_key("idx", 3);
  const Case cases[] = {
      {"a flipped byte in a vector component",
       [&](AnyKVTransaction& txn) {
         std::string record = **txn.get(node3);
         // key length (8) and key, component count (8), then the floats.
         record[8 + std::string("n3").size() + 8 + 1] ^= 0x01;
         ASSERT_TRUE(txn.put(node3, record));
       }},
      {"a removed node record", [&](AnyKVTransaction& txn) { ASSERT_TRUE(txn.del(node3)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto kv = memory_store();
    save_committed(kv, *filled_index("idx", 10));
    std::uint32_t stored = 0;
    {
      auto txn = kv.begin(TxnMode::ReadWrite);
      // Read before the damage is done; neither case touches the metadata record, so this value
      // must come back in the error.
      stored = decode_hnsw_metadata(**txn.get(HnswStorage::meta_key("idx")))->checksum;
      c.damage(txn);
      ASSERT_TRUE(txn.commit_self());
    }
    const std::string message = load_error(kv, "idx");
    // In this message "expected" is the sum computed from the records as read, and "found" is the
    // one stored in the metadata.
    EXPECT_TRUE(message.starts_with("corrupted index idx: checksum mismatch: expected ")) << message;
    EXPECT_TRUE(message.ends_with(", found " + std::to_string(stored))) << message;
    // Makes sure that the two numbers really differ; the prefix and suffix checks alone would
    // accept equal ones.
    EXPECT_FALSE(message.starts_with("corrupted index idx: checksum mismatch: expected " + std::to_string(stored) + ","));
  }
}

TEST(HnswPersistenceTest, MetadataThatNoIndexOfThisVersionWrites) {
  struct Case {
    const char* what;
    std::function<void(HnswMetadata&)> edit;
    std::string message;  // empty: loads
  };
  // Each edit is stored with a matching checksum, so the outcome depends on the check of the field
  // itself. Version 0 is accepted while version 2 is refused, and 1 << 40 is the 1099511627776 of
  // the message, far above the limit of 32.
  const Case cases[] = {
      {"version 2", [](HnswMetadata& m) { m.version = 2; }, "unsupported index version: found 2, supported 1"},
      {"version 0", [](HnswMetadata& m) { m.version = 0; }, ""},
      {"an absurd top level", [](HnswMetadata& m) { m.max_level = std::uint64_t{1} << 40; },
       "corrupted index idx: max_level 1099511627776 is above the highest level 32"},
      {"m below 2", [](HnswMetadata& m) { m.config.m = 1; },
       "corrupted index idx: invalid parameter m: must be between 2 and 100 (got 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto kv = memory_store();
    save_committed(kv, *filled_index("idx", 5));
    rewrite_metadata(kv, "idx", c.edit);
    if (c.message.empty()) {
      auto txn = kv.begin(TxnMode::ReadOnly);
      auto loaded = HnswIndex::load("idx", txn);
      ASSERT_TRUE(loaded) << loaded.error();
      EXPECT_EQ((*loaded)->stats().node_count, 5u);
    } else {
      EXPECT_EQ(load_error(kv, "idx"), c.message);
    }
  }
}

TEST(HnswPersistenceTest, AMetadataRecordThatDoesNotDecode) {
  auto kv = memory_store();
  // Five bytes cannot hold a metadata record, which takes at least 65, so decoding fails before
  // there is a checksum to compare.
  quivel_core::testing::commit_put(kv, HnswStorage::meta_key("idx"), "short");
  EXPECT_TRUE(load_error(kv, "idx").starts_with("invalid format: ")) << load_error(kv, "idx");
}

TEST(HnswPersistenceTest, SavingOverALargerEarlierIndexLeavesNoOldRecord) {
  auto kv = memory_store();
  save_committed(kv, *filled_index("idx", 20, "old"));
  // The new nodes overwrite slots 0 to 4 only. The records of slots 5 to 19 and all 20 old key
  // entries have to be removed by the save, since no new record replaces them.
  save_committed(kv, *filled_index("idx", 5, "new"));

  EXPECT_EQ(stored_keys(kv, HnswStorage::node_prefix("idx")).size(), 5u);
  const auto keys = stored_keys(kv, HnswStorage::key_index_prefix("idx"));
  ASSERT_EQ(keys.size(), 5u);
  // A leftover old entry would map a key to a slot that now belongs to another node, or to none.
  for (const auto& key : keys) EXPECT_TRUE(key.starts_with("hnsw:key:idx:new")) << key;
  auto txn = kv.begin(TxnMode::ReadOnly);
  auto loaded = HnswIndex::load("idx", txn);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)->clone_graph().slot_count(), 5u);
}

TEST(HnswPersistenceTest, DropRemovesEveryRecordOfThatIndexOnly) {
  auto kv = memory_store();
  save_committed(kv, *filled_index("a", 6));
  // One name is a prefix of the other. The colon after the name keeps them apart: "hnsw:node:a:"
  // does not match "hnsw:node:ab:0".
  save_committed(kv, *filled_index("ab", 4));
  auto txn = kv.begin(TxnMode::ReadWrite);
  auto loaded = HnswIndex::load("a", txn);
  ASSERT_TRUE(loaded);
  // Dropping takes ownership of the loaded index, so it cannot be used afterwards.
  ASSERT_TRUE(HnswIndex::drop(std::move(*loaded), txn));
  // Checked in the same transaction, before the commit, so the transaction has to see its own
  // deletions.
  EXPECT_EQ(error_text(HnswIndex::load("a", txn)), "index not found: a");
  EXPECT_EQ(*txn.get("hnsw:meta:a"), std::nullopt);
  for (const char* prefix : {"hnsw:node:a:", "hnsw:key:a:"}) {
    EXPECT_EQ((*txn.scan_prefix(prefix))->collect()->size(), 0u) << prefix;
  }
  ASSERT_TRUE(txn.commit_self());
  // What remains belongs to ab: one metadata record, four node records and four key entries.
  EXPECT_EQ(stored_keys(kv, "hnsw:").size(), 1u + 4u + 4u);
  auto check = kv.begin(TxnMode::ReadOnly);
  EXPECT_TRUE(HnswIndex::load("ab", check));
}

TEST(HnswPersistenceTest, TheStoredLayoutOfAnEmptyAndAOneNodeIndex) {
  auto kv = memory_store();
  auto index = HnswIndex::create("i", HnswConfig{4, 16, 200, Metric::L2});
  ASSERT_TRUE(index);
  save_committed(kv, **index);
  auto read = [&](const std::string& key) {
    auto txn = kv.begin(TxnMode::ReadOnly);
    return txn.get(key)->value_or("<absent>");
  };
  const std::string empty_meta = read("hnsw:meta:i");
  // Without an entry point the record has 65 bytes. Once a node exists, the four-byte slot id of
  // the entry point brings it to 69.
  ASSERT_EQ(empty_meta.size(), 65u);
  // Integers are little-endian: version 1 in four bytes, dimension 4 in eight, then a four-byte
  // field holding 1. The explicit length of 16 is needed because the literal contains zero bytes
  // and would otherwise end at the first.
  EXPECT_EQ(empty_meta.substr(0, 16), std::string("\x01\0\0\0\x04\0\0\0\0\0\0\0\x01\0\0\0", 16));

  const std::vector<float> v{1, 2, 3, 4};
  const HnswBatchItem item{"k", v, ""};
  // The item only borrows the vector, so v has to stay alive until the call returns. The pointer
  // and length form a batch of one without a container.
  ASSERT_TRUE((*index)->upsert_batch({&item, 1}));
  save_committed(kv, **index);
  EXPECT_EQ(read("hnsw:meta:i").size(), 69u);
  // A key entry holds just the slot id as four bytes, here slot 0.
  EXPECT_EQ(read("hnsw:key:i:k"), std::string("\0\0\0\0", 4));
  EXPECT_NE(read("hnsw:node:i:0"), "<absent>");
}

// A stored entry point may name a slot whose record is gone; the first
// insert then reuses that very slot.
TEST(HnswPersistenceTest, AnInsertIntoTheEmptySlotOfTheEntryPointLinksToTheLiveNodes) {
  const std::vector<float> a{1, 0, 0, 0}, b{0, 1, 0, 0}, c{0.9f, 0.1f, 0, 0};
  HnswGraph source(kConfig, scalar_kernel());
  // Both keys are chosen to land on level 0, so each node has exactly one neighbour list to fill
  // in below.
  const std::string ka = key_of_level(0, kConfig.m, "a"), kb = key_of_level(0, kConfig.m, "b");
  ASSERT_TRUE(source.upsert(ka, a, ""));
  ASSERT_TRUE(source.upsert(kb, b, ""));
  // Stored in slots 0 and 2, linked to each other.
  HnswNodeData first = HnswStorage::node_to_data(*source.node(0));
  HnswNodeData second = HnswStorage::node_to_data(*source.node(1));
  // The lists are rewritten because the second node moves from slot 1 to slot 2, and its old id
  // would now point at the empty slot.
  first.neighbors = {{2}};
  second.neighbors = {{0}};
  std::vector<std::optional<std::string>> records{encode_hnsw_node(first), std::nullopt, encode_hnsw_node(second)};
  // The entry point names the empty slot 1, and max_level claims 3 although both nodes are on
  // level 0. The insert below has to cope with both values.
  HnswMetadata meta{.version = 1, .config = kConfig, .entry_point = 1, .max_level = 3, .node_count = 2,
                    .deleted_count = 0, .node_slots = 3, .checksum = 0};
  HnswChecksum sum;
  // Only records that exist are summed; the empty slot contributes nothing to the checksum.
  sum.add_node_record(*records[0]);
  sum.add_node_record(*records[2]);
  meta.checksum = sum.finish(meta);
  auto graph = HnswStorage::build_graph_from_bytes("i", meta, records);
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(graph->free_ids(), std::vector<std::uint32_t>{1});

  const std::string kc = key_of_level(0, kConfig.m, "c");
  auto id = graph->upsert(kc, c, "");
  ASSERT_TRUE(id);
  ASSERT_EQ(*id, 1u);
  const auto& list = graph->node(1)->neighbors[0];
  // Starting the search from the stored entry point would begin at the new node itself, so it
  // could link to itself and never meet the live ones.
  EXPECT_EQ(std::count(list.begin(), list.end(), 1u), 0);
  EXPECT_EQ(std::count(list.begin(), list.end(), 0u), 1);
  // The entry point has moved to a live node, and the top level has dropped from the claimed 3 to
  // the real 0.
  EXPECT_EQ(graph->entry_point(), 0u);
  EXPECT_EQ(graph->max_level(), 0u);
}

// A count or size field of the stored metadata record, damaged with the
// checksum left as it was: every one reads as the checksum mismatch it is,
// node_slots too, which the load must not take as the number of slots to
// read and hold before the checksum vouched for it.
struct DamagedField {
  const char* field;
  std::size_t offset;  // in a record with an entry point
  std::size_t width;
};
// Offsets from max_level on include the four-byte entry point id, so they hold only for a 69-byte
// record. The last field ends at 65, where the four-byte checksum begins.
constexpr DamagedField kDamagedFields[] = {
    {"dimension", 4, 8},  {"m", 16, 8},          {"ef_construction", 24, 8}, {"max_level", 37, 8},
    {"node_count", 45, 8}, {"deleted_count", 53, 8}, {"node_slots", 61, 4},
};

// The record with the field's top byte flipped, or with every byte of it set.
std::string damaged(std::string record, const DamagedField& field, bool huge) {
  // Starts at the last byte for a flip, which is the top byte in little-endian order. For
  // node_slots that is byte 64, turning 5 into 0xFF000005, or 4278190085; the huge form sets all
  // four bytes and gives 4294967295.
  for (std::size_t i = huge ? 0 : field.width - 1; i < field.width; ++i) {
    record[field.offset + i] = huge ? '\xff' : static_cast<char>(record[field.offset + i] ^ 0xff);
  }
  return record;
}

// What the load reports for `record` over the nodes summed into `stored`.
std::string mismatch_text(const std::string& record, const std::string& original) {
  HnswMetadata meta = *decode_hnsw_metadata(record);
  HnswMetadata unsummed = *decode_hnsw_metadata(original);
  const std::uint32_t stored = unsummed.checksum;
  unsummed.checksum = 0;
  // The node records are untouched, so their part can be taken from the original metadata and
  // added to the CRC of the damaged one.
  const std::uint32_t node_part = stored - crc32(encode_hnsw_metadata(unsummed));
  meta.checksum = 0;
  const std::uint32_t computed = crc32(encode_hnsw_metadata(meta)) + node_part;
  return "corrupted index idx: checksum mismatch: expected " + std::to_string(computed) + ", found " +
         std::to_string(stored);
}

TEST(HnswPersistenceTest, ADamagedCountOrSizeFieldReadsAsACorruptedIndex) {
  for (const DamagedField& field : kDamagedFields) {
    for (const bool huge : {false, true}) {
      SCOPED_TRACE(std::string(field.field) + (huge ? " set huge" : " flipped"));
      auto kv = memory_store();
      save_committed(kv, *filled_index("idx", 5));
      std::string original;
      {
        auto txn = kv.begin(TxnMode::ReadOnly);
        original = **txn.get(HnswStorage::meta_key("idx"));
      }
      // The offsets in kDamagedFields are valid only for this size, so the test stops here if the
      // layout changes.
      ASSERT_EQ(original.size(), 69u);
      const std::string record = damaged(original, field, huge);
      quivel_core::testing::commit_put(kv, HnswStorage::meta_key("idx"), record);
      // The whole text is compared, so a range error for m or max_level, or a failure from trying
      // to hold billions of slots, would not pass for the mismatch.
      EXPECT_EQ(load_error(kv, "idx"), mismatch_text(record, original));
    }
  }
}

// Records past the counted ones are still found, wherever their slots lie.
TEST(HnswPersistenceTest, RecordsBeyondTheCountedOnesStillLoad) {
  auto kv = memory_store();
  save_committed(kv, *filled_index("idx", 5));
  // Counters that claim two records fewer than the five stored.
  rewrite_metadata(kv, "idx", [](HnswMetadata& m) { m.node_count = 3; });
  auto txn = kv.begin(TxnMode::ReadOnly);
  auto loaded = HnswIndex::load("idx", txn);
  ASSERT_TRUE(loaded) << loaded.error();
  // The count comes from the nodes that were read, giving 5 and not the claimed 3.
  EXPECT_EQ((*loaded)->stats().node_count, 5u);
}

}  // namespace
}  // namespace quivel_core
