#pragma once

// WriteFetcher: fetches the bytes of a write set's entries some way ahead
// of a walk over them. A transaction of many statements leaves its key and
// value strings all over the heap, each a cache miss where a commit's walk
// first reads it; fetched this many entries ahead, the misses overlap
// instead of following one another.

#include <cstddef>

#include "core/kv/kv.h"

namespace quivel_core {

class WriteFetcher {
 public:
  static constexpr std::size_t kAhead = 16;

  // Starts kAhead entries in front of a walk at `from`; again after
  // anything moved the entries.
  WriteFetcher(WriteSet::const_iterator from, WriteSet::const_iterator end) : ahead_(from), end_(end) {
    for (std::size_t i = 0; i < kAhead; ++i) step();
  }

  // Once per step of the walk.
  void step() {
    if (ahead_ == end_) return;
    __builtin_prefetch(ahead_->first.data());
    if (ahead_->second) __builtin_prefetch(ahead_->second->data());
    ++ahead_;
  }

 private:
  WriteSet::const_iterator ahead_;
  WriteSet::const_iterator end_;
};

}  // namespace quivel_core
