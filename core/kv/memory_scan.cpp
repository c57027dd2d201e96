#include "core/kv/memory_scan.h"

#include <algorithm>

namespace quivel_core {

const KVPair* CommittedRun::peek() {
  if (next_ < buffer_.size()) return &buffer_[next_];
  if (exhausted_) return nullptr;
  std::optional<std::string> after;
  if (!buffer_.empty()) after = std::move(buffer_.back().key);
  buffer_.clear();
  buffer_.reserve(batch_);
  next_ = 0;
  exhausted_ = !pin_->store()->scan_at(bounds_, after ? &*after : nullptr, pin_->version(), batch_, buffer_);
  // Short scans stay cheap; long ones amortize the lock over bigger batches.
  // Each batch is as big as all before it, so the pairs read double from
  // batch to batch and stop at powers of two: a reader that wants 512 (a
  // statement's batch of rows) reads no pair past them.
  read_ += buffer_.size();
  batch_ = std::clamp<std::size_t>(read_, 16, 1024);
  return next_ < buffer_.size() ? &buffer_[next_] : nullptr;
}

KVPair CommittedRun::pop() {
  KVPair& p = buffer_[next_++];
  if (next_ == buffer_.size()) {
    // Keep the last key: the next batch starts after it.
    return KVPair{p.key, std::move(p.value)};
  }
  return std::move(p);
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

Result<std::optional<KVPair>> MergedCursor::next() {
  for (;;) {
    const KVPair* committed = run_.peek();
    const WriteSet::value_type* pending = pending_after(position_ ? &*position_ : nullptr);
    if (!committed && !pending) return std::optional<KVPair>();

    if (committed && (!pending || committed->key <= pending->first)) {
      if (auto r = record_read(committed->key); !r) return std::unexpected(r.error());
      KVPair pair = run_.pop();
      const bool overwritten = pending && pending->first == pair.key;
      if (overwritten && pending->second) pair.value = *pending->second;
      if (overwritten && !pending->second) {
        position_ = std::move(pair.key);
        continue;
      }
      position_ = pair.key;
      return std::optional<KVPair>(std::move(pair));
    }
    position_ = pending->first;
    if (pending->second) return std::optional<KVPair>(KVPair{pending->first, *pending->second});
  }
}

}  // namespace quivel_core
