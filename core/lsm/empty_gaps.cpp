/*
 * Remembers up to four key stretches in a ring, and answers lookups from them under one mutex.
 */
#include "core/lsm/empty_gaps.h"

namespace quivel_core {

bool EmptyGaps::cover(std::string_view start, std::string_view end) const {
  // One stretch must cover the whole range: [a, c) and [c, f) noted apart do not answer [b, d).
  return find([&](const Gap& gap) { return std::string_view(gap.from) <= start && end <= std::string_view(gap.to); },
              nullptr);
}

bool EmptyGaps::cover(std::string_view key, Stretch* found) const {
  return find([&](const Gap& gap) { return std::string_view(gap.from) <= key && key < std::string_view(gap.to); },
              found);
}

bool EmptyGaps::find(absl::FunctionRef<bool(const Gap&)> holds, Stretch* found) const {
  if (!noted_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mutex_);
  for (const Gap& gap : gaps_) {
    if (gap.to.empty() || !holds(gap)) continue;
    if (found != nullptr) *found = {gap.from, gap.to};
    return true;
  }
  return false;
}

void EmptyGaps::note(std::string_view from, std::string_view to) {
  // Dropping empty and reversed stretches also keeps out an empty `to`, which find takes for an
  // unused place.
  if (to <= from) return;
  std::lock_guard lock(mutex_);
  Gap& gap = gaps_[next_];
  next_ = (next_ + 1) % kGaps;
  gap.from.assign(from);
  gap.to.assign(to);
  noted_.store(true, std::memory_order_release);
}

}  // namespace quivel_core
