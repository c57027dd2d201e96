#include "core/lsm/empty_gaps.h"

namespace quivel_core {

bool EmptyGaps::cover(std::string_view start, std::string_view end) const {
  std::lock_guard lock(mutex_);
  for (const Gap& gap : gaps_) {
    if (!gap.to.empty() && std::string_view(gap.from) <= start && end <= std::string_view(gap.to)) return true;
  }
  return false;
}

void EmptyGaps::note(std::string_view from, std::string_view to) {
  if (to <= from) return;
  std::lock_guard lock(mutex_);
  Gap& gap = gaps_[next_];
  next_ = (next_ + 1) % kGaps;
  gap.from.assign(from);
  gap.to.assign(to);
}

}  // namespace quivel_core
