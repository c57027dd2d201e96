// HnswIndex's whole-index reads and writes through a caller's KV
// transaction: load, save and drop. None of them commits; a caller whose
// save or drop failed rolls its transaction back.

#include <shared_mutex>

#include "core/kv/kv.h"
#include "core/crc32.h"
#include "core/try.h"
#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_records.h"

namespace quivel_core {

Result<std::unique_ptr<HnswIndex>> HnswIndex::load(std::string_view name, KVTransaction& txn) {
  QUIVEL_TRY_ASSIGN(const std::optional<std::string> meta, txn.get(HnswStorage::meta_key(name)));
  if (!meta) return fail(Error::IndexNotFound{std::string(name)});
  auto metadata = decode_hnsw_metadata(*meta);
  if (!metadata) return fail(Error::InvalidFormat{metadata.error().message});

  // One point read per slot, present or not: an absent record is an empty
  // slot, and its missing CRC-32 is what the checksum catches.
  std::vector<std::optional<std::string>> records;
  records.reserve(metadata->node_slots);
  for (std::uint32_t id = 0; id < metadata->node_slots; ++id) {
    QUIVEL_TRY_ASSIGN(std::optional<std::string> record, txn.get(HnswStorage::node_key(name, id)));
    records.push_back(std::move(record));
  }
  QUIVEL_TRY_ASSIGN(HnswGraph graph, HnswStorage::build_graph_from_bytes(name, *metadata, records));
  auto index = from_parts(std::string(name), std::string(name), std::move(graph));
  // The checksum matched, so these are the CRCs of the graph's records.
  index->record_crcs_.reserve(records.size());
  for (const std::optional<std::string>& record : records) {
    const std::uint32_t crc = record ? crc32(*record) : 0;
    index->record_crcs_.push_back(crc);
    index->record_crc_sum_ += crc;
  }
  index->record_crcs_known_ = true;
  return index;
}

Result<void> HnswIndex::save(KVTransaction& txn) {
  std::unique_lock lock(graph_lock_);
  record_crcs_known_ = false;
  QUIVEL_TRY(HnswStorage::purge_nodes(storage_name_, txn));
  QUIVEL_TRY(HnswStorage::purge_key_indices(storage_name_, txn));

  HnswMetadata metadata{
      .version = 1,
      .config = graph_.config(),
      .entry_point = graph_.entry_point(),
      .max_level = graph_.max_level(),
      .node_count = graph_.node_count(),
      .deleted_count = graph_.deleted_count(),
      .node_slots = static_cast<std::uint32_t>(graph_.slot_count()),
      .checksum = 0,
  };
  HnswChecksum checksum;
  const std::size_t slots = graph_.slot_count();
  for (std::size_t id = 0; id < slots; ++id) {
    const auto id32 = static_cast<std::uint32_t>(id);
    const HnswNode* node = graph_.node(id32);
    if (node == nullptr) continue;
    std::string record = encode_hnsw_node(HnswStorage::node_to_data(*node));
    checksum.add_node_record(record);
    QUIVEL_TRY(txn.put(HnswStorage::node_key(storage_name_, id32), std::move(record)));
    QUIVEL_TRY(txn.put(HnswStorage::key_index_key(storage_name_, node->key), HnswStorage::key_index_value(id32)));
  }
  metadata.checksum = checksum.finish(metadata);
  return txn.put(HnswStorage::meta_key(storage_name_), encode_hnsw_metadata(metadata));
}

Result<void> HnswIndex::drop(std::unique_ptr<HnswIndex> index, KVTransaction& txn) {
  const std::string storage_name = index->storage_name_;
  index.reset();
  QUIVEL_TRY(HnswStorage::purge_nodes(storage_name, txn));
  QUIVEL_TRY(HnswStorage::purge_key_indices(storage_name, txn));
  return txn.del(HnswStorage::meta_key(storage_name));
}

}  // namespace quivel_core
