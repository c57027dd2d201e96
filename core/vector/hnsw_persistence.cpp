// HnswIndex's whole-index reads and writes through a caller's KV
// transaction: load, save and drop. None of them commits; a caller whose
// save or drop failed rolls its transaction back.

#include <algorithm>
#include <charconv>
#include <limits>
#include <shared_mutex>
#include <utility>

#include "core/kv/kv.h"
#include "core/crc32.h"
#include "core/try.h"
#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_records.h"

namespace quivel_core {
namespace {

// Slots reserved up front at most; more grow the list as they are read.
constexpr std::uint64_t kReservedSlots = 1 << 16;

// The id of a node record's key under `prefix`, when it is one HnswStorage
// writes: decimal, no sign, no leading zero.
std::optional<std::uint32_t> node_id_of(std::string_view key, std::string_view prefix) {
  if (!key.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = key.substr(prefix.size());
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  return id;
}

// The records of slots 0 to node_slots - 1, absent ones empty. A written
// index holds node_count + deleted_count records; once that many are found,
// the slots left are not read one by one but looked for in one scan of the
// name's node records, and the checksum is checked before the list grows
// to node_slots. One damaged byte in node_slots (or in the counters, which
// then only end the point reads early) thus costs the records there are,
// not billions of reads and slots, and fails as the checksum mismatch it is.
Result<std::vector<std::optional<std::string>>> read_node_records(std::string_view name,
                                                                  const HnswMetadata& metadata,
                                                                  KVTransaction& txn) {
  const std::uint64_t counted = metadata.node_count + metadata.deleted_count;
  const std::uint64_t claimed = counted < metadata.node_count ? std::numeric_limits<std::uint64_t>::max() : counted;
  std::vector<std::optional<std::string>> records;
  records.reserve(std::min<std::uint64_t>({metadata.node_slots, claimed, kReservedSlots}));
  std::uint64_t present = 0;
  std::uint32_t id = 0;
  for (; id < metadata.node_slots && present < claimed; ++id) {
    QUIVEL_TRY_ASSIGN(std::optional<std::string> record, txn.get(HnswStorage::node_key(name, id)));
    if (record) ++present;
    records.push_back(std::move(record));
  }
  if (id == metadata.node_slots) return records;

  const std::string prefix = HnswStorage::node_prefix(name);
  std::vector<std::pair<std::uint32_t, std::string>> rest;
  {
    QUIVEL_TRY_ASSIGN(KVScanPtr scan, txn.scan_prefix(prefix));
    while (true) {
      QUIVEL_TRY_ASSIGN(const std::optional<KVView> pair, scan->next_view());
      if (!pair) break;
      const std::optional<std::uint32_t> slot = node_id_of(pair->key, prefix);
      if (slot && *slot >= id && *slot < metadata.node_slots) rest.emplace_back(*slot, std::string(pair->value));
    }
  }
  HnswChecksum checksum;
  for (const std::optional<std::string>& record : records) {
    if (record) checksum.add_node_record(*record);
  }
  for (const auto& [slot, record] : rest) checksum.add_node_record(record);
  const std::uint32_t computed = checksum.finish(metadata);
  if (computed != metadata.checksum) return fail(HnswStorage::checksum_mismatch(name, computed, metadata.checksum));
  records.resize(metadata.node_slots);
  for (auto& [slot, record] : rest) records[slot] = std::move(record);
  return records;
}

}  // namespace

Result<std::unique_ptr<HnswIndex>> HnswIndex::load(std::string_view name, KVTransaction& txn) {
  QUIVEL_TRY_ASSIGN(const std::optional<std::string> meta, txn.get(HnswStorage::meta_key(name)));
  if (!meta) return fail(Error::IndexNotFound{std::string(name)});
  auto metadata = decode_hnsw_metadata(*meta);
  if (!metadata) return fail(Error::InvalidFormat{metadata.error().message});

  // One point read per slot, present or not: an absent record is an empty
  // slot, and its missing CRC-32 is what the checksum catches. Nothing is
  // sized by node_slots before the checksum vouched for it: one damaged
  // byte there would ask for billions of slots.
  QUIVEL_TRY_ASSIGN(std::vector<std::optional<std::string>> records, read_node_records(name, *metadata, txn));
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
    const auto node = graph_.node(id32);
    if (!node) continue;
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
