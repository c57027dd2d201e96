#include "core/kv/empty_stretches.h"

#include <utility>

namespace quivel_core {

bool EmptyStretches::cover(std::string_view start, std::string_view end) const {
  for (std::size_t i = 0; i < count_; ++i) {
    const Stretch& s = kept_[i];
    if (s.from <= start && (!s.to || end <= *s.to)) return true;
  }
  return false;
}

void EmptyStretches::note(std::string_view from, std::string_view asked, std::optional<std::string> to) {
  if (to && *to <= asked) return;
  Stretch& s = kept_[next_];
  s.from.assign(from);
  s.to = std::move(to);
  next_ = (next_ + 1) % kKept;
  if (count_ < kKept) ++count_;
}

}  // namespace quivel_core
