#include "core/kv/memory_scan.h"

#include <algorithm>

#include "core/try.h"

namespace quivel_core {

const KVPair* CommittedRun::refill() {
  if (exhausted_) return nullptr;
  const bool first = read_ == 0;
  next_ = 0;
  exhausted_ = !pin_->store()->scan_into(bounds_, first ? nullptr : &after_, pin_->version(), batch_, buffer_, filled_);
  // Short scans stay cheap; long ones amortize the lock over bigger batches.
  // Each batch is as big as all before it, so the pairs read double from
  // batch to batch and stop at powers of two: a reader that wants 512 (a
  // statement's batch of rows) reads no pair past them.
  read_ += filled_;
  batch_ = std::clamp<std::size_t>(read_, 16, 256);
  return next_ < filled_ ? &buffer_[next_] : nullptr;
}

void CommittedRun::keep_last() {
  // Keep the last key: the next batch starts after it, and is read over
  // the pairs of this one.
  after_.assign(buffer_[filled_ - 1].key);
  passed_ = &after_;
}

const WriteSet::value_type* PendingCursor::after(const WriteSet& writes, std::uint64_t shape,
                                                 const ScanBounds& bounds, const std::string* after) {
  if (!known_ || shape != shape_) {
    at_ = after ? writes.upper_bound(*after) : writes.lower_bound(bounds.start);
  } else if (at_ != writes.end() && after) {
    // at_ was the first entry past an earlier position, so nothing lies
    // between that position and at_.
    if (*after == at_->first) {
      ++at_;
    } else if (*after > at_->first) {
      at_ = writes.upper_bound(*after);
    }
  }
  known_ = true;
  shape_ = shape;
  if (at_ == writes.end() || !bounds.admits(at_->first)) return nullptr;
  return &*at_;
}

MergedCursor::MergedCursor(SnapshotPinPtr pin, ScanBounds bounds, const WriteSet& writes, const std::uint64_t& shape,
                           std::vector<KVPair> buffer)
    : run_(std::move(pin), std::move(bounds), std::move(buffer)),
      writes_(&writes),
      shape_(&shape),
      // Past a key at or above the prefix that lacks it, no key has it.
      monotone_(!run_.bounds().prefix || run_.bounds().start >= *run_.bounds().prefix) {}

const WriteSet::value_type* MergedCursor::pending_after(const std::string* after) {
  // Most scans have no pending write ahead of them: each step then costs
  // one comparison instead of a look at the write set.
  if (none_ && *shape_ == none_shape_) return nullptr;
  const WriteSet::value_type* pending = pending_.after(*writes_, *shape_, bounds(), after);
  none_ = pending == nullptr && monotone_;
  none_shape_ = *shape_;
  return pending;
}

Result<std::optional<KVView>> MergedCursor::next_view() {
  for (;;) {
    const KVPair* committed = run_.peek();
    const WriteSet::value_type* pending = pending_after(position_);
    if (!committed && !pending) return std::optional<KVView>();

    if (committed && (!pending || committed->key <= pending->first)) {
      if (!read_any_) {
        if (auto r = first_read(committed->key); !r) return std::unexpected(r.error());
        read_any_ = true;
      }
      // The pair stays in the run's batch until the next peek.
      const bool overwritten = pending && pending->first == committed->key;
      const std::string_view value =
          overwritten && pending->second ? std::string_view(*pending->second) : std::string_view(committed->value);
      const bool deleted = overwritten && !pending->second;
      run_.skip();
      position_ = run_.passed();
      if (deleted) continue;
      return std::optional<KVView>(KVView{*position_, value});
    }
    pending_key_.assign(pending->first);
    position_ = &pending_key_;
    if (pending->second) return std::optional<KVView>(KVView{*position_, *pending->second});
  }
}

Result<std::optional<KVPair>> MergedCursor::next() {
  QUIVEL_TRY_ASSIGN(const std::optional<KVView> view, next_view());
  if (!view) return std::optional<KVPair>();
  return std::optional<KVPair>(KVPair{std::string(view->key), std::string(view->value)});
}

}  // namespace quivel_core
