// What the store keeps between its operations: the published view, the
// registry of read sequences, its statistics, and the drop that converges
// a store with a container. The operations themselves live one concept a
// file, as lsm_kv.h lists them.

#include "core/lsm/lsm_kv.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "core/internal_fault.h"
#include "core/lsm/container.h"
#include "core/lsm/lsm_kv_internal.h"

namespace quivel_core {

Error unreadable_sstable(const std::filesystem::path& path, const Error& e) {
  if (const auto* io = e.get_if<Error::Io>()) {
    return Error::Io{IoError{io->error.code, fmt::format("SSTable {}: {}", path.string(), io->error.text)}};
  }
  return Error::InvalidFormat{fmt::format("SSTable {} cannot be read: {}", path.string(), e.message())};
}

TableFileLife::~TableFileLife() {
  if (!retired_.load(std::memory_order_acquire)) return;
  // Unsynced: a crash that keeps the file leaves one the record does not
  // list, which the next open removes.
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

// ---- snapshots ----

std::uint64_t SnapshotRegistry::register_at(const std::atomic<std::uint64_t>& visible) {
  std::lock_guard lock(mu_);
  const std::uint64_t seq = visible.load(std::memory_order_acquire);
  ++counts_[seq];
  return seq;
}

void SnapshotRegistry::release(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(seq);
  if (it == counts_.end()) internal_fault("lsm snapshot released twice");
  if (--it->second == 0) counts_.erase(it);
}

std::uint64_t SnapshotRegistry::oldest(std::uint64_t fallback) const {
  std::lock_guard lock(mu_);
  return counts_.empty() ? fallback : counts_.begin()->first;
}

// ---- the store ----

LsmKV::~LsmKV() {
  // Before the drop's own converge, which a merge's install would race.
  merges_.stop();
  try {
    std::lock_guard lock(commit_mu_);
    if (uncut_log_end_) cut_log_tail(*uncut_log_end_);
  } catch (...) {
    // Dropping never fails; a batch left uncut comes back on the next open.
  }
  if (!container_path_) return;
  try {
    std::lock_guard lock(commit_mu_);
    if (!converge_locked()) return;
    if (config_.remove_workdir_on_close && container_current_) (void)remove_working_files(data_dir_);
  } catch (...) {
    // Dropping never fails; the next open recovers from the working directory.
  }
}

std::shared_ptr<const LsmView> LsmKV::view() const {
  std::lock_guard lock(view_mu_);
  return view_;
}

void LsmKV::publish(std::shared_ptr<const LsmView> view) {
  std::lock_guard lock(view_mu_);
  view_ = std::move(view);
}

LsmRuntimeStats LsmKV::runtime_stats() const {
  LsmRuntimeStats s;
  for (const auto& level : *view()->levels) s.sstables_per_level.push_back(level.size());
  const LsmMetrics& m = *metrics_;
  s.wal_write_bytes = m.wal_write_bytes;
  s.wal_sync_ms = m.wal_sync_ms;
  s.memtable_size_bytes = m.memtable_size_bytes;
  s.memtable_flushes = m.memtable_flushes;
  s.sstable_read_bytes = m.sstable_read_bytes;
  s.compaction_bytes_written = m.compaction_bytes_written;
  s.compaction_count = m.compaction_count;
  s.converges = m.converges;
  s.container_bytes_written = m.container_bytes_written;
  s.converge_ms_total = m.converge_ms_total;
  s.rehydrate_bytes = m.rehydrate_bytes;
  const std::uint64_t hits = pool_->hits(), misses = pool_->misses();
  s.buffer_pool_hit_rate = hits + misses == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(hits + misses);
  s.buffer_pool_size_bytes = pool_->used_bytes();
  return s;
}

void LsmKV::set_cache_capacity_bytes(std::size_t bytes) { pool_->set_capacity(bytes); }

}  // namespace quivel_core
