// The in-memory store's frame: scan bounds, the snapshot pins that keep
// old versions readable and the publishing of a commit to new
// transactions, construction, and the byte limit and counts. Reads,
// commits, version upkeep, the store's files and its plain transactions
// each have a file of their own (memory_*.cpp).

#include "core/kv/memory.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "core/internal_fault.h"

namespace quivel_core {

// ---- bounds ----

ScanBounds ScanBounds::for_prefix(std::string_view prefix) {
  return ScanBounds{std::string(prefix), std::string(prefix), std::nullopt};
}
ScanBounds ScanBounds::for_range(std::string_view start, std::string_view end) {
  return ScanBounds{std::string(start), std::nullopt, std::string(end)};
}
ScanBounds ScanBounds::from(std::string_view start) { return ScanBounds{std::string(start), std::nullopt, std::nullopt}; }

// ---- snapshots ----

SnapshotPin::~SnapshotPin() { store_->unpin(version_); }

SnapshotPinPtr MemoryKV::pin_snapshot() const {
  std::uint64_t v;
  {
    // Read and register under one lock, so a commit computing the oldest
    // snapshot never misses one that is about to start.
    std::lock_guard lock(snapshots_mutex_);
    v = visible_version_.load(std::memory_order_acquire);
    ++pinned_[v];
  }
  return std::make_shared<const SnapshotPin>(shared_from_this(), v);
}

void MemoryKV::unpin(std::uint64_t version) const {
  std::lock_guard lock(snapshots_mutex_);
  auto it = pinned_.find(version);
  if (it == pinned_.end()) internal_fault("snapshot unpinned twice");
  if (--it->second == 0) pinned_.erase(it);
}

std::uint64_t MemoryKV::publish(std::uint64_t version, std::optional<PinnedVersions>& pins) {
  std::lock_guard lock(snapshots_mutex_);
  return publish_locked(version, pins);
}

std::uint64_t MemoryKV::publish_locked(std::uint64_t version, std::optional<PinnedVersions>& pins) {
  visible_version_.store(version, std::memory_order_release);
  // Listed under the lock that registers snapshots: one registered later
  // reads at `version`, whose values are the newest and always kept.
  try {
    pins.emplace();
    for (const auto& [pinned, count] : pinned_) pins->push_back(pinned);
  } catch (const std::bad_alloc&) {
    pins.reset();
  }
  return std::min(version, pinned_.begin()->first);
}

// ---- store ----

MemoryKV::MemoryKV(MemoryKVParams params)
    : limit_(params.memory_limit), log_(std::move(params.log)), sstable_path_(std::move(params.sstable_path)) {
  // A pin past every version that no snapshot lets go of: an empty absl
  // B-tree frees its root node, and every transaction of an otherwise idle
  // store would allocate it again.
  pinned_.emplace(std::numeric_limits<std::uint64_t>::max(), 1);
}

std::shared_ptr<MemoryKV> MemoryKV::new_with_params(MemoryKVParams params) {
  return std::shared_ptr<MemoryKV>(new MemoryKV(std::move(params)));
}

MemoryTransaction MemoryKV::begin(TxnMode mode) { return MemoryTransaction(shared_from_this(), mode); }

// ---- limit and counts ----

void MemoryKV::account_size_change(std::int64_t delta) {
  std::lock_guard lock(limits_mutex_);
  if (delta >= 0) {
    std::size_t add = static_cast<std::size_t>(delta);
    used_ = used_ > std::numeric_limits<std::size_t>::max() - add ? std::numeric_limits<std::size_t>::max()
                                                                  : used_ + add;
  } else {
    std::size_t sub = static_cast<std::size_t>(-delta);
    used_ = used_ < sub ? 0 : used_ - sub;
  }
}

Result<void> MemoryKV::check_memory_limit(std::size_t additional) const {
  std::lock_guard lock(limits_mutex_);
  if (!limit_) return {};
  std::size_t requested = used_ > std::numeric_limits<std::size_t>::max() - additional
                              ? std::numeric_limits<std::size_t>::max()
                              : used_ + additional;
  if (requested > *limit_) return fail(Error::MemoryLimitExceeded{*limit_, requested});
  return {};
}

void MemoryKV::set_memory_limit(std::optional<std::size_t> limit) {
  std::lock_guard lock(limits_mutex_);
  limit_ = limit;
}

std::optional<std::size_t> MemoryKV::memory_limit() const {
  std::lock_guard lock(limits_mutex_);
  return limit_;
}

std::size_t MemoryKV::used_bytes() const {
  std::lock_guard lock(limits_mutex_);
  return used_;
}

MemoryRuntimeStats MemoryKV::runtime_stats() const {
  const std::uint64_t used = used_bytes();
  return MemoryRuntimeStats{used, used, 0};
}

std::size_t MemoryKV::value_arena_bytes() const {
  std::shared_lock lock(data_mutex_);
  std::size_t held = arena_.held_bytes();
  for (const auto& [at, packed] : packed_) held += packed->packed_size();
  return held;
}

std::size_t MemoryKV::retained_versions() const {
  std::shared_lock lock(data_mutex_);
  std::size_t n = 0;
  for (const auto& [key, chain] : data_) n += chain.size() - 1;
  return n;
}

}  // namespace quivel_core
