#include "core/kv/memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "core/bytes.h"
#include "core/columnar/encoding.h"
#include "core/columnar/error.h"
#include "core/fs.h"
#include "core/internal_fault.h"
#include "core/kv/memory_scan.h"
#include "core/kv/range_guard.h"
#include "core/kv/write_cursor.h"
#include "core/kv/write_fetcher.h"
#include "core/storage/memory_sstable.h"
#include "core/try.h"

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

namespace {

// Dead arena bytes below which the store never copies its values.
constexpr std::size_t kCompactionFloor = std::size_t{1} << 20;
// Writes a commit applies between two erasures of the applied ones from its
// write set: a few dozen of its nodes.
constexpr std::size_t kAppliedBatch = 1024;

struct WriteSetBytes {
  // About what the write set holds on the heap: its strings and its entries.
  std::size_t held = 0;
  // The key and value bytes of its puts, as if none replaced a value: no
  // less than what the writes add to the store's count.
  std::size_t added_bound = 0;
  // The keys of the values long enough to pack, as far as memory allowed.
  std::vector<std::string> long_values;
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
        bytes.long_values.push_back(key.str());
      } catch (const std::bad_alloc&) {
      }
    }
  }
  return bytes;
}

// Steps within which a walk from a known position beats a search. A step
// compares keys that sit side by side in a node, a search some twenty
// spread over a tree of the whole store; a statement that changes every
// tenth row of a table leaves its keys ten entries apart, and a commit
// walks them several times over (its checks, its size, its writes and
// their pruning).
constexpr int kCursorSteps = 16;

// The first entry of `map` at or after `key`, as lower_bound finds it, by
// stepping from `from` when the key lies at it or a few entries past it.
// `below`: every entry before `from` is known to sort before `key`, as in a
// walk over keys in ascending order from an earlier lower bound.
template <class Map, class It>
It lower_bound_from(Map& map, It from, std::string_view key, bool below) {
  It it = from;
  for (int step = 0; step < kCursorSteps; ++step) {
    const bool known_below = below || step > 0;
    if (it == map.end()) return known_below ? it : map.lower_bound(key);
    const int order = compare_bytes(key, it->first);
    if (order == 0) return it;
    if (order < 0) return known_below ? it : map.lower_bound(key);
    ++it;
  }
  return map.lower_bound(key);
}

}  // namespace

const MemoryKV::Version* MemoryKV::visible_at(const Chain& chain, std::uint64_t snapshot) {
  for (auto v = chain.rbegin(); v != chain.rend(); ++v) {
    if (v->version <= snapshot) return v->has_value() ? &*v : nullptr;
  }
  return nullptr;
}

std::optional<std::string> MemoryKV::visible_value(const Chain& chain, std::uint64_t snapshot) const {
  const Version* v = visible_at(chain, snapshot);
  if (v == nullptr) return std::nullopt;
  const PackedValue* packed = packed_of(*v);
  if (packed == nullptr) return std::string(v->value());
  std::string value;
  packed->unpack(value);
  return value;
}

