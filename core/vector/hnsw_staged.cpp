// HnswIndex's transactional write path: changes staged on one
// transaction's own instance, their write-out into its KV transaction at
// commit, and the rollback to the graph saved before the first change.
// Instances are never shared between transactions, so the locks here only
// order calls made on one transaction's instance.

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "core/kv/kv.h"
#include "core/try.h"
#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_records.h"

namespace quivel_core {

Result<void> HnswIndex::wait_for_compaction(std::string_view operation) const {
  constexpr auto kPatience = std::chrono::seconds(30);
  std::unique_lock lock(compaction_gate_.mutex);
  if (!compaction_gate_.running) return {};
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  compaction_gate_.changed.wait_until(lock, deadline, [this] { return !compaction_gate_.running; });
  if (compaction_gate_.running) return fail(Error::IndexBusy{std::string(operation)});
  return {};
}

Result<void> HnswIndex::upsert_staged(std::string_view key, std::span<const float> vector,
                                      std::string_view metadata, HnswTransactionState& state) {
  QUIVEL_TRY(wait_for_compaction("upsert"));
  std::unique_lock lock(graph_lock_);
  QUIVEL_TRY(graph_.check_vector(vector));
  if (!state.snapshot) state.snapshot.emplace(graph_.clone());
  // Keys of deleted nodes stay in the map, so replacing one counts as
  // replacing a known key.
  const bool is_new = !graph_.find(key).has_value();
  QUIVEL_TRY_ASSIGN(const std::uint32_t id, graph_.upsert(key, vector, metadata));
  state.record_upsert(id, is_new);
  return {};
}

Result<void> HnswIndex::upsert_staged_batch(std::span<const HnswBatchItem> items, HnswTransactionState& state) {
  QUIVEL_TRY(wait_for_compaction("upsert"));
  std::unique_lock lock(graph_lock_);
  return apply_batch_locked(items, &state);
}

Result<bool> HnswIndex::delete_staged(std::string_view key, HnswTransactionState& state) {
  QUIVEL_TRY(wait_for_compaction("delete"));
  std::unique_lock lock(graph_lock_);
  const std::optional<std::uint32_t> id = graph_.find(key);
  if (!id) return false;
  if (!state.snapshot) state.snapshot.emplace(graph_.clone());
  if (!graph_.mark_deleted(*id)) return false;
  state.updated_ids.insert(*id);
  refresh_stats_locked();
  return true;
}

Result<void> HnswIndex::commit_staged(KVTransaction& txn, HnswTransactionState& state) {
  std::shared_lock lock(graph_lock_);
  const HnswCommitPlan plan = state.prepare_for_commit();
  const auto slots = static_cast<std::uint32_t>(graph_.slot_count());

  // A replacement relinks neighbours anywhere in the graph, and an insert
  // adds links to existing nodes: either makes every node record suspect.
  // Every record is encoded once, for the checksum and, when it is
  // written, for its put.
  const bool write_all = plan.replaced_existing || !plan.inserted.empty();
  auto put_node = [&](std::uint32_t id, const HnswNode& node, std::string record) -> Result<void> {
    QUIVEL_TRY(txn.put(HnswStorage::node_key(storage_name_, id), std::move(record)));
    return txn.put(HnswStorage::key_index_key(storage_name_, node.key), HnswStorage::key_index_value(id));
  };
  HnswChecksum checksum;
  for (std::uint32_t id = 0; id < slots; ++id) {
    const HnswNode* node = graph_.node(id);
    if (node == nullptr) continue;
    std::string record = encode_hnsw_node(HnswStorage::node_to_data(*node));
    checksum.add_node_record(record);
    if (write_all) QUIVEL_TRY(put_node(id, *node, std::move(record)));
  }
  if (!write_all) {
    for (const std::uint32_t id : plan.updated_not_inserted) {
      if (const HnswNode* node = graph_.node(id)) {
        QUIVEL_TRY(put_node(id, *node, encode_hnsw_node(HnswStorage::node_to_data(*node))));
      }
    }
  }
  for (std::uint32_t id = 0; id < slots; ++id) {
    if (graph_.node(id) == nullptr) QUIVEL_TRY(txn.del(HnswStorage::node_key(storage_name_, id)));
  }

  // Key-index entries of keys the graph no longer knows go; every known
  // key's entry is written again.
  const auto& key_map = graph_.key_map();
  const std::string prefix = HnswStorage::key_index_prefix(storage_name_);
  std::vector<std::string> stale;
  {
    QUIVEL_TRY_ASSIGN(KVScanPtr scan, txn.scan_prefix(prefix));
    while (true) {
      QUIVEL_TRY_ASSIGN(const std::optional<KVView> pair, scan->next_view());
      if (!pair) break;
      const std::string_view user_key = pair->key.substr(prefix.size());
      if (!key_map.contains(absl::string_view(user_key.data(), user_key.size()))) stale.emplace_back(pair->key);
    }
  }
  for (std::string& key : stale) QUIVEL_TRY(txn.del(std::move(key)));
  for (const auto& [key, id] : key_map) {
    QUIVEL_TRY(txn.put(HnswStorage::key_index_key(storage_name_, key), HnswStorage::key_index_value(id)));
  }

  HnswMetadata metadata{
      .version = 1,
      .config = graph_.config(),
      .entry_point = graph_.entry_point(),
      .max_level = graph_.max_level(),
      .node_count = graph_.node_count(),
      .deleted_count = graph_.deleted_count(),
      .node_slots = slots,
      .checksum = 0,
  };
  metadata.checksum = checksum.finish(metadata);
  QUIVEL_TRY(txn.put(HnswStorage::meta_key(storage_name_), encode_hnsw_metadata(metadata)));

  refresh_stats_locked();
  state.clear();
  return {};
}

void HnswIndex::rollback(HnswTransactionState& state) {
  std::optional<HnswGraph> snapshot = std::move(state.snapshot);
  if (snapshot) {
    std::unique_lock lock(graph_lock_);
    graph_ = std::move(*snapshot);
    refresh_stats_locked();
  }
  state.clear();
}

}  // namespace quivel_core
