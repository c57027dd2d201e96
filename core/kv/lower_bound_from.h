#pragma once

// A lower bound in an ordered map found by stepping from a known position
// where the key lies close, as a walk over keys in ascending order finds
// it: the in-memory store's reads and commits walk their keys alongside
// the data this way.

#include <string_view>

#include "core/bytes.h"

namespace quivel_core {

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

}  // namespace quivel_core
