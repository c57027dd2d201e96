#pragma once

// A commit-time guard over the keys under a prefix. A check that found no
// key there (no other entry of a unique value, say) stays true only while
// no other transaction writes there, and neither store's conflict check
// sees an empty stretch: a scan records the keys it passed, never the ones
// created after its snapshot. A guard handed to sequence_at_commit makes
// the commit fail with a conflict when another commit since the
// transaction's start wrote or deleted any key under the prefix, whether
// this transaction saw the key or not. The stores check the guards among a
// transaction's sequencers before they run them; run as a sequencer, a
// guard does nothing, which is also all a transaction that runs its
// sequencers at once (with no later commit to guard) can make of it.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/kv/kv.h"

namespace quivel_core {

// Guards every key that starts with `prefix`.
struct RangeGuard {
  std::string prefix;

  Result<void> operator()(const CommitTimeReader&, WriteSet&) const { return {}; }
};

// Guards the keys that start with `prefix` until `txn` commits.
inline Result<void> guard_prefix(KVTransaction& txn, std::string prefix) {
  return txn.sequence_at_commit(RangeGuard{std::move(prefix)});
}

// The guards among `sequencers` in ascending order of their prefixes, each
// prefix once: a commit checks them in one walk over its data, as it
// checks its writes. A statement's rows often guard one stretch after
// another (many references to one parent), or ascending ones (the entries
// of rows inserted in key order).
inline std::vector<const RangeGuard*> range_guards(const std::vector<CommitSequencer>& sequencers) {
  std::vector<const RangeGuard*> guards;
  for (const CommitSequencer& sequencer : sequencers) {
    const RangeGuard* guard = sequencer.target<RangeGuard>();
    if (guard != nullptr && (guards.empty() || guard->prefix != guards.back()->prefix)) guards.push_back(guard);
  }
  const auto order = [](const RangeGuard* a, const RangeGuard* b) { return a->prefix < b->prefix; };
  if (!std::is_sorted(guards.begin(), guards.end(), order)) std::sort(guards.begin(), guards.end(), order);
  guards.erase(std::unique(guards.begin(), guards.end(),
                           [](const RangeGuard* a, const RangeGuard* b) { return a->prefix == b->prefix; }),
               guards.end());
  return guards;
}

}  // namespace quivel_core
