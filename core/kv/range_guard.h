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

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <cstring>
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

// The short guards of a transaction in the order given, each held as the
// bytes of its prefix past those it shares with the one before: a unique
// index guards the value of every row a statement inserts, a bulk insert's
// values come in order and share most of their bytes, and at sixteen bytes
// a guard they took 16 MB over a million-row load.
class ShortGuards {
 public:
  // How many there were, to go back to.
  struct Mark {
    std::size_t count = 0;
    std::size_t bytes = 0;
  };

  void push_back(std::string_view prefix);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Whether each prefix sorts at or after the one before.
  bool ascending() const { return ascending_; }
  Mark mark() const { return Mark{count_, bytes_.size()}; }
  void truncate(Mark mark);
  void clear() { *this = ShortGuards(); }
  // Hands each prefix to `read` in the order given, each view valid only
  // during its call; the first error stops the walk.
  Result<void> for_each(absl::FunctionRef<Result<void>(std::string_view prefix)> read) const;

 private:
  // Per prefix: the bytes it shares with the one before, its own bytes'
  // count (a byte each, as a short prefix has at most 15), its own bytes.
  std::string bytes_;
  std::string last_;
  std::size_t count_ = 0;
  bool ascending_ = true;
};

// The sequencers a transaction hands its commit, in the order given. The
// short guards among them are held apart (see ShortGuards). A guard does
// nothing when run, so running the others in order is running them all.
class CommitSequencers {
 public:
  // How many of each a transaction held, to go back to.
  struct Mark {
    std::size_t sequencers = 0;
    ShortGuards::Mark short_guards;
  };

  void push_back(CommitSequencer sequencer) {
    if (const auto* guard = sequencer.target<ShortRangeGuard>()) {
      short_guards_.push_back(guard->prefix());
    } else {
      sequencers_.push_back(std::move(sequencer));
    }
  }
  bool empty() const { return sequencers_.empty() && short_guards_.empty(); }
  Mark mark() const { return Mark{sequencers_.size(), short_guards_.mark()}; }
  void truncate(Mark mark) {
    if (mark.sequencers < sequencers_.size()) sequencers_.resize(mark.sequencers);
    short_guards_.truncate(mark.short_guards);
  }
  void clear() {
    sequencers_.clear();
    short_guards_.clear();
  }

  // Every sequencer but the short guards, in order.
  std::vector<CommitSequencer>& others() { return sequencers_; }
  const std::vector<CommitSequencer>& others() const { return sequencers_; }
  const ShortGuards& short_guards() const { return short_guards_; }

 private:
  std::vector<CommitSequencer> sequencers_;
  ShortGuards short_guards_;
};

// Hands `check` the prefixes the guards among `sequencers` guard,
// ascending, each once: a commit checks them in one walk over its data, as
// it checks its writes. A statement's rows often guard one stretch after
// another (many references to one parent), or ascending ones (the entries
// of rows inserted in key order), which are walked where they are held.
// The first error stops the walk.
Result<void> for_each_range_guard(const CommitSequencers& sequencers,
                                  absl::FunctionRef<Result<void>(std::string_view prefix)> check);

}  // namespace quivel_core
