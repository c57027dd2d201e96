#pragma once

// The committed side of a transaction's scan, handed out in place. Most
// scans of a loaded store find everything they can see in one place: the
// memtable the load filled, or the one table a flush or a reopen left. Such
// a scan walks that source straight through, with no merge and no copy of
// what it yields; any other scan merges its sources with LsmSnapshotScan.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/kv/memory.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/sstable_format.h"

namespace quivel_core {

// The keys of a scan's bounds as one range: from `start` on, below `end`
// when there is one. A prefix is folded in: the keys in [prefix, successor
// of prefix) are exactly those that begin with it (with no successor, every
// key from the prefix on).
struct WalkRange {
  std::string start;
  std::optional<std::string> end;

  explicit WalkRange(const ScanBounds& bounds);
  bool empty() const { return end && *end <= start; }
};

// The first block of table `t` that may hold a key of `range` with a
// version visible at read_seq, judged from its layout alone; none where no
// block can.
std::optional<std::size_t> first_block_of(const LiveSSTable& t, const WalkRange& range, std::uint64_t read_seq);

// Each key of the bounds that has a version visible at the read sequence,
// in order, with its newest such version (a deletion has no value).
class CommittedWalk {
 public:
  virtual ~CommittedWalk() = default;

  // The next key into `out`; false at the end. The value's view lasts
  // until the next step; the key's until a later step yields another key,
  // so a reader may keep it as its position across the end. An error
  // leaves the walk where it was: the next call reads the same block again.
  virtual Result<bool> next_view(SSTableEntryView& out) = 0;
};

using CommittedWalkPtr = std::unique_ptr<CommittedWalk>;

// The walk of `bounds` at read_seq over the store's current view. read_seq
// is a transaction's, taken by begin_read: the active memtable counts as a
// source only with a version visible there at the open, as every version
// that a later commit adds is newer.
CommittedWalkPtr open_committed_walk(const LsmKV& store, const ScanBounds& bounds, std::uint64_t read_seq);

// True when the walk of `bounds` at read_seq would yield nothing; false
// where it may yield a key, or where reading a table to tell failed. When
// true, `stored_to` (where given) is set to where a stretch from the
// bounds' start on ends that yields nothing at read_seq, at the bounds'
// end or past it (none: past the last key); it stays so, as later commits
// add only what read_seq does not see.
bool committed_walk_surely_empty(const LsmKV& store, const ScanBounds& bounds, std::uint64_t read_seq,
                                 std::optional<std::string>* stored_to = nullptr);

}  // namespace quivel_core
