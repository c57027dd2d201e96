// The version chains of the in-memory store and the bytes behind them:
// placing a commit's writes as versions (taken back whole when memory
// runs out part-way), pruning the versions no snapshot reads, and the
// value arena, packed values and its compaction.

#include "core/kv/memory.h"

#include <new>
#include <string>
#include <vector>

#include "core/internal_fault.h"
#include "core/kv/lower_bound_from.h"
#include "core/kv/write_fetcher.h"

namespace quivel_core {

namespace {

// Dead arena bytes below which the store never copies its values.
constexpr std::size_t kCompactionFloor = std::size_t{1} << 20;
// Writes a commit applies between two erasures of the applied ones from its
// write set: a few dozen of its nodes.
constexpr std::size_t kAppliedBatch = 1024;

}  // namespace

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

void MemoryKV::pack_values(const std::vector<LongValue>& values, std::uint64_t version) {
  for (const auto& [key, unpacked] : values) {
    // Only commits change the data, and this one holds the commit lock: the
    // value stays where it is while it is packed, and readers go on
    // reading it meanwhile.
    const auto it = data_.find(key);
    if (it == data_.end()) continue;
    const Version& newest = it->second.back();
    if (newest.version != version || !newest.has_value() || packed_of(newest) != nullptr) continue;
    // One kept unpacked becomes a packed value of its bytes as they stand,
    // taken over in their buffer, so that a reader holds it as it holds a
    // packed one instead of copying it whole.
    std::unique_ptr<PackedValue> packed;
    try {
      packed = unpacked ? std::make_unique<PackedValue>() : PackedValue::pack(newest.value());
    } catch (const std::bad_alloc&) {
    }
    if (!packed) continue;
    PackedValue* value = packed.get();
    const char* at = reinterpret_cast<const char*>(value);
    std::unique_lock lock(data_mutex_);
    try {
      packed_.emplace(at, std::move(packed));
    } catch (const std::bad_alloc&) {
      continue;
    }
    Version& v = it->second.back();
    const std::string_view raw = v.value();
    if (unpacked) {
      std::optional<std::string> bytes = arena_.hand_back(raw);
      if (!bytes) {
        packed_.erase(at);
        continue;
      }
      value->hold(std::move(*bytes));
      v.data = at;
      continue;
    }
    v.data = at;
    arena_.release(raw);
  }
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

}  // namespace quivel_core