std::optional<std::string> MemoryKV::read_at(std::string_view key, std::uint64_t snapshot) const {
  std::shared_lock lock(data_mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return visible_value(it->second, snapshot);
}

std::optional<std::string> MemoryKV::read_at(std::string_view key, std::uint64_t snapshot,
                                             ReadCursor& cursor) const {
  std::shared_lock lock(data_mutex_);
  auto it = cursor.valid_ && cursor.generation_ == generation_
                ? lower_bound_from(data_, cursor.at_, key, key > std::string_view(cursor.last_key_))
                : data_.lower_bound(key);
  cursor.at_ = it;
  cursor.last_key_.assign(key);
  cursor.generation_ = generation_;
  cursor.valid_ = true;
  if (it == data_.end() || it->first != key) return std::nullopt;
  return visible_value(it->second, snapshot);
}

Result<void> MemoryKV::visit_written(WriteRun writes, std::uint64_t snapshot,
                                     PendingWriteVisitor visit) const {
  // Keys a batch walks under one hold of the data lock: few enough that a
  // commit waiting to apply waits for no more than a few hundred microseconds.
  constexpr std::size_t kBatch = 4096;
  // A before-image is a cache miss where the visitor first reads it (a
  // statement's old rows lie all over the arena): each is fetched this many
  // writes ahead of its visit, so that the misses overlap.
  constexpr std::size_t kAhead = 16;
  struct Found {
    std::string_view key;
    std::optional<std::string_view> before;
    std::optional<std::string_view> after;
    std::string unpacked;  // a packed before-image's bytes
  };
  std::array<Found, kAhead> ahead;
  auto write = writes.begin();
  WriteFetcher fetching(write, writes.end());
  Data::const_iterator at;
  std::uint64_t at_generation = 0;
  bool positioned = false;
  while (write != writes.end()) {
    std::shared_lock lock(data_mutex_);
    // A commit between batches may have moved the entries: search again.
    if (positioned && at_generation != generation_) positioned = false;
    std::size_t n = 0;
    for (; n < kBatch && write != writes.end(); ++n, ++write) {
      fetching.step();
      const std::string_view key = write->first;
      at = positioned ? lower_bound_from(data_, at, key, true) : data_.lower_bound(key);
      positioned = true;
      Found& found = ahead[n % kAhead];
      if (n >= kAhead) QUIVEL_TRY(visit(found.key, found.before, found.after));
      found.key = key;
      found.before.reset();
      if (at != data_.end() && at->first == key) {
        if (const Version* v = visible_at(at->second, snapshot)) {
          found.before = bytes_of(*v, found.unpacked);
          __builtin_prefetch(v->data);
        }
      }
      const auto& after = write->second;
      found.after = after ? std::optional<std::string_view>(*after) : std::nullopt;
    }
    for (std::size_t i = n > kAhead ? n - kAhead : 0; i < n; ++i) {
      const Found& found = ahead[i % kAhead];
      QUIVEL_TRY(visit(found.key, found.before, found.after));
    }
    at_generation = generation_;
  }
  return {};
}

template <class Emit>
bool MemoryKV::visit_at(const ScanBounds& bounds, const std::string* after, std::uint64_t snapshot,
                        std::size_t max, Emit emit) const {
  std::shared_lock lock(data_mutex_);
  auto it = after ? data_.upper_bound(*after) : data_.lower_bound(bounds.start);
  if (it == data_.end() || !bounds.admits(it->first)) return false;
  // A key past one the bounds admit is admitted up to the first key at or
  // above the end or above the prefix's keys, so the walk compares
  // iterators rather than keys: one search a batch finds where it stops.
  std::optional<std::string> limit = bounds.prefix ? prefix_successor(*bounds.prefix) : std::nullopt;
  if (bounds.end && (!limit || std::string_view(*bounds.end) < std::string_view(*limit))) limit = *bounds.end;
  const auto stop = limit ? data_.lower_bound(*limit) : data_.end();
  std::size_t taken = 0;
  std::string unpacked;
  for (; it != stop; ++it) {
    if (taken == max) return true;
    // Most keys hold one version, and a snapshot at or past it sees it.
    const Chain& chain = it->second;
    const Version* v = chain.size() == 1 ? (chain.front().version <= snapshot && chain.front().has_value()
                                                ? &chain.front()
                                                : nullptr)
                                         : visible_at(chain, snapshot);
    if (v != nullptr) {
      emit(it->first.view(), bytes_of(*v, unpacked));
      ++taken;
    }
  }
  return false;
}

bool MemoryKV::first_at(std::string_view from, bool inclusive, std::string_view end, std::uint64_t snapshot,
                        absl::FunctionRef<void(std::string_view key, std::string_view value, bool more)> take) const {
  std::shared_lock lock(data_mutex_);
  auto it = inclusive ? data_.lower_bound(from) : data_.upper_bound(from);
  for (; it != data_.end() && std::string_view(it->first) < end; ++it) {
    const Version* v = visible_at(it->second, snapshot);
    if (v == nullptr) continue;
    // Any next key counts, visible or not: one step answers, where telling
    // its visibility could walk every key created since the snapshot.
    const auto next = std::next(it);
    std::string unpacked;
    take(it->first, bytes_of(*v, unpacked), next != data_.end() && std::string_view(next->first) < end);
    return true;
  }
  return false;
}

bool MemoryKV::none_visible(std::string_view from, std::string_view end, std::uint64_t snapshot,
                            std::optional<std::string>& stored_to) const {
  std::shared_lock lock(data_mutex_);
  auto it = data_.lower_bound(from);
  if (it == data_.end() || std::string_view(it->first) >= end) {
    stored_to = it == data_.end() ? std::nullopt : std::optional<std::string>(std::string_view(it->first));
    return true;
  }
  for (; it != data_.end() && std::string_view(it->first) < end; ++it) {
    if (visible_at(it->second, snapshot) != nullptr) return false;
  }
  stored_to = std::string(end);
  return true;
}

bool MemoryKV::scan_at(const ScanBounds& bounds, const std::string* after, std::uint64_t snapshot,
                       std::size_t max, std::vector<KVPair>& out) const {
  return visit_at(bounds, after, snapshot, max,
                  [&](std::string_view key, std::string_view value) {
                    out.push_back(KVPair{std::string(key), std::string(value)});
                  });
}

namespace {

// `to` holding `bytes`, its buffer kept when it has room: assign's general
// path (overlap checks, a call to replace) costs more than the copy of a
// row's few dozen bytes. The size is the bytes', not the one handed to the
// operation: this standard library hands it the capacity it grew to.
void overwrite(std::string& to, std::string_view bytes) {
  to.resize_and_overwrite(bytes.size(), [&](char* at, std::size_t) {
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    return bytes.size();
  });
}

}  // namespace

bool MemoryKV::scan_into(const ScanBounds& bounds, const std::string* after, std::uint64_t snapshot,
                         std::size_t max, std::vector<KVPair>& out, std::size_t& filled) const {
  filled = 0;
  return visit_at(bounds, after, snapshot, max, [&](std::string_view key, std::string_view value) {
    if (filled == out.size()) {
      out.push_back(KVPair{std::string(key), std::string(value)});
    } else {
      overwrite(out[filled].key, key);
      overwrite(out[filled].value, value);
    }
    ++filled;
  });
}

bool MemoryKV::prune(Chain& chain, std::uint64_t floor, const PinnedVersions* pins) {
  // Every snapshot reads at or above `floor`: of the versions at or below it
  // only the newest can still be seen, and not even that one if it is a deletion.
  std::size_t drop = 0;
  for (std::size_t i = chain.size(); i-- > 0;) {
    if (chain[i].version <= floor) {
      drop = chain[i].has_value() ? i : i + 1;
      break;
    }
  }
  if (drop > 0) {
    for (std::size_t i = 0; i < drop; ++i) drop_value(chain[i]);
    chain.erase(chain.begin(), chain.begin() + drop);
  }
  if (pins == nullptr || chain.size() < 2) return !chain.empty();
  // A snapshot reads the newest version at or below it: of the versions
  // written while a long one stays open, all but those some snapshot reads
  // go, and a deletion that ends up first reads as no version at all. The
  // newest stays whatever it is: commits compare with it.
  std::size_t kept = 0;
  auto pin = pins->begin();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    bool read = i + 1 == chain.size();
    if (!read) {
      while (pin != pins->end() && *pin < chain[i].version) ++pin;
      read = pin != pins->end() && *pin < chain[i + 1].version && (kept > 0 || chain[i].has_value());
    }
    if (read) {
      chain[kept++] = chain[i];
    } else {
      drop_value(chain[i]);
    }
  }
  chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(kept), chain.end());
  return true;
}

