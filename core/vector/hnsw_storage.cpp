// The parts of HnswStorage that read and remove an index's records: the
// purges of its key prefixes and the rebuild of its graph from the stored
// records. Encoding and keys are in hnsw_records.cpp.

#include <fmt/format.h>

#include <memory>

#include "core/kv/kv.h"
#include "core/try.h"
#include "core/vector/distance_kernel.h"
#include "core/vector/hnsw_graph.h"
#include "core/vector/hnsw_records.h"

namespace quivel_core {
namespace {

// Collects every key under `prefix` before the first deletion: a scan is
// not kept across a write of its transaction.
Result<void> purge_prefix(const std::string& prefix, KVTransaction& txn) {
  QUIVEL_TRY_ASSIGN(KVScanPtr scan, txn.scan_prefix(prefix));
  std::vector<std::string> keys;
  while (true) {
    QUIVEL_TRY_ASSIGN(const std::optional<KVView> pair, scan->next_view());
    if (!pair) break;
    keys.emplace_back(pair->key);
  }
  scan.reset();
  for (std::string& key : keys) QUIVEL_TRY(txn.del(std::move(key)));
  return {};
}

}  // namespace

std::string HnswStorage::node_prefix(std::string_view storage_name) {
  std::string prefix = "hnsw:node:";
  prefix.append(storage_name);
  prefix.push_back(':');
  return prefix;
}

std::string HnswStorage::key_index_prefix(std::string_view storage_name) {
  std::string prefix = "hnsw:key:";
  prefix.append(storage_name);
  prefix.push_back(':');
  return prefix;
}

Result<void> HnswStorage::purge_nodes(std::string_view storage_name, KVTransaction& txn) {
  return purge_prefix(node_prefix(storage_name), txn);
}

Result<void> HnswStorage::purge_key_indices(std::string_view storage_name, KVTransaction& txn) {
  return purge_prefix(key_index_prefix(storage_name), txn);
}

Error HnswStorage::checksum_mismatch(std::string_view name, std::uint32_t computed, std::uint32_t stored) {
  return Error::CorruptedIndex{std::string(name),
                               fmt::format("checksum mismatch: expected {}, found {}", computed, stored)};
}

Result<HnswGraph> HnswStorage::build_graph_from_bytes(std::string_view name, const HnswMetadata& metadata,
                                                      std::span<const std::optional<std::string>> records) {
  constexpr std::uint32_t kSupportedVersion = 1;
  if (metadata.version > kSupportedVersion) {
    return fail(Error::UnsupportedIndexVersion{metadata.version, kSupportedVersion});
  }

  HnswGraph::Parts parts{metadata.config, {}, metadata.entry_point, metadata.max_level, metadata.node_count,
                         metadata.deleted_count};
  parts.slots.reserve(records.size());
  HnswChecksum checksum;
  for (const std::optional<std::string>& record : records) {
    if (!record) {
      parts.slots.push_back(nullptr);
      continue;
    }
    auto data = decode_hnsw_node(*record);
    if (!data) return fail(Error::InvalidFormat{data.error().message});
    checksum.add_node_record(*record);
    parts.slots.push_back(std::make_unique<HnswNode>(HnswNode{
        .key = std::move(data->key),
        .vector = std::move(data->vector),
        .metadata = std::move(data->metadata),
        .neighbors = std::move(data->neighbors),
        .norm = 0.0f,
        .deleted = data->deleted,
    }));
  }

  const std::uint32_t computed = checksum.finish(metadata);
  if (computed != metadata.checksum) {
    return fail(checksum_mismatch(name, computed, metadata.checksum));
  }
  // A record whose checksum matches may still carry what no index writes
  // (a hand-made or foreign record): settings that would make every level
  // infinite, or a top level a search would descend for ages and the
  // statistics would size a table by.
  if (auto valid = HnswConfig::validate(metadata.config); !valid) {
    return fail(Error::CorruptedIndex{std::string(name), valid.error().message()});
  }
  if (metadata.max_level > kHnswHighestLevel) {
    return fail(Error::CorruptedIndex{
        std::string(name),
        fmt::format("max_level {} is above the highest level {}", metadata.max_level, kHnswHighestLevel)});
  }
  return HnswGraph::assemble(std::move(parts), choose_distance_kernel());
}

}  // namespace quivel_core
