/*
 * Turns index metadata and graph nodes into flat byte records and back, builds the keys they are
 * stored under, and sums the checksum over them. A write goes from a graph node through
 * node_to_data and encode_hnsw_node to a put, while its bytes also go into the checksum; the
 * metadata record is encoded last, once finish has given its checksum. The encoders and decoders
 * must handle the same fields in the same order, because a record carries no field names.
 */
#include "core/vector/hnsw_records.h"

#include "core/crc32.h"
#include "core/try.h"
#include "core/vector/hnsw_graph.h"

namespace quivel_core {

std::string encode_hnsw_metadata(const HnswMetadata& metadata) {
  // With an entry point: 4 + 8 + 4 + 8 + 8 + 1 + 4 + 8 + 8 + 8 + 4 + 4 = 69 bytes.
  BinaryWriter out(69);
  out.u32(metadata.version);
  out.u64(metadata.config.dimension);
  out.variant(metric_tag(metadata.config.metric));
  out.u64(metadata.config.m);
  out.u64(metadata.config.ef_construction);
  out.option_tag(metadata.entry_point.has_value());
  if (metadata.entry_point) out.u32(*metadata.entry_point);
  out.u64(metadata.max_level);
  out.u64(metadata.node_count);
  out.u64(metadata.deleted_count);
  out.u32(metadata.node_slots);
  out.u32(metadata.checksum);
  return out.take();
}

RecordResult<HnswMetadata> decode_hnsw_metadata(std::string_view bytes) {
  BinaryReader in(bytes);
  HnswMetadata metadata;
  // The version is read but not judged here; build_graph_from_bytes refuses one above 1.
  QUIVEL_TRY_ASSIGN(metadata.version, in.u32());
  QUIVEL_TRY_ASSIGN(metadata.config.dimension, in.u64());
  QUIVEL_TRY_ASSIGN(const std::uint32_t metric, in.variant(3));
  // The dereference relies on in.variant(3) having refused tags above 2.
  metadata.config.metric = *metric_from_tag(static_cast<std::uint8_t>(metric));
  QUIVEL_TRY_ASSIGN(metadata.config.m, in.u64());
  QUIVEL_TRY_ASSIGN(metadata.config.ef_construction, in.u64());
  QUIVEL_TRY_ASSIGN(const bool has_entry_point, in.option_tag());
  if (has_entry_point) {
    QUIVEL_TRY_ASSIGN(metadata.entry_point, in.u32());
  }
  QUIVEL_TRY_ASSIGN(metadata.max_level, in.u64());
  QUIVEL_TRY_ASSIGN(metadata.node_count, in.u64());
  QUIVEL_TRY_ASSIGN(metadata.deleted_count, in.u64());
  QUIVEL_TRY_ASSIGN(metadata.node_slots, in.u32());
  QUIVEL_TRY_ASSIGN(metadata.checksum, in.u32());
  return metadata;
}

std::string encode_hnsw_node(const HnswNodeData& node) {
  // Must follow the writes below: 8 bytes per length, 4 per float or neighbor id. Key "ab", 3
  // floats, no metadata and one layer of 2 ids give 55 + 16 = 71.
  std::size_t size = 8 + node.key.size() + 8 + 4 * node.vector.size() + 8 + node.metadata.size() + 8 + 1 + 8;
  for (const auto& list : node.neighbors) size += 8 + 4 * list.size();
  BinaryWriter out(size);
  out.bytes(node.key);
  out.length(node.vector.size());
  for (const float v : node.vector) out.f32(v);
  out.bytes(node.metadata);
  out.length(node.neighbors.size());
  for (const auto& list : node.neighbors) {
    out.length(list.size());
    for (const std::uint32_t id : list) out.u32(id);
  }
  out.boolean(node.deleted);
  out.u64(node.level);
  return out.take();
}

RecordResult<HnswNodeData> decode_hnsw_node(std::string_view bytes) {
  BinaryReader in(bytes);
  HnswNodeData node;
  QUIVEL_TRY_ASSIGN(node.key, in.bytes());
  QUIVEL_TRY_ASSIGN(const std::uint64_t components, in.length());
  // The count comes from the record and may be damaged, so the reservation is capped and push_back
  // grows the rest; a count too large then fails at the first missing float.
  node.vector.reserve(BinaryReader::capped_reserve(components, sizeof(float)));
  for (std::uint64_t i = 0; i < components; ++i) {
    QUIVEL_TRY_ASSIGN(const float v, in.f32());
    node.vector.push_back(v);
  }
  QUIVEL_TRY_ASSIGN(node.metadata, in.bytes());
  QUIVEL_TRY_ASSIGN(const std::uint64_t layers, in.length());
  node.neighbors.reserve(BinaryReader::capped_reserve(layers, sizeof(std::vector<std::uint32_t>)));
  for (std::uint64_t layer = 0; layer < layers; ++layer) {
    QUIVEL_TRY_ASSIGN(const std::uint64_t count, in.length());
    std::vector<std::uint32_t> list;
    list.reserve(BinaryReader::capped_reserve(count, sizeof(std::uint32_t)));
    for (std::uint64_t i = 0; i < count; ++i) {
      QUIVEL_TRY_ASSIGN(const std::uint32_t id, in.u32());
      list.push_back(id);
    }
    node.neighbors.push_back(std::move(list));
  }
  QUIVEL_TRY_ASSIGN(node.deleted, in.boolean());
  QUIVEL_TRY_ASSIGN(node.level, in.u64());
  return node;
}

// Being a plain sum, it lets write_touched_locked replace one record's share as sum - old + now
// without reading the other records.
void HnswChecksum::add_node_record(std::string_view record) { node_sum_ += crc32(record); }

std::uint32_t HnswChecksum::finish(const HnswMetadata& metadata) const {
  // Zeroing a copy gives a loaded record, which holds its stored checksum, the same result as the
  // writer got with 0.
  HnswMetadata unsummed = metadata;
  unsummed.checksum = 0;
  return crc32(encode_hnsw_metadata(unsummed)) + node_sum_;
}

std::string HnswStorage::meta_key(std::string_view storage_name) {
  std::string key = "hnsw:meta:";
  key.append(storage_name);
  return key;
}

// Must start with what node_prefix returns, or purges and scans miss the record. Ids are not
// padded, so as text 10 sorts before 2.
std::string HnswStorage::node_key(std::string_view storage_name, std::uint32_t node_id) {
  std::string key = "hnsw:node:";
  key.append(storage_name);
  key.push_back(':');
  key.append(std::to_string(node_id));
  return key;
}

// A user key may contain ':', since commit_staged takes everything after the prefix as the key.
std::string HnswStorage::key_index_key(std::string_view storage_name, std::string_view user_key) {
  std::string key = "hnsw:key:";
  key.append(storage_name);
  key.push_back(':');
  key.append(user_key);
  return key;
}

std::string HnswStorage::key_index_value(std::uint32_t node_id) {
  BinaryWriter out(4);
  out.u32(node_id);
  return out.take();
}

// Copies the node's data out of the view. Three neighbor lists give level 2; the empty case is
// separate because size() - 1 would wrap around.
HnswNodeData HnswStorage::node_to_data(const HnswNodeView& node) {
  return HnswNodeData{
      .key = std::string(node.key),
      .vector = std::vector<float>(node.vector.begin(), node.vector.end()),
      .metadata = std::string(node.metadata),
      .neighbors = std::vector<std::vector<std::uint32_t>>(node.neighbors.begin(), node.neighbors.end()),
      .deleted = node.deleted,
      .level = node.neighbors.empty() ? 0 : node.neighbors.size() - 1,
  };
}

}  // namespace quivel_core