MemoryKV::Version MemoryKV::make_version(std::uint64_t version, WriteValue& value) {
  if (!value) return Version{version, nullptr, 0};
  // An empty value still needs bytes to point at: a null one is a deletion.
  static constexpr char kEmpty[1] = {};
  const std::string_view bytes = value->empty()                           ? std::string_view(kEmpty, 0)
                                 : ByteArena::kept_whole(value->size()) ? arena_.take(value.take())
                                                                        : arena_.copy(*value);
  return Version{version, bytes.data(), bytes.size()};
}

MemoryKV::Version MemoryKV::make_packed_version(std::uint64_t version, std::shared_ptr<const PackedValue> packed) {
  // Read back as packed only from this length: a shorter value is never
  // looked up among the packed ones.
  if (packed->size() < PackedValue::kPackFrom) {
    std::string bytes;
    packed->unpack(bytes);
    WriteValue value(std::move(bytes));
    return make_version(version, value);
  }
  const char* at = reinterpret_cast<const char*>(packed.get());
  const std::size_t size = packed->size();
  packed_.emplace(at, std::move(packed));
  return Version{version, at, size};
}

void MemoryKV::release_bytes(const Version& v) {
  if (packed_of(v) != nullptr) {
    packed_.erase(v.data);
    return;
  }
  arena_.release(v.value());
}

void MemoryKV::compact_values() {
  // Past a quarter of the live bytes dead, the arena is copied: the copying
  // costs at most four times the bytes freed since the last one, and a
  // store that keeps rewriting its rows holds at most a quarter more than
  // they take.
  // Values kept whole are freed as they die and never copied: only the
  // blocks count.
  std::size_t live_packed = 0;
  for (const auto& [at, packed] : packed_) live_packed += packed->size();
  const std::size_t live_in_blocks = arena_live_ - arena_.whole_bytes() - live_packed;
  const std::size_t held = arena_.block_bytes();
  const std::size_t dead = held > live_in_blocks ? held - live_in_blocks : 0;
  if (dead < kCompactionFloor || dead <= live_in_blocks / 4) return;
  std::size_t live = 0;
  std::size_t in_blocks = 0;
  for (const auto& [key, chain] : data_) {
    for (const Version& v : chain) {
      if (!v.has_value()) continue;
      live += v.size;
      if (!ByteArena::kept_whole(v.size)) in_blocks += v.size;
    }
  }
  if (live != arena_live_) internal_fault("the in-memory store lost count of its value bytes");
  // The new arena is one block of the live bytes, taken before anything is
  // moved: the copies cannot fail part-way, and the block goes back to the
  // system whole once the store lets it go. Values kept whole move over
  // where they are.
  ByteArena fresh;
  try {
    fresh.reserve(in_blocks);
  } catch (const std::bad_alloc&) {
    return;  // the old arena stays, and a later commit tries again
  }
  for (auto& [key, chain] : data_) {
    for (Version& v : chain) {
      if (v.has_value() && v.size > 0 && !ByteArena::kept_whole(v.size)) v.data = fresh.copy(v.value()).data();
    }
  }
  fresh.take_whole_copies(arena_);
  arena_ = std::move(fresh);
}

void MemoryKV::prune_key(const std::string& key, std::uint64_t floor) {
  auto it = data_.find(key);
  if (it == data_.end()) return;
  if (!prune(it->second, floor)) data_.erase(it);
}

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

