// HnswIndex's transactional write path: changes staged on one
// transaction's own instance, their write-out into its KV transaction at
// commit, and the rollback through the undo log begun at the first change.
// Instances are never shared between transactions, so the locks here only
// order calls made on one transaction's instance.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "core/crc32.h"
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
  HnswUndoScope undo(graph_, &undo_log_locked(state));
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
  HnswUndoScope undo(graph_, &undo_log_locked(state));
  if (!graph_.mark_deleted(*id)) return false;
  state.updated_ids.insert(*id);
  refresh_stats_locked(&state);
  return true;
}

Result<std::uint32_t> HnswIndex::write_touched_locked(
    KVTransaction& txn, const HnswTransactionState& state,
    std::vector<std::pair<std::uint32_t, std::uint32_t>>& crcs) const {
  std::vector<std::uint32_t> touched;
  touched.reserve(state.undo->before.size());
  for (const auto& [id, before] : state.undo->before) touched.push_back(id);
  std::sort(touched.begin(), touched.end());
  std::uint32_t sum = record_crc_sum_;
  for (const std::uint32_t id : touched) {
    const std::uint32_t old = id < record_crcs_.size() ? record_crcs_[id] : 0;
    std::uint32_t now = 0;
    if (const auto node = graph_.node(id)) {
      std::string record = encode_hnsw_node(HnswStorage::node_to_data(*node));
      now = crc32(record);
      QUIVEL_TRY(txn.put(HnswStorage::node_key(storage_name_, id), std::move(record)));
    } else {
      QUIVEL_TRY(txn.del(HnswStorage::node_key(storage_name_, id)));
    }
    sum = sum - old + now;
    crcs.emplace_back(id, now);
  }
  // Keys never leave the graph while changes are staged, and a deletion
  // keeps its key: only the inserted keys are new to the key index.
  for (const std::uint32_t id : state.inserted_ids) {
    if (const auto node = graph_.node(id)) {
      QUIVEL_TRY(txn.put(HnswStorage::key_index_key(storage_name_, node->key), HnswStorage::key_index_value(id)));
    }
  }
  return sum;
}

Result<void> HnswIndex::commit_staged(KVTransaction& txn, HnswTransactionState& state) {
  std::shared_lock lock(graph_lock_);
  const HnswCommitPlan plan = state.prepare_for_commit();
  const auto slots = static_cast<std::uint32_t>(graph_.slot_count());
  // The undo log holds every node the cycle changed, a replacement's
  // unlinked holders included: those records are all that differ.
  const bool incremental = record_crcs_known_ && state.undo.has_value() && record_crcs_.size() <= slots;

  HnswChecksum checksum;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> crcs;  // slot, CRC of its new record
  if (incremental) {
    QUIVEL_TRY_ASSIGN(const std::uint32_t sum, write_touched_locked(txn, state, crcs));
    checksum.add_node_crc(sum);
  } else {
    // Without the records' CRCs every record is encoded once, for the
    // checksum and, when it is written, for its put.
    const bool write_all = plan.replaced_existing || !plan.inserted.empty();
    crcs.reserve(slots);
    auto put_node = [&](std::uint32_t id, const HnswNodeView& node, std::string record) -> Result<void> {
      QUIVEL_TRY(txn.put(HnswStorage::node_key(storage_name_, id), std::move(record)));
      return txn.put(HnswStorage::key_index_key(storage_name_, node.key), HnswStorage::key_index_value(id));
    };
    for (std::uint32_t id = 0; id < slots; ++id) {
      const auto node = graph_.node(id);
      if (!node) {
        crcs.emplace_back(id, 0);
        continue;
      }
      std::string record = encode_hnsw_node(HnswStorage::node_to_data(*node));
      const std::uint32_t crc = crc32(record);
      checksum.add_node_crc(crc);
      crcs.emplace_back(id, crc);
      if (write_all) QUIVEL_TRY(put_node(id, *node, std::move(record)));
    }
    if (!write_all) {
      for (const std::uint32_t id : plan.updated_not_inserted) {
        if (const auto node = graph_.node(id)) {
          QUIVEL_TRY(put_node(id, *node, encode_hnsw_node(HnswStorage::node_to_data(*node))));
        }
      }
    }
    for (std::uint32_t id = 0; id < slots; ++id) {
      if (!graph_.node(id)) QUIVEL_TRY(txn.del(HnswStorage::node_key(storage_name_, id)));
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

  // Nothing fails from here on: the kept CRCs describe the records just
  // written.
  if (!incremental) {
    record_crcs_.assign(slots, 0);
    record_crc_sum_ = 0;
  }
  record_crcs_.resize(slots, 0);
  for (const auto& [id, crc] : crcs) {
    record_crc_sum_ = record_crc_sum_ - record_crcs_[id] + crc;
    record_crcs_[id] = crc;
  }
  record_crcs_known_ = true;
  refresh_stats_locked(&state);
  state.clear();
  return {};
}

void HnswIndex::rollback(HnswTransactionState& state) {
  std::optional<HnswUndoLog> undo = std::move(state.undo);
  if (undo) {
    std::unique_lock lock(graph_lock_);
    graph_.roll_back(std::move(*undo));
    // The graph is the one the cycle began from again.
    if (cycle_totals_) {
      totals_ = *cycle_totals_;
      totals_current_ = true;
      publish_stats_locked();
    } else {
      refresh_stats_locked();
    }
  }
  state.clear();
}

}  // namespace quivel_core
