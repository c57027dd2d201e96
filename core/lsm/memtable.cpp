#include "core/lsm/memtable.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/internal_fault.h"

namespace quivel_core {

namespace {

void put_be64(char* out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

struct KeyParts {
  std::string_view user_key;
  const char* order;  // 16 bytes
};

KeyParts split(std::string_view internal_key) {
  if (internal_key.size() < kInternalKeyTrailerSize) internal_fault("internal key has fixed trailer");
  return {internal_key.substr(0, internal_key.size() - kInternalKeyTrailerSize),
          internal_key.data() + internal_key.size() - 16};
}

bool less(std::string_view a_user, const char* a_order, std::string_view b_user, const char* b_order) {
  int c = a_user.compare(b_user);
  if (c != 0) return c < 0;
  return std::memcmp(a_order, b_order, 16) < 0;
}

// The newest possible version of `user_key` visible at `read_seq`.
InternalKeySeek seek_at(std::string_view user_key, std::uint64_t read_seq) {
  InternalKeySeek s{user_key, {}};
  put_be64(s.order.data(), ~read_seq);
  return s;
}

// Exactly the version of `user_key` at `seq` and `op_index`.
InternalKeySeek seek_version(std::string_view user_key, std::uint64_t seq, std::uint64_t op_index) {
  InternalKeySeek s{user_key, {}};
  put_be64(s.order.data(), ~seq);
  put_be64(s.order.data() + 8, ~op_index);
  return s;
}

// Before every version of `user_key`.
InternalKeySeek seek_first(std::string_view user_key) { return InternalKeySeek{user_key, {}}; }

// After every version of `user_key`.
InternalKeySeek seek_last(std::string_view user_key) {
  InternalKeySeek s{user_key, {}};
  s.order.fill(static_cast<char>(0xFF));
  return s;
}

std::uint64_t entry_size(std::size_t internal_key_len, const WriteValue& value) {
  return internal_key_len + (value ? value->size() : 0);
}

std::uint64_t entry_size(std::size_t internal_key_len, const std::optional<std::string>& value) {
  return internal_key_len + (value ? value->size() : 0);
}

std::uint64_t entry_size(std::size_t internal_key_len, const MemTableVersion& version) {
  return internal_key_len + (version.value ? version.value->size() : 0);
}

// What an empty value points at: the arena's empty copies point at no
// bytes, and a reader may hand a value's pointer to memcpy.
constexpr char kEmptyValue[1] = {};

std::string_view non_null(std::string_view value) {
  return value.data() == nullptr ? std::string_view(kEmptyValue, 0) : value;
}

// The version with its value's bytes in `bytes`. The value is given up
// here, so that a commit's values are freed as the memtable takes them,
// beside its log, rather than all at its end. A long value (a statement's
// change record) keeps its buffer: a copy would cost more than the room
// past its bytes, held only until the next flush.
MemTableVersion keep_version(ByteArena& bytes, std::optional<std::string>&& value, std::uint64_t seq,
                             std::uint64_t op_index) {
  MemTableVersion version{std::nullopt, seq, op_index};
  if (!value) return version;
  std::string given = std::move(*value);
  version.value = non_null(bytes.take_as_is(std::move(given)));
  return version;
}

// The same from a write set's value, whose bytes are freed here too.
MemTableVersion keep_version(ByteArena& bytes, WriteValue& value, std::uint64_t seq, std::uint64_t op_index) {
  MemTableVersion version{std::nullopt, seq, op_index};
  if (!value) return version;
  if (ByteArena::kept_whole(value->size())) {
    version.value = non_null(bytes.take_as_is(value.take()));
    return version;
  }
  version.value = non_null(bytes.copy(*value));
  value.drop_bytes();
  return version;
}

// A new version's internal key and value, both with their bytes in `bytes`.
// Bytes copied before a throw stay unused in their block.
// `value`: an entry's optional string, given up, or a write set's value.
template <class Value>
std::pair<std::string_view, MemTableVersion> keep_entry(ByteArena& bytes, std::string_view internal_key,
                                                        Value&& value, std::uint64_t seq, std::uint64_t op_index) {
  const std::string_view key = bytes.copy(internal_key);
  return {key, keep_version(bytes, std::forward<Value>(value), seq, op_index)};
}

// A new version's internal key, its bytes in `bytes`, and a value it
// points at where the caller keeps it, until adopt_value.
std::pair<std::string_view, MemTableVersion> lend_entry(ByteArena& bytes, std::string_view internal_key,
                                                        const std::string& value, std::uint64_t seq,
                                                        std::uint64_t op_index) {
  return {bytes.copy(internal_key), MemTableVersion{non_null(value), seq, op_index}};
}

// Whether a version takes `value` as lent rather than its own.
bool is_lent(const WriteValue& value, std::size_t lent_from) {
  return value && value->size() >= lent_from;
}

// A commit's new version of `value`: lent where it is `lent_from` bytes or
// more, and listed in `lent` (first, so that a version is never lent and
// left off the list), else kept.
std::pair<std::string_view, MemTableVersion> commit_entry(ByteArena& bytes, std::string_view internal_key,
                                                          WriteValue& value, std::uint64_t seq,
                                                          std::uint64_t op_index, std::size_t lent_from,
                                                          std::vector<std::string*>& lent) {
  if (!is_lent(value, lent_from)) return keep_entry(bytes, internal_key, value, seq, op_index);
  // A value long enough to lend is one the arena keeps whole, and the
  // write value keeps such a value as a string that stays put.
  std::string* kept = value.kept_string();
  if (kept == nullptr) internal_fault("a memtable lent a value the write set does not keep as a string");
  lent.push_back(kept);
  return lend_entry(bytes, internal_key, *kept, seq, op_index);
}

// Gives `bytes` the lent value in place: a version pointing at it now
// points at bytes the arena keeps.
void adopt_value(ByteArena& bytes, std::string& value) {
  const char* at = value.data();
  if (!ByteArena::kept_whole(value.size())) internal_fault("a memtable lent a value short enough to copy");
  if (bytes.take_as_is(std::move(value)).data() != at) internal_fault("a lent memtable value moved");
}

// A copy of `version` with its bytes in `bytes`.
MemTableVersion copy_version(ByteArena& bytes, const MemTableVersion& version) {
  MemTableVersion copy = version;
  if (version.value) copy.value = non_null(bytes.copy(*version.value));
  return copy;
}

// Lets a replaced or erased version's value go, where it was kept whole.
void release_value(ByteArena& bytes, const MemTableVersion& version) {
  if (version.value) bytes.release(*version.value);
}

std::optional<std::string> owned_value(const MemTableVersion& version) {
  return version.value ? std::optional<std::string>(*version.value) : std::nullopt;
}

MemTableEntry to_entry(const MemTableVersion& version) {
  return MemTableEntry{owned_value(version), version.seq, version.op_index};
}

// Takes an entry's bytes out of the size count, which never goes below zero.
void count_out(std::atomic<std::uint64_t>& size, std::uint64_t bytes) {
  const std::uint64_t now = size.load(std::memory_order_relaxed);
  size.store(now > bytes ? now - bytes : 0, std::memory_order_release);
}

// Puts `with` in the place of the version `it` holds, the same version
// again (a replay), counting the old one's bytes out.
void replace_version(std::atomic<std::uint64_t>& size, ByteArena& bytes, MemTableMap::iterator it,
                     const MemTableVersion& with) {
  count_out(size, entry_size(it->first.size(), it->second));
  release_value(bytes, it->second);
  it->second = with;
}

// Widens the sequence range the counters keep to take in `seq`.
void widen_seq_range(std::atomic<std::uint64_t>& min_seq, std::atomic<std::uint64_t>& max_seq, std::uint64_t seq) {
  std::uint64_t lo = min_seq.load(std::memory_order_relaxed);
  while (seq < lo && !min_seq.compare_exchange_weak(lo, seq, std::memory_order_acq_rel)) {
  }
  std::uint64_t hi = max_seq.load(std::memory_order_relaxed);
  while (seq > hi && !max_seq.compare_exchange_weak(hi, seq, std::memory_order_acq_rel)) {
  }
}

SSTableEntry to_sstable_entry(std::string_view user_key, const MemTableVersion& e) {
  return SSTableEntry{std::string(user_key), owned_value(e), e.seq, e.op_index};
}

std::optional<MemTableEntry> get_in(const MemTableMap& map, std::string_view user_key, std::uint64_t read_seq) {
  for (auto it = map.lower_bound(seek_at(user_key, read_seq)); it != map.end(); ++it) {
    if (split(it->first).user_key != user_key) break;
    if (it->second.seq <= read_seq) return to_entry(it->second);
  }
  return std::nullopt;
}

// Entries a read of ascending keys steps over before it searches from the root.
constexpr int kAscendingSteps = 48;

bool before_seek(std::string_view internal_key, const InternalKeySeek& seek) {
  const KeyParts parts = split(internal_key);
  return less(parts.user_key, parts.order, seek.user_key, seek.order.data());
}

// get_in for keys read in ascending order, from where `position` stands.
const MemTableVersion* get_from(const MemTableMap& map, AscendingPosition& position, std::string_view user_key,
                                std::uint64_t read_seq) {
  const InternalKeySeek seek = seek_at(user_key, read_seq);
  auto& at = position.at;
  if (!at) {
    at = map.lower_bound(seek);
  } else {
    for (int steps = 0; *at != map.end() && before_seek((*at)->first, seek); ++*at) {
      if (++steps > kAscendingSteps) {
        at = map.lower_bound(seek);
        break;
      }
    }
  }
  for (auto it = *at; it != map.end(); ++it) {
    if (split(it->first).user_key != user_key) break;
    if (it->second.seq <= read_seq) return &it->second;
  }
  return nullptr;
}

MemTableMap::const_iterator scan_start(const MemTableMap& map, const KeyBound& lower) {
  switch (lower.kind) {
    case KeyBound::Kind::Included:
      return map.lower_bound(seek_first(lower.key));
    case KeyBound::Kind::Excluded:
      return map.upper_bound(seek_last(lower.key));
    case KeyBound::Kind::Unbounded:
      break;
  }
  return map.begin();
}

bool below_upper(std::string_view user_key, const KeyBound& upper) {
  switch (upper.kind) {
    case KeyBound::Kind::Included:
      return user_key <= std::string_view(upper.key);
    case KeyBound::Kind::Excluded:
      return user_key < std::string_view(upper.key);
    case KeyBound::Kind::Unbounded:
      break;
  }
  return true;
}

// Fills out[0..) from `map`; `emit(user_key, entry, slot)` writes one.
template <class Emit>
std::size_t collect_in(const MemTableMap& map, const KeyBound& lower, const KeyBound& upper, std::uint64_t read_seq,
                       std::size_t max_keys, Emit emit) {
  std::size_t filled = 0;
  std::string_view last;  // the key emitted last, into the map
  for (auto it = scan_start(map, lower); it != map.end(); ++it) {
    std::string_view user_key = split(it->first).user_key;
    if (!below_upper(user_key, upper)) break;
    if (it->second.seq > read_seq) continue;
    // Later entries of a key already emitted are older versions of it.
    if (filled > 0 && last == user_key) continue;
    if (filled == max_keys) break;
    emit(user_key, it->second, filled++);
    last = user_key;
  }
  return filled;
}

std::vector<SSTableEntry> collect_in(const MemTableMap& map, const KeyBound& lower, const KeyBound& upper,
                                     std::uint64_t read_seq, std::size_t max_keys) {
  std::vector<SSTableEntry> out;
  collect_in(map, lower, upper, read_seq, max_keys,
             [&](std::string_view user_key, const MemTableVersion& e, std::size_t) {
               out.push_back(to_sstable_entry(user_key, e));
             });
  return out;
}

}  // namespace

std::string encode_internal_key(std::string_view user_key, std::uint64_t seq, std::uint64_t op_index) {
  std::string key;
  encode_internal_key_into(key, user_key, seq, op_index);
  return key;
}

void encode_internal_key_into(std::string& out, std::string_view user_key, std::uint64_t seq,
                              std::uint64_t op_index) {
  out.resize(user_key.size() + kInternalKeyTrailerSize);
  std::memcpy(out.data(), user_key.data(), user_key.size());
  char* trailer = out.data() + user_key.size();
  trailer[0] = '\0';
  put_be64(trailer + 1, ~seq);
  put_be64(trailer + 9, ~op_index);
}

std::string_view internal_key_user_key(std::string_view internal_key) { return split(internal_key).user_key; }

std::optional<std::string_view> first_user_key_from(const MemTableMap& map, std::string_view start) {
  const auto it = scan_start(map, KeyBound::included(start));
  if (it == map.end()) return std::nullopt;
  return split(it->first).user_key;
}

InternalKeySeek internal_key_seek_first(std::string_view user_key) { return seek_first(user_key); }

bool InternalKeyLess::operator()(std::string_view a, std::string_view b) const {
  KeyParts pa = split(a), pb = split(b);
  return less(pa.user_key, pa.order, pb.user_key, pb.order);
}

bool InternalKeyLess::operator()(std::string_view a, const InternalKeySeek& b) const {
  KeyParts pa = split(a);
  return less(pa.user_key, pa.order, b.user_key, b.order.data());
}

bool InternalKeyLess::operator()(const InternalKeySeek& a, std::string_view b) const {
  KeyParts pb = split(b);
  return less(a.user_key, a.order.data(), pb.user_key, pb.order);
}

void MemTable::insert_entry(std::string_view user_key, MemTableEntry entry) {
  const std::string key = encode_internal_key(user_key, entry.seq, entry.op_index);
  const std::uint64_t seq = entry.seq;
  const std::uint64_t added = entry_size(key.size(), entry.value);
  {
    std::unique_lock lock(mu_);
    if (sealed_) internal_fault("insert into a sealed memtable");
    ByteArena& bytes = entries_->bytes;
    const auto [kept_key, version] = keep_entry(bytes, key, std::move(entry.value), entry.seq, entry.op_index);
    // One descent: the version is placed where the search for it ends, and
    // only a version already there (a replay) is replaced in place.
    auto [it, inserted] = entries_->map.try_emplace(kept_key, version);
    if (!inserted) replace_version(approximate_size_, bytes, it, version);
    approximate_size_.fetch_add(added, std::memory_order_acq_rel);
  }
  widen_seq_range(min_seq_, max_seq_, seq);
}

void MemTable::insert_commit(WriteSet::iterator& at, std::size_t count, std::uint64_t seq, std::uint64_t first_index,
                             std::size_t& placed, std::size_t lent_from, std::vector<std::string*>& lent) {
  placed = 0;
  if (count == 0) return;
  // Readers wait while the lock is held: it is let go between runs.
  constexpr std::size_t kRun = 256;
  // The sequence range takes the commit's sequence before its versions go
  // in, so that no entry ever lies outside it; a range wider than the
  // entries, after a failed commit took its versions out, only makes a
  // reader look where it finds nothing.
  widen_seq_range(min_seq_, max_seq_, seq);
  std::string key;  // each version's internal key, in one buffer
  while (placed < count) {
    std::unique_lock lock(mu_);
    if (sealed_) internal_fault("insert into a sealed memtable");
    // Each version's place lies after the last one's: stepping there from
    // it, then inserting at that hint, spares a descent from the root; a
    // load appending past the end places each in constant time.
    MemTableMap& map = entries_->map;
    ByteArena& bytes = entries_->bytes;
    std::optional<MemTableMap::iterator> last;
    for (const std::size_t end = std::min(count, placed + kRun); placed < end; ++placed, ++at) {
      const std::string_view user_key = at->first;
      WriteValue& value = at->second;
      const std::uint64_t op_index = first_index + placed;
      encode_internal_key_into(key, user_key, seq, op_index);
      const std::uint64_t added = entry_size(key.size(), value);
      const InternalKeySeek seek = seek_version(user_key, seq, op_index);
      std::optional<MemTableMap::iterator> hint;
      if (last) {
        auto next = std::next(*last);
        int steps = 0;
        while (next != map.end() && before_seek(next->first, seek) && ++steps <= kAscendingSteps) ++next;
        if (steps <= kAscendingSteps) hint = next;
      }
      const auto [kept_key, version] = commit_entry(bytes, key, value, seq, op_index, lent_from, lent);
      const std::size_t size_before = map.size();
      auto it = hint ? map.try_emplace(*hint, kept_key, version) : map.try_emplace(kept_key, version).first;
      // The same version again (a replay) replaces it, as insert_entry does.
      if (map.size() == size_before) replace_version(approximate_size_, bytes, it, version);
      approximate_size_.fetch_add(added, std::memory_order_acq_rel);
      last = it;
    }
  }
}

void MemTable::adopt_lent(std::span<std::string* const> lent) {
  if (lent.empty()) return;
  std::unique_lock lock(mu_);
  if (sealed_) internal_fault("insert into a sealed memtable");
  for (std::string* value : lent) adopt_value(entries_->bytes, *value);
}

MemTable::CommitMerge::CommitMerge(MemTable& table, std::uint64_t seq) : table_(table), seq_(seq) {
  // The table's map changes only under the commit that builds this.
  next_ = table_.entries_->map.begin();
}

bool MemTable::CommitMerge::worth_it(const MemTable& table, std::size_t ops) {
  // The table's entries are copied: a few, and no large value among them
  // (a statement's change record, say).
  constexpr std::uint64_t kMaxCopiedBytes = 4 << 20;
  return table.entry_count() <= ops / 8 && table.approximate_size() <= kMaxCopiedBytes;
}

void MemTable::CommitMerge::copy_existing() {
  merged_->map.try_emplace(merged_->map.end(), merged_->bytes.copy(next_->first),
                           copy_version(merged_->bytes, next_->second));
}

void MemTable::CommitMerge::copy_existing_before(std::string_view internal_key) {
  const MemTableMap& existing = table_.entries_->map;
  const InternalKeyLess less;
  for (; next_ != existing.end() && less(next_->first, internal_key); ++next_) copy_existing();
}

void MemTable::CommitMerge::add(WriteSet::iterator& at, std::size_t count, std::uint64_t first_index,
                                std::size_t lent_from, std::vector<std::string*>& lent) {
  const MemTableMap& existing = table_.entries_->map;
  for (std::size_t i = 0; i < count; ++i, ++at) {
    WriteValue& value = at->second;
    encode_internal_key_into(key_, at->first, seq_, first_index + i);
    copy_existing_before(key_);
    // The same version again (a replay) replaces the one there.
    if (next_ != existing.end() && next_->first == std::string_view(key_)) {
      replaced_ += entry_size(next_->first.size(), next_->second);
      ++next_;
    }
    added_ += entry_size(key_.size(), value);
    const auto [kept_key, version] = commit_entry(merged_->bytes, key_, value, seq_, first_index + i, lent_from, lent);
    merged_->map.try_emplace(merged_->map.end(), kept_key, version);
  }
}

void MemTable::CommitMerge::install(std::span<std::string* const> lent) {
  // The new map is no one else's yet: a throw part-way drops it whole, and
  // the values not yet taken stay their operations'.
  for (std::string* value : lent) adopt_value(merged_->bytes, *value);
  const MemTableMap& existing = table_.entries_->map;
  for (; next_ != existing.end(); ++next_) copy_existing();
  widen_seq_range(table_.min_seq_, table_.max_seq_, seq_);
  std::shared_ptr<MemTableEntries> old;
  {
    std::unique_lock lock(table_.mu_);
    if (table_.sealed_) internal_fault("insert into a sealed memtable");
    old = std::exchange(table_.entries_, std::move(merged_));
    table_.approximate_size_.fetch_add(added_, std::memory_order_acq_rel);
    count_out(table_.approximate_size_, replaced_);
  }
}

void MemTable::erase_entry(std::string_view user_key, std::uint64_t seq, std::uint64_t op_index) {
  const InternalKeySeek version = seek_version(user_key, seq, op_index);
  std::unique_lock lock(mu_);
  if (sealed_) internal_fault("erase from a sealed memtable");
  MemTableMap& map = entries_->map;
  auto it = map.lower_bound(version);
  if (it == map.end()) return;
  const KeyParts found = split(it->first);
  if (found.user_key != user_key || std::memcmp(found.order, version.order.data(), 16) != 0) return;
  count_out(approximate_size_, entry_size(it->first.size(), it->second));
  release_value(entries_->bytes, it->second);
  map.erase(it);
}

std::optional<MemTableEntry> MemTable::get(std::string_view user_key, std::uint64_t read_seq) const {
  std::shared_lock lock(mu_);
  return get_in(entries_->map, user_key, read_seq);
}

const MemTableVersion* MemTable::AscendingReader::get(std::string_view user_key, std::uint64_t read_seq) {
  if (!lock_.owns_lock()) {
    lock_ = std::shared_lock(table_->mu_);
    position_ = {};
  }
  return get_from(table_->entries_->map, position_, user_key, read_seq);
}

void MemTable::AscendingReader::release() {
  if (lock_.owns_lock()) lock_.unlock();
  position_ = {};
}

std::vector<SSTableEntry> MemTable::collect_scan(const KeyBound& lower, const KeyBound& upper, std::uint64_t read_seq,
                                                 std::size_t max_keys) const {
  std::shared_lock lock(mu_);
  return collect_in(entries_->map, lower, upper, read_seq, max_keys);
}

std::size_t MemTable::collect_scan_into(const KeyBound& lower, const KeyBound& upper, std::uint64_t read_seq,
                                        std::size_t max_keys, std::vector<SSTableEntry>& out) const {
  std::shared_lock lock(mu_);
  return collect_in(entries_->map, lower, upper, read_seq, max_keys,
                    [&](std::string_view user_key, const MemTableVersion& e, std::size_t slot) {
                      if (slot == out.size()) {
                        out.push_back(to_sstable_entry(user_key, e));
                        return;
                      }
                      SSTableEntry& to = out[slot];
                      to.key.assign(user_key);
                      if (!e.value) {
                        to.value.reset();
                      } else if (to.value) {
                        to.value->assign(*e.value);
                      } else {
                        to.value.emplace(*e.value);
                      }
                      to.seq = e.seq;
                      to.op_index = e.op_index;
                    });
}

bool MemTable::shows_any(const KeyBound& lower, const KeyBound& upper, std::uint64_t read_seq) const {
  std::shared_lock lock(mu_);
  return collect_in(entries_->map, lower, upper, read_seq, 1,
                    [](std::string_view, const MemTableVersion&, std::size_t) {}) > 0;
}

std::optional<std::string> MemTable::first_key_from(std::string_view start) const {
  std::shared_lock lock(mu_);
  const auto key = first_user_key_from(entries_->map, start);
  return key ? std::optional<std::string>(*key) : std::nullopt;
}

std::size_t MemTable::entry_count() const {
  std::shared_lock lock(mu_);
  return entries_->map.size();
}

std::shared_ptr<const ImmutableMemTable> MemTable::freeze() {
  std::unique_lock lock(mu_);
  std::shared_ptr<const MemTableEntries> frozen = std::exchange(entries_, std::make_shared<MemTableEntries>());
  sealed_ = false;
  const std::uint64_t size = approximate_size_.exchange(0, std::memory_order_acq_rel);
  const std::uint64_t lo = min_seq_.exchange(kMaxSequence, std::memory_order_acq_rel);
  const std::uint64_t hi = max_seq_.exchange(0, std::memory_order_acq_rel);
  return std::make_shared<const ImmutableMemTable>(std::move(frozen), size,
                                                   lo == kMaxSequence ? std::nullopt : std::optional(lo),
                                                   size == 0 ? std::nullopt : std::optional(hi));
}

std::shared_ptr<const ImmutableMemTable> MemTable::seal() {
  std::unique_lock lock(mu_);
  const std::uint64_t size = approximate_size_.load(std::memory_order_acquire);
  const std::uint64_t lo = min_seq_.load(std::memory_order_acquire);
  const std::uint64_t hi = max_seq_.load(std::memory_order_acquire);
  // Sealed only once the frozen table is made: a seal that runs out of
  // memory leaves the table open for inserts.
  auto sealed = std::make_shared<const ImmutableMemTable>(entries_, size,
                                                          lo == kMaxSequence ? std::nullopt : std::optional(lo),
                                                          size == 0 ? std::nullopt : std::optional(hi));
  sealed_ = true;
  return sealed;
}

ImmutableMemTable::ImmutableMemTable(std::shared_ptr<const MemTableEntries> entries,
                                     std::uint64_t approximate_size, std::optional<std::uint64_t> min_seq,
                                     std::optional<std::uint64_t> max_seq)
    : entries_(entries ? std::move(entries) : std::make_shared<const MemTableEntries>()),
      approximate_size_(approximate_size),
      min_seq_(min_seq),
      max_seq_(max_seq) {}

std::optional<MemTableEntry> ImmutableMemTable::get(std::string_view user_key, std::uint64_t read_seq) const {
  return get_in(entries_->map, user_key, read_seq);
}

const MemTableVersion* ImmutableMemTable::get_ascending(AscendingPosition& position, std::string_view user_key,
                                                        std::uint64_t read_seq) const {
  return get_from(entries_->map, position, user_key, read_seq);
}

std::vector<SSTableEntry> ImmutableMemTable::collect_scan(const KeyBound& lower, const KeyBound& upper,
                                                          std::uint64_t read_seq, std::size_t max_keys) const {
  return collect_in(entries_->map, lower, upper, read_seq, max_keys);
}

std::optional<SSTableEntry> ImmutableMemTable::next_visible_after(std::optional<std::string_view> after,
                                                                  std::string_view start,
                                                                  std::optional<std::string_view> end,
                                                                  std::optional<std::string_view> prefix,
                                                                  std::uint64_t read_seq) const {
  const MemTableMap& map = entries_->map;
  // Seek past whichever of `after` and `start` lies further on.
  auto it = after && *after >= start ? map.upper_bound(seek_last(*after)) : map.lower_bound(seek_first(start));
  for (; it != map.end(); ++it) {
    std::string_view user_key = split(it->first).user_key;
    if (after && user_key <= *after) continue;
    if (user_key < start) continue;
    if (end && user_key >= *end) return std::nullopt;
    if (prefix && !user_key.starts_with(*prefix)) return std::nullopt;
    if (it->second.seq > read_seq) continue;
    return to_sstable_entry(user_key, it->second);
  }
  return std::nullopt;
}

bool ImmutableMemTable::visit_versions_for_flush(std::uint64_t oldest_read_seq,
                                                 absl::FunctionRef<bool(const SSTableEntryView&)> visit) const {
  std::string_view current;
  bool have_current = false;
  bool floor_kept = false;       // the newest version at or below oldest_read_seq is out
  std::uint64_t kept_seq = 0;    // of the last version visited under `current`
  bool kept_any = false;         // under `current`
  for (const auto& [internal_key, entry] : entries_->map) {
    std::string_view user_key = split(internal_key).user_key;
    if (!have_current || user_key != current) {
      current = user_key;
      have_current = true;
      floor_kept = false;
      kept_any = false;
    }
    if (floor_kept) continue;
    // A lower operation index at a sequence already kept is hidden from every reader.
    if (kept_any && kept_seq == entry.seq) continue;
    const SSTableEntryView version{user_key, entry.value, entry.seq, entry.op_index};
    if (!visit(version)) return false;
    kept_any = true;
    kept_seq = entry.seq;
    if (entry.seq <= oldest_read_seq) floor_kept = true;
  }
  return true;
}

}  // namespace quivel_core
