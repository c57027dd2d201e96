// Reads of the in-memory store at a snapshot: point reads (from a
// reader's last position where it can), first pairs of ranges, batches
// of a scan, and the before-images of a transaction's writes. Each holds
// the data lock shared: reads run beside one another and wait only for a
// commit's apply.

#include "core/kv/memory.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/kv/lower_bound_from.h"
#include "core/kv/write_fetcher.h"
#include "core/try.h"

namespace quivel_core {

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

MemoryKV::Data::const_iterator MemoryKV::seek(std::string_view key, ReadCursor& cursor) const {
  auto it = cursor.valid_ && cursor.generation_ == generation_
                ? lower_bound_from(data_, cursor.at_, key, key > std::string_view(cursor.last_key_))
                : data_.lower_bound(key);
  cursor.at_ = it;
  cursor.last_key_.assign(key);
  cursor.generation_ = generation_;
  cursor.valid_ = true;
  return it;
}

std::optional<std::string> MemoryKV::read_at(std::string_view key, std::uint64_t snapshot,
                                             ReadCursor& cursor) const {
  std::shared_lock lock(data_mutex_);
  const auto it = seek(key, cursor);
  if (it == data_.end() || it->first != key) return std::nullopt;
  return visible_value(it->second, snapshot);
}

std::optional<HeldValue> MemoryKV::read_held_at(std::string_view key, std::uint64_t snapshot,
                                                ReadCursor& cursor) const {
  std::shared_lock lock(data_mutex_);
  const auto it = seek(key, cursor);
  if (it == data_.end() || it->first != key) return std::nullopt;
  const Version* v = visible_at(it->second, snapshot);
  if (v == nullptr) return std::nullopt;
  if (const std::shared_ptr<const PackedValue>& packed = shared_packed_of(*v)) return HeldValue(packed);
  return HeldValue(std::string(v->value()));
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
    const Version* v = visible_in_scan(it->second, snapshot);
    if (v != nullptr) {
      // A reader of the keys alone has no use for a value, unpacked or not.
      emit(it->first.view(), bounds.keys_only ? std::string_view() : bytes_of(*v, unpacked));
      ++taken;
    }
  }
  return false;
}

void MemoryKV::visit_keys_at(std::string_view from, std::string_view end, std::uint64_t snapshot,
                             absl::FunctionRef<bool(std::string_view key)> visit) const {
  std::shared_lock lock(data_mutex_);
  const auto stop = data_.lower_bound(end);
  for (auto it = data_.lower_bound(from); it != stop; ++it) {
    if (visible_in_scan(it->second, snapshot) != nullptr && !visit(it->first.view())) return;
  }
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

}  // namespace quivel_core
