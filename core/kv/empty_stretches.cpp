#include "core/kv/empty_stretches.h"

#include <algorithm>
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

std::vector<EmptyStretches::View> EmptyStretches::joined() const {
  std::vector<View> sorted;
  sorted.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    const Stretch& s = kept_[i];
    sorted.emplace_back(s.from, s.to ? std::optional<std::string_view>(*s.to) : std::nullopt);
  }
  std::ranges::sort(sorted, {}, &View::first);
  std::vector<View> joined;
  for (const View& s : sorted) {
    // A stretch that begins inside the last one, or where it ends, carries it on.
    if (!joined.empty() && (!joined.back().second || s.first <= *joined.back().second)) {
      std::optional<std::string_view>& to = joined.back().second;
      if (to && (!s.second || *s.second > *to)) to = s.second;
      continue;
    }
    joined.push_back(s);
  }
  return joined;
}

}  // namespace quivel_core