void MemoryKV::pack_values(const std::vector<std::string>& keys, std::uint64_t version) {
  for (const std::string& key : keys) {
    // Only commits change the data, and this one holds the commit lock: the
    // value stays where it is while it is packed, and readers go on
    // reading it meanwhile.
    const auto it = data_.find(key);
    if (it == data_.end()) continue;
    const Version& newest = it->second.back();
    if (newest.version != version || !newest.has_value() || packed_of(newest) != nullptr) continue;
    std::unique_ptr<PackedValue> packed = PackedValue::pack(newest.value());
    if (!packed) continue;
    const char* at = reinterpret_cast<const char*>(packed.get());
    std::unique_lock lock(data_mutex_);
    try {
      packed_.emplace(at, std::move(packed));
    } catch (const std::bad_alloc&) {
      continue;
    }
    Version& v = it->second.back();
    const std::string_view raw = v.value();
    v.data = at;
    arena_.release(raw);
  }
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

std::size_t MemoryKV::apply_writes(WriteSet& writes, std::uint64_t version, std::unique_lock<std::shared_mutex>& lock,
                                   std::uint64_t log_mark, std::vector<Version>* replaced) {
  // An insertion or erasure moves entries, so the walk goes on from the
  // iterator it returns, the one iterator left valid. The values go into
  // the arena, a long one's buffer whole, and are let go of at once: the
  // log has them already, only keys are read on. Each write allocates (a
  // version, an entry, arena bytes), and memory can run out part-way: the
  // versions placed so far are taken back, and so is the log's group, so
  // that the commit fails whole and no later commit publishes half of it.
  // The walk counts the bytes the writes add, less those of the values
  // they replace, as size_change would, and the store's count takes them
  // once all are placed.
  //
  // The writes applied are erased from the write set a batch at a time,
  // unless a write of the batch met a key that pruning must visit: a bulk
  // load would otherwise hold its whole write set beside the entries it
  // has become, and the batches freed leave room the new entries reuse. A
  // batch of deletions alone holds no value and becomes no entry: its keys
  // go with the rest of the write set, which frees them whole for a
  // fraction of what erasing them a batch at a time costs.
  Data::iterator at = data_.begin();
  std::size_t applied = 0;
  std::size_t placed = 0;
  std::int64_t delta = 0;
  std::size_t met = 0;
  // Which of the placed versions overwrote one in place, in key order.
  std::vector<bool> in_place;
  // With no snapshot open, the deletions past the last value written can
  // take their keys out at once: nothing after them can fail and undo
  // them, and no snapshot reads what they leave. A bulk DELETE's rows all
  // come after its journal's keys, and its commit then walks the store
  // once rather than once more to prune.
  std::size_t erasable_from = writes.size();
  if (replaced) {
    for (auto w = writes.end(); w != writes.begin();) {
      if ((--w)->second) break;
      --erasable_from;
    }
  }
  // Where an undo starts looking for the versions placed: the first key
  // written, which the batches erased may take out of the write set.
  std::string first_key;
  WriteSet::iterator w = writes.begin();
  try {
    if (w != writes.end()) first_key = w->first;
    if (replaced) in_place.resize(writes.size());
    WriteSet::iterator batch = w;
    std::size_t batch_size = 0;
    std::size_t met_before_batch = 0;
    bool batch_puts = false;
    WriteFetcher fetching(w, writes.end());
    for (; w != writes.end(); ++w) {
      if (batch_size == kAppliedBatch) {
        if (met == met_before_batch && batch_puts) {
          w = writes.erase(batch, w);
          fetching = WriteFetcher(w, writes.end());
        }
        batch = w;
        batch_size = 0;
        met_before_batch = met;
        batch_puts = false;
      }
      fetching.step();
      ++batch_size;
      const std::string_view key = w->first;
      WriteValue& value = w->second;
      batch_puts = batch_puts || value.has_value();
      at = lower_bound_from(data_, at, key, true);
      const std::shared_ptr<const PackedValue>* packed =
          writes.has_packed_values() && value && value->empty() ? writes.packed_value(key) : nullptr;
      if (value) delta += static_cast<std::int64_t>(key.size() + (packed ? (*packed)->size() : value->size()));
      const bool present = at != data_.end() && at->first == key;
      if (!present && !value) {
        ++applied;
        continue;
      }
      if (present) {
        if (const Version* old = newest_value(at->second)) delta -= static_cast<std::int64_t>(key.size() + old->size);
      }
      if (applied >= erasable_from) {
        for (const Version& v : at->second) drop_value(v);
        at = data_.erase(at);
        ++applied;
        continue;
      }
      // The version owns its bytes only once it is placed: a placing that
      // runs out of memory frees them again.
      const Version made = packed ? make_packed_version(version, *packed) : make_version(version, value);
      try {
        if (present && replaced && at->second.size() == 1) {
          replaced->push_back(at->second.front());
          at->second.front() = made;
          in_place[placed] = true;
          // A deletion leaves the key no version to keep: pruning erases it.
          if (!made.has_value()) ++met;
        } else if (present) {
          at->second.push_back(made);
          ++met;
        } else {
          at = data_.emplace_hint(at, key, Chain(made));
        }
      } catch (...) {
        if (made.has_value()) release_bytes(made);
        throw;
      }
      arena_live_ += made.size;
      value.reset();
      ++placed;
      ++applied;
    }
  } catch (...) {
    // Every version this commit placed is in the stretch from the first key
    // written to the one that failed, and holds the commit's version, which
    // nothing else does; they are met in the order they were placed.
    std::size_t seen = 0;
    std::size_t restored = 0;
    for (auto it = data_.lower_bound(first_key); seen < placed && it != data_.end() && it->first <= w->first;) {
      if (it->second.back().version != version) {
        ++it;
        continue;
      }
      const bool overwritten = !in_place.empty() && in_place[seen];
      ++seen;
      drop_value(it->second.back());
      if (overwritten) {
        it->second.back() = (*replaced)[restored++];
        ++it;
        continue;
      }
      it->second.pop_back();
      it = it->second.empty() ? data_.erase(it) : std::next(it);
    }
    if (seen != placed) internal_fault("a failed commit lost track of the versions it placed");
    if (replaced) replaced->clear();
    lock.unlock();
    if (log_) {
      std::lock_guard log_lock(log_mutex_);
      (void)log_->truncate(log_mark);
    }
    throw;
  }
  account_size_change(delta);
  return met;
}

void MemoryKV::prune_written(const WriteSet& writes, std::uint64_t version, std::uint64_t floor,
                              const PinnedVersions* pins, std::size_t met) {
  // A write that made a key left it one version, and nothing to drop: the
  // walk ends at the last key the writes met, which a load of new rows
  // passes among its first writes (the journal's counter).
  Data::iterator at = data_.begin();
  for (const auto& [key, value] : writes) {
    if (met == 0) break;
    at = lower_bound_from(data_, at, key, true);
    if (at == data_.end() || at->first != key) continue;
    // A key met in place by a deletion is left its one version, a deletion of this commit.
    const Chain& chain = at->second;
    if (chain.size() > 1 || (!chain.front().has_value() && chain.front().version == version)) --met;
    if (!prune(at->second, floor, pins)) {
      at = data_.erase(at);
    } else if (at->second.size() > 1) {
      // The commit is published: it must not fail now. A key left off the
      // list for want of memory keeps its older versions until its next
      // write prunes them.
      try {
        superseded_.emplace_back(version, key);
      } catch (const std::bad_alloc&) {
      }
    }
  }
  while (!superseded_.empty() && superseded_.front().first <= floor) {
    prune_key(superseded_.front().second, floor);
    superseded_.pop_front();
  }
}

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

// ---- persistence files ----

Result<void> MemoryKV::write_wal(std::uint64_t txn_id, const WriteSet& writes) {
  if (!log_) return {};
  namespace wal = log::wal;
  std::lock_guard lock(log_mutex_);
  const std::uint64_t mark = log_->length();
  auto append_group = [&]() -> Result<void> {
    QUIVEL_TRY(log_->append(wal::Begin{txn_id}));
    for (const auto& [key, value] : writes) {
      if (value) {
        QUIVEL_TRY(log_->append(wal::Put{txn_id, key.str(), std::string(*value)}));
      } else {
        QUIVEL_TRY(log_->append(wal::Delete{txn_id, key.str()}));
      }
    }
    QUIVEL_TRY(log_->append(wal::Commit{txn_id}));
    return log_->sync();
  };
  // The commit fails and applies nothing; its records must not outlive it,
  // nor those of a group that ran out of memory part-way.
  Result<void> r;
  try {
    r = append_group();
  } catch (...) {
    (void)log_->truncate(mark);
    throw;
  }
  if (!r) (void)log_->truncate(mark);
  return r;
}

namespace {

Result<void> write_companion_file(const std::filesystem::path& path) {
  auto columnar_io = [] { return columnar_error(ColumnarError(ColumnarError::Io{IoError::from_errno(errno)})); };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(columnar_io());
  const std::string bytes = encode_empty_column();
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = columnar_io();
      ::close(fd);
      return fail(std::move(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(columnar_io());
  return {};
}

}  // namespace

Result<void> MemoryKV::flush() {
  if (!sstable_path_) return {};
  const std::filesystem::path& path = *sstable_path_;
  std::lock_guard flush_lock(flush_mutex_);
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::Io{IoError::from_code(ec)});
  }
  // The installed reader keeps reading the file it validated, so the new
  // copy is written beside it and renamed over it only once it is whole.
  std::string temp_ext(path_extension(path.filename().string()));
  temp_ext = temp_ext.empty() ? "tmp" : temp_ext + ".tmp";
  const std::filesystem::path temp = with_extension(path, temp_ext);
  auto write_copy = [&]() -> Result<SstableReader> {
    QUIVEL_TRY_ASSIGN(SstableWriter writer, SstableWriter::create(temp));
    {
      // A pinned snapshot keeps the copy consistent without holding the
      // data lock across the file writes; commits go on meanwhile.
      const SnapshotPinPtr pin = pin_snapshot();
      const ScanBounds all = ScanBounds::from("");
      std::vector<KVPair> batch;
      std::optional<std::string> after;  // the empty key is a key too
      for (bool more = true; more;) {
        batch.clear();
        more = scan_at(all, after ? &*after : nullptr, pin->version(), 1024, batch);
        for (const KVPair& p : batch) QUIVEL_TRY(writer.add(p.key, p.value));
        if (!batch.empty()) after = batch.back().key;
      }
    }
    QUIVEL_TRY(writer.finish());
    return SstableReader::open(temp);
  };
  auto reader = write_copy();
  if (!reader) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return std::unexpected(reader.error());
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(Error::Io{IoError::from_code(ec)});
  }
  QUIVEL_TRY(sync_dir(path.has_parent_path() ? path.parent_path() : std::filesystem::path(".")));
  QUIVEL_TRY(write_companion_file(with_extension(path, "vec")));
  auto installed = std::make_shared<const SstableReader>(std::move(*reader));
  std::lock_guard lock(sstable_mutex_);
  sstable_ = std::move(installed);
  return {};
}

