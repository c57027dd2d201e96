#pragma once

// The merge of a transaction's pending writes over the committed data it
// sees, shared by plain in-memory scans and session-owned cursors. The
// committed side reads ahead in small batches under a brief shared lock; a
// pinned snapshot keeps what it reads stable between batches, so no lock is
// held from one step to the next.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/kv/kv.h"
#include "core/kv/memory.h"

namespace quivel_core {

// The committed pairs visible at a snapshot inside some bounds, in order.
// Each batch is read over the pairs of the one before, so a long scan
// copies the store's bytes into buffers it already has.
class CommittedRun {
 public:
  // `buffer`: the pairs of an earlier run, whose strings this one writes
  // over instead of allocating its own.
  CommittedRun(SnapshotPinPtr pin, ScanBounds bounds, std::vector<KVPair> buffer = {})
      : pin_(std::move(pin)), bounds_(std::move(bounds)), buffer_(std::move(buffer)) {}

  // The next pair, or null at the end; valid until the next peek after a
  // skip. Inline for the steps inside a batch, which are most of them.
  const KVPair* peek() { return next_ < filled_ ? &buffer_[next_] : refill(); }
  // Passes the pair peek returned.
  void skip() {
    if (++next_ == filled_) {
      keep_last();
    } else {
      passed_ = &buffer_[next_ - 1].key;
    }
  }
  // The key of the pair passed last, null before the first: valid until
  // the next skip, across the peek that refills the batch.
  const std::string* passed() const { return passed_; }

  const ScanBounds& bounds() const { return bounds_; }
  std::uint64_t snapshot() const { return pin_->version(); }
  // Hands the batch's pairs on to a later run; this one is done with them.
  std::vector<KVPair> release_buffer() {
    filled_ = next_ = 0;
    exhausted_ = true;
    return std::move(buffer_);
  }

 private:
  // peek past the batch: reads the next one, if any.
  const KVPair* refill();
  // skip past the batch's last pair.
  void keep_last();

  SnapshotPinPtr pin_;
  ScanBounds bounds_;
  std::vector<KVPair> buffer_;  // the batch is its first filled_ pairs
  std::size_t filled_ = 0;
  std::size_t next_ = 0;
  std::size_t batch_ = 16;
  std::size_t read_ = 0;  // pairs read so far
  std::string after_;     // the last key of the batch before, once one was read
  const std::string* passed_ = nullptr;
  bool exhausted_ = false;
};

// The write-set side of a scan. A scan asks for the entry after each
// position it passes, and positions only grow: while the write set keeps
// its shape (no key added or removed, which is what invalidates its
// iterators) the answer is the last one or the entry after it, so a step
// costs no search of a set that may hold a whole bulk statement's keys.
class PendingCursor {
 public:
  // The entry, valid until the write set next changes, or null. `shape`
  // changes whenever a key is added to or removed from `writes`.
  const WriteSet::value_type* after(const WriteSet& writes, std::uint64_t shape, const ScanBounds& bounds,
                                    const std::string* after);

 private:
  WriteSet::const_iterator at_;
  std::uint64_t shape_ = 0;
  bool known_ = false;
};

// Steps through committed and pending entries in key order; a pending write
// wins over the committed value of its key and a pending deletion hides it.
class MergedCursor {
 public:
  virtual ~MergedCursor() = default;

  // The next live pair, or nullopt at the end.
  Result<std::optional<KVPair>> next();
  // The same as views into the committed run's batch or the write set,
  // valid until the next step or the next write of the transaction.
  Result<std::optional<KVView>> next_view();

 protected:
  // `writes` and `shape` (see PendingCursor) are the transaction's, which
  // outlives the cursor.
  MergedCursor(SnapshotPinPtr pin, ScanBounds bounds, const WriteSet& writes, const std::uint64_t& shape,
               std::vector<KVPair> buffer = {});

  const ScanBounds& bounds() const { return run_.bounds(); }
  // The committed run's pairs, for a later cursor; this one ends.
  std::vector<KVPair> release_buffer() { return run_.release_buffer(); }
  // Called for the first committed key the cursor reads. The keys it reads
  // are every committed key from that one to last_read(), in order.
  virtual Result<void> first_read(const std::string& key) = 0;
  // The last committed key read, null before the first; valid until the
  // next step.
  const std::string* last_read() const { return run_.passed(); }

 private:
  // The write-set entry after `after` (from the start when null), valid
  // until the write set next changes, or null.
  const WriteSet::value_type* pending_after(const std::string* after);

  CommittedRun run_;
  const WriteSet* writes_;
  const std::uint64_t* shape_;
  PendingCursor pending_;
  // Once the write set held no entry past the position inside the bounds,
  // at shape none_shape_: it holds none until a key joins it, the bounds
  // admitting no key again past one they refuse (`monotone_`).
  bool monotone_;
  bool none_ = false;
  std::uint64_t none_shape_ = 0;
  bool read_any_ = false;
  // The key of the pair returned or passed last, null before the first:
  // the run's own key, or for a pending pair its copy in pending_key_ (a
  // write may move the entry).
  const std::string* position_ = nullptr;
  std::string pending_key_;
};

}  // namespace quivel_core
