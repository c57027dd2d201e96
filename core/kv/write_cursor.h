#pragma once

// Finding and writing keys of a write set from the entry written last.
// A statement writes its keys mostly in ascending order (rows by row id, a
// sorted run of index entries) and reads a key just before it writes it,
// so the key it asks for next usually lies at or just after the last one
// written: two comparisons of keys that are in cache, where a search walks
// down a tree of hundreds of thousands of keys kept apart on the heap.

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/kv/kv.h"

namespace quivel_core {

// Whoever holds one changes its write set only through it, or calls
// reset() after any other change (a clear, a savepoint restore, a move).
class WriteCursor {
 public:
  // The entry of `key`, or writes.end().
  WriteSet::iterator find(WriteSet& writes, std::string_view key) {
    auto at = locate(writes, key);
    return at != writes.end() && at->first == key ? at : writes.end();
  }

  // Sets `key` to `value`, replacing a pending write of it; true when the
  // key is new to the write set.
  bool assign(WriteSet& writes, std::string&& key, std::optional<std::string>&& value) {
    auto at = locate(writes, key);
    if (at != writes.end() && at->first == key) {
      at->second = std::move(value);
      remember(writes, at, false);
      return false;
    }
    const bool last = at == writes.end();
    remember(writes, insert_before(writes, at, std::move(key), std::move(value)), last);
    return true;
  }

  // Adds `key` with `value` unless the write set holds the key already;
  // true when added.
  bool add(WriteSet& writes, std::string&& key, std::optional<std::string>&& value) {
    auto at = locate(writes, key);
    if (at != writes.end() && at->first == key) {
      remember(writes, at, false);
      return false;
    }
    const bool last = at == writes.end();
    remember(writes, insert_before(writes, at, std::move(key), std::move(value)), last);
    return true;
  }

  void reset() { valid_ = false; }

 private:
  // The first entry at or after `key`, as lower_bound finds it.
  WriteSet::iterator locate(WriteSet& writes, std::string_view key) {
    // The size check catches a clear or a move that skipped reset().
    if (valid_ && size_ == writes.size()) {
      const int order = key.compare(last_->first);
      if (order == 0) return last_;
      // Past the last entry when that is the one written last: a run of
      // ascending keys appends each without a step or a second comparison.
      if (order > 0 && last_is_end_) return writes.end();
      if (order > 0) {
        auto next = std::next(last_);
        if (next == writes.end() || key <= std::string_view(next->first)) return next;
      }
    }
    return writes.lower_bound(key);
  }

  // A key known to be absent, placed at `at`. try_emplace builds the entry
  // in its slot from the strings; emplace_hint would build it aside first
  // and move it in, twice the string moves of every new key.
  static WriteSet::iterator insert_before(WriteSet& writes, WriteSet::iterator at, std::string&& key,
                                          std::optional<std::string>&& value) {
    return writes.try_emplace(at, std::move(key), std::move(value));
  }

  // `last`: whether `at` is known to be the write set's last entry.
  void remember(const WriteSet& writes, WriteSet::iterator at, bool last) {
    last_ = at;
    size_ = writes.size();
    valid_ = true;
    last_is_end_ = last;
  }

  WriteSet::iterator last_;
  std::size_t size_ = 0;
  bool valid_ = false;
  bool last_is_end_ = false;  // nothing follows last_
};

}  // namespace quivel_core
