#pragma once

// A commit-time guard over a stretch of keys. A check that found no key in
// a stretch (no other entry of a unique value, say) stays true only while
// no other transaction writes there, and neither store's conflict check
// sees an empty stretch: a scan records the keys it passed, never the ones
// created after its snapshot. A guard handed to sequence_at_commit makes
// the commit fail with a conflict when another commit since the
// transaction's start wrote or deleted any key inside, whether this
// transaction saw the key or not. The stores check the guards among a
// transaction's sequencers before they run them; run as a sequencer, a
// guard does nothing, which is also all a transaction that runs its
// sequencers at once (with no later commit to guard) can make of it.

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/kv/kv.h"
#include "core/try.h"

namespace quivel_core {

struct RangeGuard {
  std::string start;
  std::string end;  // exclusive

  Result<void> operator()(const CommitTimeReader&, WriteSet&) const { return {}; }
};

// Guards [start, end) until `txn` commits.
inline Result<void> guard_range(KVTransaction& txn, std::string start, std::string end) {
  return txn.sequence_at_commit(RangeGuard{std::move(start), std::move(end)});
}

// Fails with a conflict at the first guard among `sequencers` for which
// `written_since_start` (a Result<bool> of the guard) is true.
template <class F>
Result<void> check_range_guards(const std::vector<CommitSequencer>& sequencers, F&& written_since_start) {
  // A statement's rows often guard one stretch one after another (many
  // references to one parent), and such a run is checked once.
  const RangeGuard* last = nullptr;
  for (const CommitSequencer& sequencer : sequencers) {
    const RangeGuard* guard = sequencer.target<RangeGuard>();
    if (guard == nullptr) continue;
    if (last != nullptr && guard->start == last->start && guard->end == last->end) continue;
    last = guard;
    QUIVEL_TRY_ASSIGN(bool written, written_since_start(*guard));
    if (written) return fail(Error::TxnConflict{});
  }
  return {};
}

}  // namespace quivel_core