Result<std::optional<std::string>> MemoryKV::sstable_get(std::string_view key) const {
  std::shared_ptr<const SstableReader> reader;
  {
    std::lock_guard lock(sstable_mutex_);
    reader = sstable_;
  }
  if (!reader) return std::optional<std::string>();
  return reader->get(key);
}

PendingWrites list_pending_writes(const WriteSet& writes, const WriteSet& before_images) {
  auto listed = copied_pending_writes(
      writes.size(), [&](PendingWriteVisitor visit) { return visit_listed_writes(writes, before_images, visit); });
  if (!listed) internal_fault("a listing of pending writes failed");
  return std::move(*listed);
}

// Both sets are in key order, so the images are walked alongside the writes
// rather than searched for each key; an image of a key no longer written
// (a rollback to a savepoint took the write back) is passed over.
Result<void> visit_listed_writes(WriteRun writes, const WriteSet& before_images, PendingWriteVisitor visit) {
  auto image = writes.empty() ? before_images.end() : before_images.lower_bound(writes.begin()->first);
  for (const auto& [key, after] : writes) {
    while (image != before_images.end() && std::string_view(image->first) < std::string_view(key)) ++image;
    std::optional<std::string_view> before;
    if (image != before_images.end() && image->first == key && image->second) before = *image->second;
    QUIVEL_TRY(visit(key, before, after ? std::optional<std::string_view>(*after) : std::nullopt));
  }
  return {};
}

