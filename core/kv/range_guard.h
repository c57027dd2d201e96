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
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The same for a prefix of up to 15 bytes, held in place. A unique index
// guards the value of every row inserted, and std::function keeps a functor
// of 16 trivially copyable bytes inside itself: a guard with a string costs
// a heap block a row besides, 48 MB over a million-row load.
struct ShortRangeGuard {
  static constexpr std::size_t kMax = 15;
  char bytes[kMax];
  unsigned char size;

  std::string_view prefix() const { return std::string_view(bytes, size); }
  Result<void> operator()(const CommitTimeReader&, WriteSet&) const { return {}; }
};

// Guards the keys that start with `prefix` until `txn` commits.
inline Result<void> guard_prefix(KVTransaction& txn, std::string prefix) {
  if (prefix.size() > ShortRangeGuard::kMax) return txn.sequence_at_commit(RangeGuard{std::move(prefix)});
  ShortRangeGuard guard{};
  std::memcpy(guard.bytes, prefix.data(), prefix.size());
  guard.size = static_cast<unsigned char>(prefix.size());
  return txn.sequence_at_commit(guard);
}

// The prefix a sequencer guards, when it is a guard.
inline std::optional<std::string_view> guarded_prefix(const CommitSequencer& sequencer) {
  if (const auto* guard = sequencer.target<ShortRangeGuard>()) return guard->prefix();
  if (const auto* guard = sequencer.target<RangeGuard>()) return std::string_view(guard->prefix);
  return std::nullopt;
}

// The sequencers a transaction hands its commit, in the order given. The
// short guards among them are held apart as their sixteen bytes: a unique
// index guards every row a statement inserts, and as std::function each
// took twice that in a vector that doubles, 34 MB over a million-row load.
// A guard does nothing when run, so running the others in order is running
// them all.
class CommitSequencers {
 public:
  // How many of each a transaction held, to go back to.
  struct Mark {
    std::size_t sequencers = 0;
    std::size_t short_guards = 0;
  };

  void push_back(CommitSequencer sequencer) {
    if (const auto* guard = sequencer.target<ShortRangeGuard>()) {
      if (!short_guards_) short_guards_ = std::make_unique<std::deque<ShortRangeGuard>>();
      short_guards_->push_back(*guard);
    } else {
      sequencers_.push_back(std::move(sequencer));
    }
  }
  bool empty() const { return sequencers_.empty() && short_guards().empty(); }
  Mark mark() const { return Mark{sequencers_.size(), short_guards().size()}; }
  void truncate(Mark mark) {
    if (mark.sequencers < sequencers_.size()) sequencers_.resize(mark.sequencers);
    if (mark.short_guards < short_guards().size()) short_guards_->resize(mark.short_guards);
  }
  void clear() {
    sequencers_.clear();
    short_guards_.reset();
  }

  // Every sequencer but the short guards, in order.
  std::vector<CommitSequencer>& others() { return sequencers_; }
  const std::vector<CommitSequencer>& others() const { return sequencers_; }
  const std::deque<ShortRangeGuard>& short_guards() const {
    static const std::deque<ShortRangeGuard> kNone;
    return short_guards_ ? *short_guards_ : kNone;
  }

 private:
  std::vector<CommitSequencer> sequencers_;
  // Made at the first short guard: an empty deque allocates, and most
  // transactions guard nothing.
  std::unique_ptr<std::deque<ShortRangeGuard>> short_guards_;
};

// The prefixes the guards among `sequencers` guard, ascending, each once: a
// commit checks them in one walk over its data, as it checks its writes. A
// statement's rows often guard one stretch after another (many references
// to one parent), or ascending ones (the entries of rows inserted in key
// order). The views point into `sequencers`.
inline std::vector<std::string_view> range_guards(const CommitSequencers& sequencers) {
  std::vector<std::string_view> guards;
  const auto add = [&](std::string_view prefix) {
    if (guards.empty() || prefix != guards.back()) guards.push_back(prefix);
  };
  for (const ShortRangeGuard& guard : sequencers.short_guards()) add(guard.prefix());
  for (const CommitSequencer& sequencer : sequencers.others()) {
    if (const std::optional<std::string_view> prefix = guarded_prefix(sequencer)) add(*prefix);
  }
  if (!std::is_sorted(guards.begin(), guards.end())) std::sort(guards.begin(), guards.end());
  guards.erase(std::unique(guards.begin(), guards.end()), guards.end());
  return guards;
}

}  // namespace quivel_core
