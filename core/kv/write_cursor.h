#pragma once

// Finding and writing keys of a write set from the entry last found or
// written. A statement writes its keys mostly in ascending order (rows by
// row id, a sorted run of index entries) and reads a key just before it
// writes it, so the key it asks for next usually lies at, just after or
// just before the last one it found: two comparisons of keys that are in
// cache, where a search walks down a tree of hundreds of thousands of keys
// kept apart on the heap.

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/kv/kv.h"

namespace quivel_core {

// Whoever holds one changes its write set only through it, or calls
// reset() after any other change (a clear, a savepoint restore, a move).
// It keeps a place in each of the set's parts: a row's key and its index
// entry's lie in two, and each goes on from its own last write.
class WriteCursor {
 public:
  using Tree = WriteSet::Tree;

  // The entry of `key`, or writes.end().
  WriteSet::iterator find(WriteSet& writes, std::string_view key) {
    const int p = WriteSet::part_of(key);
    Tree& tree = writes.part(p);
    auto at = spots_[p].locate(tree, key);
    return at != tree.end() && at->first == key ? writes.in_part(p, at) : writes.end();
  }

  // Sets `key` to `value`, replacing a pending write of it; true when the
  // key is new to the write set.
  bool assign(WriteSet& writes, std::string&& key, std::optional<std::string>&& value) {
    return assign_value(writes, std::move(key), WriteValue(std::move(value)));
  }
  // The same with a value already in the write set's form, taken over.
  bool assign_value(WriteSet& writes, std::string&& key, WriteValue&& value) {
    const int p = WriteSet::part_of(key);
    Tree& tree = writes.part(p);
    Spot& spot = spots_[p];
    auto at = spot.locate(tree, key);
    if (at != tree.end() && at->first == key) {
      at->second = std::move(value);
      spot.remember(tree, at, false);
      return false;
    }
    const bool last = at == tree.end();
    spot.remember(tree, insert_before(tree, at, key, std::move(value)), last);
    return true;
  }

  // Adds `key` with `value` unless the write set holds the key already:
  // the key's entry, valid until the next write, and true when added.
  std::pair<WriteSet::value_type*, bool> add(WriteSet& writes, std::string&& key, std::optional<std::string>&& value) {
    const int p = WriteSet::part_of(key);
    Tree& tree = writes.part(p);
    Spot& spot = spots_[p];
    auto at = spot.locate(tree, key);
    if (at != tree.end() && at->first == key) {
      spot.remember(tree, at, false);
      return {&*at, false};
    }
    const bool last = at == tree.end();
    at = spot.remember(tree, insert_before(tree, at, key, WriteValue(std::move(value))), last);
    return {&*at, true};
  }

  // The first entry at or after `key`, or writes.end(), as lower_bound
  // finds it. A range read that asks what lies at a key it then writes
  // leaves the cursor where the write goes.
  WriteSet::iterator lower_bound(WriteSet& writes, std::string_view key) {
    const int p = WriteSet::part_of(key);
    return writes.in_part(p, spots_[p].locate(writes.part(p), key));
  }

  void reset() {
    for (Spot& spot : spots_) spot.valid = false;
  }

 private:
  // The place of the last key found or written in one part.
  struct Spot {
    Tree::iterator last;  // may be the part's end()
    std::size_t size = 0;
    bool valid = false;
    bool last_is_end = false;  // nothing follows `last`

    // The first entry at or after `key`, as lower_bound finds it; the
    // spot stays there.
    Tree::iterator locate(Tree& tree, std::string_view key) {
      // The size check catches a clear or a move that skipped reset().
      if (valid && size == tree.size()) {
        if (last == tree.end()) {
          if (tree.empty() || compare_bytes(std::prev(last)->first, key) < 0) return last;
        } else {
          const int order = compare_bytes(key, last->first);
          if (order == 0) return last;
          // Past the last entry when that is the one written last: a run
          // of ascending keys appends each without a step or a second
          // comparison.
          if (order > 0 && last_is_end) return remember(tree, tree.end(), false);
          if (order > 0) {
            auto next = std::next(last);
            if (next == tree.end() || compare_bytes(key, next->first) <= 0) return remember(tree, next, false);
          } else if (last == tree.begin() || compare_bytes(std::prev(last)->first, key) < 0) {
            // Just before the entry the spot is on: where a key read as
            // absent, or the next key of a run that stops short of the
            // entries after it, is written.
            return last;
          }
        }
      }
      return remember(tree, tree.lower_bound(key), false);
    }

    // `at_end`: whether `at` is known to be the part's last entry.
    Tree::iterator remember(const Tree& tree, Tree::iterator at, bool at_end) {
      last = at;
      size = tree.size();
      valid = true;
      last_is_end = at_end;
      return at;
    }
  };

  // A key known to be absent, placed at `at`. try_emplace builds the entry
  // in its slot; emplace_hint would build it aside first and move it in,
  // twice the moves of every new key. The key and the value are made
  // before the tree is touched, as WriteSet's own insertions make them.
  static Tree::iterator insert_before(Tree& tree, Tree::iterator at, std::string_view key, WriteValue&& value) {
    return tree.try_emplace(at, InlineKey(key), std::move(value));
  }

  std::array<Spot, WriteSet::kParts> spots_;
};

}  // namespace quivel_core
