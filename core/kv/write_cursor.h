#pragma once

// Finding and writing keys of a write set from the entry last found or
// written. A statement writes its keys mostly in ascending order (rows by
// row id, a sorted run of index entries) and reads a key just before it
// writes it, so the key it asks for next usually lies at, just after or
// just before the last one it found: two comparisons of keys that are in
// cache, where a search walks down a tree of hundreds of thousands of keys
// kept apart on the heap.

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

  // The first entry at or after `key`, or writes.end(), as lower_bound
  // finds it. A range read that asks what lies at a key it then writes
  // leaves the cursor where the write goes.
  WriteSet::iterator lower_bound(WriteSet& writes, std::string_view key) { return locate(writes, key); }

  void reset() { valid_ = false; }

 private:
  // The first entry at or after `key`, as lower_bound finds it; the cursor
  // stays there.
  WriteSet::iterator locate(WriteSet& writes, std::string_view key) {
    // The size check catches a clear or a move that skipped reset().
    if (valid_ && size_ == writes.size()) {
      if (last_ == writes.end()) {
        if (writes.empty() || compare_bytes(std::prev(last_)->first, key) < 0) return last_;
      } else {
        const int order = compare_bytes(key, last_->first);
        if (order == 0) return last_;
        // Past the last entry when that is the one written last: a run of
        // ascending keys appends each without a step or a second comparison.
        if (order > 0 && last_is_end_) return remember(writes, writes.end(), false);
        if (order > 0) {
          auto next = std::next(last_);
          if (next == writes.end() || compare_bytes(key, next->first) <= 0) return remember(writes, next, false);
        } else if (last_ == writes.begin() || compare_bytes(std::prev(last_)->first, key) < 0) {
          // Just before the entry the cursor is on: where a key read as
          // absent, or the next key of a run that stops short of the
          // entries after it, is written.
          return last_;
        }
      }
    }
    return remember(writes, writes.lower_bound(key), false);
  }

  // A key known to be absent, placed at `at`. try_emplace builds the entry
  // in its slot from the strings; emplace_hint would build it aside first
  // and move it in, twice the string moves of every new key.
  static WriteSet::iterator insert_before(WriteSet& writes, WriteSet::iterator at, std::string&& key,
                                          std::optional<std::string>&& value) {
    return writes.try_emplace(at, std::move(key), std::move(value));
  }

  // `last`: whether `at` is known to be the write set's last entry.
  WriteSet::iterator remember(const WriteSet& writes, WriteSet::iterator at, bool last) {
    last_ = at;
    size_ = writes.size();
    valid_ = true;
    last_is_end_ = last;
    return at;
  }

  WriteSet::iterator last_;  // may be writes.end()
  std::size_t size_ = 0;
  bool valid_ = false;
  bool last_is_end_ = false;  // nothing follows last_
};

}  // namespace quivel_core
