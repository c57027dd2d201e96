/*
 * Remembers up to four key ranges found empty and uses them to split a run of writes into those
 * known to have had no value and those whose images must be read. note fills a ring of slots,
 * cover tests a range against the slots one at a time, and joined sorts and merges them into the
 * ascending list that visit_known_empty walks in step with the writes.
 */
#include "core/kv/empty_stretches.h"

#include <algorithm>
#include <utility>

#include "core/try.h"

namespace quivel_core {

bool EmptyStretches::cover(std::string_view start, std::string_view end) const {
  for (std::size_t i = 0; i < count_; ++i) {
    const Stretch& s = kept_[i];
    // One slot must hold the whole range: with [a, c) and [c, f) noted, [b, d) is not covered,
    // though joined would merge the two.
    if (s.from <= start && (!s.to || end <= *s.to)) return true;
  }
  return false;
}

void EmptyStretches::note(std::string_view from, std::string_view asked, std::optional<std::string> to) {
  if (to && *to <= asked) return;
  Stretch& s = kept_[next_];
  s.from.assign(from);
  s.to = std::move(to);
  // The fifth note lands in slot 0 again, while count_ stays at 4.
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
      // The end only ever grows: [a, d) followed by [b, c) keeps d.
      if (to && (!s.second || *s.second > *to)) to = s.second;
      continue;
    }
    joined.push_back(s);
  }
  return joined;
}

Result<void> visit_known_empty(std::span<const EmptyStretches::View> known, WriteRun writes,
                               PendingWriteVisitor visit, absl::FunctionRef<Result<void>(WriteRun run)> images) {
  auto s = known.begin();
  auto from = writes.begin();  // the first write not yet visited
  for (auto it = writes.begin(); it != writes.end();) {
    const std::string_view key = it->first;
    while (s != known.end() && s->second && *s->second <= key) ++s;
    if (s == known.end()) break;
    if (key < s->first) {
      ++it;
      continue;
    }
    // The gap before the stretch goes out first, so writes are still handled in key order.
    if (from != it) QUIVEL_TRY(images(WriteRun(from, it)));
    for (; it != writes.end() && (!s->second || std::string_view(it->first) < *s->second); ++it) {
      const WriteValue& after = it->second;
      QUIVEL_TRY(visit(it->first, std::nullopt, after ? std::optional<std::string_view>(*after) : std::nullopt));
    }
    from = it;
  }
  if (from != writes.end()) QUIVEL_TRY(images(WriteRun(from, writes.end())));
  return {};
}

}  // namespace quivel_core
