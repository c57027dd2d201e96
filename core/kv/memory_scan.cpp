#include "core/kv/memory_scan.h"

#include <algorithm>

namespace quivel_core {

const KVPair* CommittedRun::peek() {
  if (next_ < buffer_.size()) return &buffer_[next_];
  if (exhausted_) return nullptr;
  std::optional<std::string> after;
  if (!buffer_.empty()) after = std::move(buffer_.back().key);
  buffer_.clear();
  next_ = 0;
  exhausted_ = !pin_->store()->scan_at(bounds_, after ? &*after : nullptr, pin_->version(), batch_, buffer_);
  // Short scans stay cheap; long ones amortize the lock over bigger batches.
  batch_ = std::min<std::size_t>(batch_ * 2, 1024);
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

std::optional<PendingEntry> first_pending(const WriteSet& writes, const ScanBounds& bounds,
                                          const std::string* after) {
  auto it = after ? writes.upper_bound(*after) : writes.lower_bound(bounds.start);
  if (it == writes.end() || !bounds.admits(it->first)) return std::nullopt;
  return PendingEntry{it->first, it->second};
}

Result<std::optional<KVPair>> MergedCursor::next() {
  for (;;) {
    const KVPair* committed = run_.peek();
    std::optional<PendingEntry> pending = pending_after(position_ ? &*position_ : nullptr);
    if (!committed && !pending) return std::optional<KVPair>();

    std::optional<std::string> value;
    if (committed && (!pending || committed->key <= pending->first)) {
      if (auto r = record_read(committed->key); !r) return std::unexpected(r.error());
      KVPair pair = run_.pop();
      if (pending && pending->first == pair.key) {
        value = std::move(pending->second);
      } else {
        value = std::move(pair.value);
      }
      position_ = std::move(pair.key);
    } else {
      value = std::move(pending->second);
      position_ = std::move(pending->first);
    }
    if (value) return std::optional<KVPair>(KVPair{*position_, std::move(*value)});
  }
}

}  // namespace quivel_core