// ---- plain transactions ----

namespace {
class MemoryScan;
}  // namespace

struct MemoryTransaction::Core {
  // What the statement above let go of alongside the write set (its input,
  // its journal's copies) it mostly frees after the commit, once the
  // transaction is done with: a large one is handed back again then.
  ~Core() { return_freed_memory(released); }

  std::shared_ptr<MemoryKV> store;
  SnapshotPinPtr pin;
  std::uint64_t id;
  std::uint64_t start_version;
  TxnMode mode;
  std::uint8_t state = kTxnOpen;
  // Writes of "hnsw:" keys, for the stamp of what the transaction sees.
  std::uint64_t hnsw_writes = 0;
  ReadSet read_set;     // of get
  ReadRanges read_ranges;  // of scans, one a scan
  WriteSet write_set;
  // Changes whenever a key joins or leaves write_set (see PendingCursor).
  std::uint64_t write_set_shape = 0;
  // Every change of write_set before the commit goes through it.
  WriteCursor writes;
  MemoryKV::ReadCursor store_cursor;  // of get's reads
  CommitSequencers sequencers;
  // The pairs of the transaction's last scan, lent to its next one. A
  // statement reads its table in batches, each by a scan of its own, and a
  // scan that starts with another's pairs copies committed bytes into
  // strings already allocated instead of allocating one a pair.
  std::vector<KVPair> spare_pairs;
  // About the bytes of the write set the transaction ended with.
  std::size_t released = 0;
  // The open scans with a stretch in read_ranges. A scan writes where its
  // stretch has come to only when asked (sync_ranges), not at every key.
  std::vector<MemoryScan*> recording;

  // Brings every open scan's stretch up to the key it read last.
  void sync_ranges();

  // For a key the snapshot holds.
  void record_read(std::string_view key) {
    if (mode != TxnMode::ReadWrite) return;
    sync_ranges();
    // Inside the stretch the latest scan read, the key is read already: a
    // statement reads again the rows it has just scanned.
    if (!read_ranges.empty()) {
      const ReadRange& latest = read_ranges.back();
      if (key >= std::string_view(latest.first) && key <= std::string_view(latest.last)) return;
    }
    read_set.emplace(key);
  }
};

MemoryTransaction::MemoryTransaction(std::shared_ptr<MemoryKV> store, TxnMode mode) : core_(std::make_shared<Core>()) {
  core_->pin = store->pin_snapshot();
  core_->id = store->next_txn_id();
  core_->start_version = core_->pin->version();
  core_->mode = mode;
  core_->store = std::move(store);
}

std::uint64_t MemoryTransaction::id() const { return core_->id; }
std::uint64_t MemoryTransaction::start_version() const { return core_->start_version; }
TxnMode MemoryTransaction::mode() const { return core_->mode; }
std::uint8_t MemoryTransaction::state() const { return core_->state; }

bool MemoryTransaction::has_pending_writes() const { return !core_->write_set.empty(); }

Result<std::optional<std::string>> MemoryTransaction::get(std::string_view key) {
  Core& c = *core_;
  if (c.state != kTxnOpen) return fail(Error::TxnClosed{});
  if (auto it = c.writes.find(c.write_set, key); it != c.write_set.end()) return it->second.to_optional();
  std::optional<std::string> value = c.store->read_at(key, c.start_version, c.store_cursor);
  if (value) c.record_read(key);
  return value;
}

Result<void> MemoryTransaction::check_writable() const {
  if (core_->state != kTxnOpen) return fail(Error::TxnClosed{});
  if (core_->mode == TxnMode::ReadOnly) return fail(Error::TxnReadOnly{});
  return {};
}

