// The commit of the in-memory store: the checks that fail a transaction
// on a conflicting commit since its start (keys read and written,
// stretches scanned, range guards), the sequencers, the memory limit,
// the log, and the apply and publish of the writes as one new version.

#include "core/kv/memory.h"

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "core/kv/lower_bound_from.h"
#include "core/kv/range_guard.h"
#include "core/try.h"

namespace quivel_core {

namespace {

struct WriteSetBytes {
  // About what the write set holds on the heap: its strings and its entries.
  std::size_t held = 0;
  // The key and value bytes of its puts, as if none replaced a value: no
  // less than what the writes add to the store's count.
  std::size_t added_bound = 0;
  // The values long enough to pack, as far as memory allowed.
  std::vector<MemoryKV::LongValue> long_values;
};

WriteSetBytes measure_writes(const WriteSet& writes) {
  WriteSetBytes bytes;
  // A packed value's entry holds an empty value in its place.
  for (const auto& [key, packed] : writes.packed_values()) bytes.added_bound += packed->size();
  for (const auto& [key, value] : writes) {
    bytes.held += held_bytes(key, value);
    if (!value) continue;
    bytes.added_bound += key.size() + value->size();
    if (value->size() >= PackedValue::kPackFrom) {
      try {
        bytes.long_values.push_back({key.str(), writes.kept_unpacked(key)});
      } catch (const std::bad_alloc&) {
      }
    }
  }
  return bytes;
}

}  // namespace

Result<void> MemoryKV::commit(std::uint64_t txn_id, std::uint64_t start_version, const ReadSet& reads,
                              const ReadRanges& ranges, SnapshotPinPtr snapshot, WriteSet writes,
                              CommitSequencers sequencers, std::uint64_t hnsw_writes) {
  std::lock_guard commit_lock(commit_mutex_);
  // Every check fails only on a version above the start one, and every
  // version in the data was handed out by a commit, under this lock: when
  // no commit took one since the transaction began, none can fail, and a
  // statement that read a million keys need not look at one of them.
  if (commit_version_.load(std::memory_order_relaxed) > start_version) {
    QUIVEL_TRY(check_read_and_written_keys(start_version, reads, writes));
    QUIVEL_TRY(check_read_stretches(start_version, ranges));
    QUIVEL_TRY(check_range_guards(start_version, sequencers));
  }
  snapshot.reset();
  // The log takes every value's bytes; without one, a value put packed
  // is stored as it is.
  const auto committed = [&](std::string_view key) -> Result<std::optional<std::string>> {
    const auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return visible_value(it->second, std::numeric_limits<std::uint64_t>::max());
  };
  QUIVEL_TRY(run_sequencers(sequencers.others(), writes, committed, /*keeps_packed=*/!log_));
  if (writes.empty()) return {};

  // What the writes add can only be less than their own bytes: when those
  // pass the limit, so does the exact change, which the writes then count
  // as they are applied, with no walk of the data before. Only a bound
  // that does not pass needs the exact change first; it alone decides, as
  // it would have without the bound.
  const WriteSetBytes measured = measure_writes(writes);
  if (measured.added_bound > 0 && !check_memory_limit(measured.added_bound)) {
    const std::int64_t delta = size_change(writes);
    if (delta > 0) QUIVEL_TRY(check_memory_limit(static_cast<std::size_t>(delta)));
  }
  // The version is taken before the log write, so a failed write leaves a
  // gap in the versions, which nothing depends on.
  const std::uint64_t version = commit_version_.fetch_add(1) + 1;
  const std::uint64_t log_mark = log_ ? log_->length() : 0;
  QUIVEL_TRY(write_wal(txn_id, writes));
  std::size_t released = measured.held;
  {
    std::unique_lock lock(data_mutex_);
    ++generation_;
    // With no snapshot open, none reads a version this commit replaces, and
    // none opens before the commit is published while the lock that
    // registers them is held: a key's lone version is then overwritten in
    // place, with no second one to allocate and prune. Beginning a
    // transaction waits for the apply meanwhile, as its first read would.
    std::unique_lock snapshots(snapshots_mutex_);
    // The store's own pin past every version is always there.
    const bool unread = pinned_.size() == 1;
    if (!unread) snapshots.unlock();
    std::vector<Version> replaced;
    const std::size_t met = apply_writes(writes, version, lock, log_mark, unread ? &replaced : nullptr);
    hnsw_commits_.record(version, start_version, txn_id, hnsw_writes);
    std::optional<PinnedVersions> pins;
    const std::uint64_t floor = unread ? publish_locked(version, pins) : publish(version, pins);
    if (unread) snapshots.unlock();
    for (const Version& v : replaced) drop_value(v);
    prune_written(writes, version, floor, pins ? &*pins : nullptr, met);
    const std::size_t held = arena_.held_bytes();
    compact_values();
    released += held > arena_.held_bytes() ? held - arena_.held_bytes() : 0;
  }
  // Packed once the write set is freed, the compressed copies take room it
  // left rather than new pages.
  writes = WriteSet();
  pack_values(measured.long_values, version);
  return_freed_memory(released);
  return {};
}

// A key read conflicts when a value newer than our start is committed
// under it; a key deleted meanwhile holds no committed value and passes.
bool MemoryKV::changed_since(Data::const_iterator it, std::string_view key, std::uint64_t start_version) const {
  if (it == data_.end() || it->first != key) return false;
  const Version& newest = it->second.back();
  return newest.has_value() && newest.version > start_version;
}

// A key written conflicts with any commit under it since our start, a
// deletion included: else an UPDATE of a row deleted meanwhile would write
// it back and the deletion, reported done, would be lost. Our pin keeps the
// deletion's version in the chain until we commit.
bool MemoryKV::written_since(Data::const_iterator it, std::string_view key, std::uint64_t start_version) const {
  return it != data_.end() && it->first == key && it->second.back().version > start_version;
}

Result<void> MemoryKV::check_read_and_written_keys(std::uint64_t start_version, const ReadSet& reads,
                                                   const WriteSet& writes) const {
  for (const auto& key : reads) {
    if (changed_since(data_.find(key), key, start_version)) return fail(Error::TxnConflict{});
  }
  // The writes are in key order, and so is the data: the pass walks both
  // together, stepping where the keys are close and searching where not.
  Data::const_iterator at = data_.begin();
  for (const auto& [key, value] : writes) {
    at = lower_bound_from(data_, at, key, true);
    if (written_since(at, key, start_version)) return fail(Error::TxnConflict{});
  }
  return {};
}

// A stretch read every key the snapshot held inside it; keys created since
// were not read. The pin still keeps what the snapshot held. Stretches
// overlap when statements scan a table again (a subquery per row, say), so
// they are walked in order of their starts and each key is checked once,
// however many stretches hold it.
Result<void> MemoryKV::check_read_stretches(std::uint64_t start_version, const ReadRanges& ranges) const {
  std::vector<const ReadRange*> stretches;
  stretches.reserve(ranges.size());
  for (const ReadRange& range : ranges) stretches.push_back(&range);
  std::sort(stretches.begin(), stretches.end(),
            [](const ReadRange* a, const ReadRange* b) { return a->first < b->first; });
  const std::string* checked = nullptr;  // every key up to it is checked
  for (const ReadRange* range : stretches) {
    if (checked && range->last <= *checked) continue;
    auto it = checked && range->first <= *checked ? data_.upper_bound(*checked) : data_.lower_bound(range->first);
    for (; it != data_.end() && it->first <= range->last; ++it) {
      if (changed_since(it, it->first, start_version) && visible_at(it->second, start_version) != nullptr) {
        return fail(Error::TxnConflict{});
      }
    }
    checked = &range->last;
  }
  return {};
}

// A guarded stretch fails on any commit under a key in it since our start,
// keys our snapshot did not hold included.
Result<void> MemoryKV::check_range_guards(std::uint64_t start_version,
                                          const CommitSequencers& sequencers) const {
  Data::const_iterator at = data_.begin();
  return for_each_range_guard(sequencers, [&](std::string_view prefix) -> Result<void> {
    at = lower_bound_from(data_, at, prefix, true);
    for (auto it = at; it != data_.end() && std::string_view(it->first).starts_with(prefix); ++it) {
      if (written_since(it, it->first, start_version)) return fail(Error::TxnConflict{});
    }
    return {};
  });
}

std::int64_t MemoryKV::size_change(const WriteSet& writes) const {
  std::int64_t delta = 0;
  for (const auto& [key, packed] : writes.packed_values()) delta += static_cast<std::int64_t>(packed->size());
  Data::const_iterator at = data_.begin();
  for (const auto& [key, value] : writes) {
    if (value) delta += static_cast<std::int64_t>(key.size() + value->size());
    at = lower_bound_from(data_, at, key, true);
    if (at == data_.end() || at->first != key) continue;
    if (const Version* old = newest_value(at->second)) delta -= static_cast<std::int64_t>(key.size() + old->size);
  }
  return delta;
}

}  // namespace quivel_core
