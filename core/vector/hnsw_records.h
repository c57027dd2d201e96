#pragma once

// The stored form of an HNSW index: one metadata record per index, one
// record per present graph node, the checksum that binds them, and the
// keys they live under:
//
//   "hnsw:meta:" + name                   the metadata record
//   "hnsw:node:" + name + ":" + id        a node record (id in decimal)
//   "hnsw:key:"  + name + ":" + user key  the node id, u32 little-endian
//
// Both records use the engine's binary record layout (core/binary_record.h)
// with no header or padding. Names and user keys are not escaped, which is
// why an index name must not contain ':' (HnswIndex::create refuses one):
// otherwise the records of index "a:b" would lie inside the key prefixes
// of index "a".
//
// The checksum is the CRC-32 of the metadata record encoded with checksum
// 0, plus, with 32-bit wrap-around, the CRC-32 of every node record: the
// sum does not depend on the order in which nodes are written or read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/binary_record.h"
#include "core/error.h"
#include "core/vector/hnsw_config.h"

namespace quivel_core {

struct HnswNodeView;
class HnswGraph;
class KVTransaction;

// 65 bytes without an entry point, 69 with one. The settings are stored
// dimension, metric (u32 tag), m, ef_construction.
struct HnswMetadata {
  std::uint32_t version = 1;
  HnswConfig config;
  // Absent for a graph that never had a node.
  std::optional<std::uint32_t> entry_point;
  std::uint64_t max_level = 0;
  std::uint64_t node_count = 0;     // live nodes
  std::uint64_t deleted_count = 0;  // present nodes marked deleted
  // Slots of the graph when written, empty ones included (low 32 bits).
  std::uint32_t node_slots = 0;
  std::uint32_t checksum = 0;

  friend bool operator==(const HnswMetadata&, const HnswMetadata&) = default;
};

struct HnswNodeData {
  std::string key;
  std::vector<float> vector;
  std::string metadata;
  // One list per layer, layer 0 first.
  std::vector<std::vector<std::uint32_t>> neighbors;
  bool deleted = false;
  // Layer count - 1, or 0 without layers. Written for readers of the
  // format; a node's layers are its lists.
  std::uint64_t level = 0;

  friend bool operator==(const HnswNodeData&, const HnswNodeData&) = default;
};

std::string encode_hnsw_metadata(const HnswMetadata& metadata);
// Ignores bytes after the last field; fails on a short record, a metric
// tag above 2 or an entry-point tag other than 0 or 1.
RecordResult<HnswMetadata> decode_hnsw_metadata(std::string_view bytes);

std::string encode_hnsw_node(const HnswNodeData& node);
// Ignores bytes after the last field; fails on a short record or a
// `deleted` byte other than 0 or 1.
RecordResult<HnswNodeData> decode_hnsw_node(std::string_view bytes);

// Sums the checksum of a stored index as its node records go by.
class HnswChecksum {
 public:
  void add_node_record(std::string_view record);
  // The same for a record whose CRC-32 is known (or a sum of such CRCs).
  void add_node_crc(std::uint32_t crc) { node_sum_ += crc; }
  // The checksum of an index with `metadata` (whose own checksum field is
  // ignored) and the node records added so far.
  std::uint32_t finish(const HnswMetadata& metadata) const;

 private:
  std::uint32_t node_sum_ = 0;
};

// Stateless helpers for the stored form.
struct HnswStorage {
  static std::string meta_key(std::string_view storage_name);
  static std::string node_key(std::string_view storage_name, std::uint32_t node_id);
  static std::string key_index_key(std::string_view storage_name, std::string_view user_key);
  // The value of a key-index entry: the node id as u32 little-endian.
  static std::string key_index_value(std::uint32_t node_id);
  // The record of an in-memory node: everything but its norm, which a
  // reader recomputes.
  static HnswNodeData node_to_data(const HnswNodeView& node);

  // The prefixes of all node records and all key-index entries of a name.
  static std::string node_prefix(std::string_view storage_name);
  static std::string key_index_prefix(std::string_view storage_name);
  // Delete every node record, respectively key-index entry, of the name:
  // the keys are collected by one scan first, then deleted in key order.
  // The first failure returns; the deletions made stay in `txn`.
  static Result<void> purge_nodes(std::string_view storage_name, KVTransaction& txn);
  static Result<void> purge_key_indices(std::string_view storage_name, KVTransaction& txn);

  // The CorruptedIndex error of records whose checksum sums to `computed`
  // under a metadata record that stores `stored`.
  static Error checksum_mismatch(std::string_view name, std::uint32_t computed, std::uint32_t stored);
  // The graph of a stored index from its metadata record and the records
  // of slots 0 to node_slots - 1 (absent ones are empty slots). Fails with
  // UnsupportedIndexVersion above version 1, InvalidFormat for a node that
  // does not decode, CorruptedIndex when the checksum differs, and
  // CorruptedIndex for settings or a top level no index could have written.
  // Norms are recomputed; a node's stored level is ignored.
  static Result<HnswGraph> build_graph_from_bytes(std::string_view name, const HnswMetadata& metadata,
                                                  std::span<const std::optional<std::string>> records);
};

}  // namespace quivel_core