Result<void> MemoryTransaction::write(std::string&& key, std::optional<std::string>&& value) {
  QUIVEL_TRY(check_writable());
  Core& c = *core_;
  if (is_hnsw_key(key)) ++c.hnsw_writes;
  // The store is not searched and nothing joins the read set: commit
  // checks every written key exactly as it checks a read one.
  if (c.writes.assign(c.write_set, std::move(key), std::move(value))) ++c.write_set_shape;
  return {};
}

Result<void> MemoryTransaction::put(std::string key, std::string value) {
  return write(std::move(key), std::optional<std::string>(std::move(value)));
}

Result<void> MemoryTransaction::del(std::string key) { return write(std::move(key), std::nullopt); }

Result<void> MemoryTransaction::write_run(std::span<KVWrite> writes) {
  QUIVEL_TRY(check_writable());
  Core& c = *core_;
  for (KVWrite& write : writes) {
    if (is_hnsw_key(write.key)) ++c.hnsw_writes;
    if (c.writes.assign(c.write_set, std::move(write.key), std::move(write.value))) ++c.write_set_shape;
  }
  return {};
}

namespace {

// A plain transaction's scan. It shares the transaction's state so it may
// record reads, and holds its own pin so it stays valid after a commit.
class MemoryScan final : public KVScan, private MergedCursor {
 public:
  MemoryScan(std::shared_ptr<MemoryTransaction::Core> core, SnapshotPinPtr pin, ScanBounds bounds)
      : MergedCursor(std::move(pin), std::move(bounds), core->write_set, core->write_set_shape,
                     std::exchange(core->spare_pairs, {})),
        core_(std::move(core)) {}
  ~MemoryScan() override;
  MemoryScan(const MemoryScan&) = delete;
  MemoryScan& operator=(const MemoryScan&) = delete;

  Result<std::optional<KVPair>> next() override { return MergedCursor::next(); }
  Result<std::optional<KVView>> next_view() override { return MergedCursor::next_view(); }

  // Writes the last key read as the end of this scan's stretch.
  void sync_range();

 private:
  Result<void> first_read(const std::string& key) override;
  std::shared_ptr<MemoryTransaction::Core> core_;
  // This scan's stretch in the transaction's read ranges, once it read a key.
  std::optional<std::size_t> range_;
};

}  // namespace

// Bytes of string buffers a transaction keeps for its next scan; a scan
// of large values lets its pairs go.
constexpr std::size_t kSparePairBytes = 1 << 20;

MemoryScan::~MemoryScan() {
  if (range_) {
    sync_range();
    std::erase(core_->recording, this);
  }
  std::vector<KVPair> pairs = release_buffer();
  std::size_t bytes = 0;
  for (const KVPair& pair : pairs) bytes += pair.key.capacity() + pair.value.capacity();
  if (bytes <= kSparePairBytes && pairs.capacity() > core_->spare_pairs.capacity()) {
    core_->spare_pairs = std::move(pairs);
  }
}

Result<void> MemoryScan::first_read(const std::string& key) {
  MemoryTransaction::Core& c = *core_;
  // A scan passes every committed key in its bounds in order, so the keys
  // it read are those of the stretch from its first to its latest.
  if (c.mode != TxnMode::ReadWrite || c.state != kTxnOpen) return {};
  range_ = c.read_ranges.size();
  c.read_ranges.push_back(ReadRange{key, key});
  c.recording.push_back(this);
  return {};
}

void MemoryScan::sync_range() {
  MemoryTransaction::Core& c = *core_;
  // Once the transaction ends its stretches are gone, and it reads nothing more.
  if (!range_ || c.state != kTxnOpen) return;
  if (const std::string* last = last_read()) c.read_ranges[*range_].last.assign(*last);
}

void MemoryTransaction::Core::sync_ranges() {
  for (MemoryScan* scan : recording) scan->sync_range();
}

Result<KVScanPtr> MemoryTransaction::scan(ScanBounds bounds) {
  if (core_->state != kTxnOpen) return fail(Error::TxnClosed{});
  return std::make_unique<MemoryScan>(core_, core_->pin, std::move(bounds));
}

Result<KVScanPtr> MemoryTransaction::scan_prefix(std::string_view prefix) {
  return scan(ScanBounds::for_prefix(prefix));
}

Result<KVScanPtr> MemoryTransaction::scan_range(std::string_view start, std::string_view end) {
  return scan(ScanBounds::for_range(start, end));
}

namespace {

// Bytes copied out from under the store's lock, in place when short: the
// key of a point lookup's one index entry would otherwise cost an
// allocation of its own.
class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  void assign(std::string_view bytes) {
    if (bytes.size() > sizeof(small_)) {
      large_.assign(bytes);
      view_ = large_;
      return;
    }
    if (!bytes.empty()) std::memcpy(small_, bytes.data(), bytes.size());
    view_ = std::string_view(small_, bytes.size());
  }
  std::string_view view() const { return view_; }

 private:
  char small_[48];
  std::string large_;
  std::string_view view_;
};

}  // namespace

bool MemoryTransaction::range_surely_empty(std::string_view start, std::string_view end) {
  Core& c = *core_;
  if (c.state != kTxnOpen || !(start < end)) return false;
  const auto at = c.writes.lower_bound(c.write_set, start);
  if (at != c.write_set.end() && std::string_view(at->first) < end) return false;
  return !c.store->first_at(start, true, end, c.start_version, [](std::string_view, std::string_view, bool) {});
}

Result<bool> MemoryTransaction::read_first(std::string_view start, std::string_view end,
                                           absl::FunctionRef<void(const KVView& pair, bool more)> read) {
  Core& c = *core_;
  if (c.state != kTxnOpen) return fail(Error::TxnClosed{});
  // The merge of a scan's first step: the committed pair and the pending
  // write at or after the position, the write winning on its own key. Only
  // a pending deletion moves the position on, past the key it hides.
  std::string_view from = start;
  bool inclusive = true;
  std::string passed;
  HeldBytes key;
  HeldBytes value;
  for (;;) {
    const auto at = inclusive ? c.write_set.lower_bound(from) : c.write_set.upper_bound(from);
    const auto in_range = [&](WriteSet::const_iterator it) {
      return it != c.write_set.end() && std::string_view(it->first) < end;
    };
    const WriteSet::value_type* pending = in_range(at) ? &*at : nullptr;
    bool committed_more = false;
    const bool committed =
        c.store->first_at(from, inclusive, end, c.start_version, [&](std::string_view k, std::string_view v, bool more) {
          key.assign(k);
          value.assign(v);
          committed_more = more;
        });
    if (committed && (pending == nullptr || key.view() <= std::string_view(pending->first))) {
      // Read as a scan reads it, hidden or not.
      c.record_read(key.view());
      const bool overwritten = pending != nullptr && key.view() == std::string_view(pending->first);
      if (!overwritten || pending->second) {
        const bool more = committed_more || in_range(overwritten ? std::next(at) : at);
        read(KVView{key.view(), overwritten ? std::string_view(*pending->second) : value.view()}, more);
        return true;
      }
      passed.assign(key.view());
    } else if (pending == nullptr) {
      return false;
    } else if (pending->second) {
      read(KVView{pending->first, *pending->second}, committed || in_range(std::next(at)));
      return true;
    } else {
      passed.assign(pending->first);
    }
    from = passed;
    inclusive = false;
  }
}

Result<void> MemoryTransaction::commit_self() {
  Core& c = *core_;
  if (c.state != kTxnOpen) return fail(Error::TxnClosed{});
  // Scans still open have read up to where they stand.
  c.sync_ranges();
  c.state = kTxnCommitted;
  // The commit lets go of the snapshot once it has compared the read
  // stretches with it, so that it need not hold back the pruning of what
  // this very commit replaces.
  SnapshotPinPtr pin = std::move(c.pin);
  Result<void> r;
  c.released = freed_bytes_of(c.write_set);
  if (c.mode == TxnMode::ReadWrite && (!c.write_set.empty() || !c.sequencers.empty())) {
    r = c.store->commit(c.id, c.start_version, c.read_set, c.read_ranges, std::move(pin),
                        std::exchange(c.write_set, {}), std::exchange(c.sequencers, {}), c.hnsw_writes);
  }
  pin.reset();
  c.write_set.clear();
  c.writes.reset();
  ++c.write_set_shape;
  c.read_set.clear();
  c.read_ranges.clear();
  c.spare_pairs = {};
  return r;
}

Result<void> MemoryTransaction::rollback_self() {
  Core& c = *core_;
  if (c.state != kTxnOpen) return fail(Error::TxnClosed{});
  c.state = kTxnRolledBack;
  c.released = freed_bytes_of(c.write_set);
  c.write_set = WriteSet();
  c.writes.reset();
  ++c.write_set_shape;
  c.sequencers.clear();
  c.read_set.clear();
  c.read_ranges.clear();
  c.spare_pairs = {};
  c.pin.reset();
  return_freed_memory(c.released);
  return {};
}

// A written key's before-image is what the snapshot holds for it, which
// the transaction's pin keeps readable until it ends.
Result<PendingWrites> MemoryTransaction::journal_pending_writes() {
  const Core& c = *core_;
  return copied_pending_writes(c.write_set.size(), [&](PendingWriteVisitor visit) {
    return c.store->visit_written(c.write_set, c.start_version, visit);
  });
}

Result<bool> MemoryTransaction::visit_pending_writes_in(const KeyStretch& stretch, PendingWriteVisitor visit) {
  const Core& c = *core_;
  QUIVEL_TRY(c.store->visit_written(writes_in(c.write_set, stretch), c.start_version, visit));
  return true;
}

std::vector<std::string> MemoryTransaction::pending_write_cuts(std::size_t parts) {
  return cuts_of(core_->write_set, parts);
}

std::size_t MemoryTransaction::pending_writes_hint() { return core_->write_set.size(); }

bool MemoryTransaction::keeps_packed_values() { return !core_->store->logs_writes(); }

Result<void> MemoryTransaction::sequence_at_commit(CommitSequencer sequencer) {
  if (core_->state != kTxnOpen) return fail(Error::TxnClosed{});
  if (core_->mode != TxnMode::ReadWrite) return fail(Error::TxnReadOnly{});
  core_->sequencers.push_back(std::move(sequencer));
  return {};
}

std::optional<HnswKeysStamp> MemoryTransaction::hnsw_keys_stamp() {
  const Core& c = *core_;
  if (c.state != kTxnOpen) return std::nullopt;
  return c.store->hnsw_keys_stamp(c.id, c.hnsw_writes, c.start_version);
}

}  // namespace quivel_core
