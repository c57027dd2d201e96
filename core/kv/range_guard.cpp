/*
 * Packs a transaction's short guard prefixes into one byte string and hands a commit the guarded
 * prefixes ascending, without repeats. Each prefix is coded against the one pushed before it, so
 * records are decoded by walking from the start, as truncation and the commit's check both do. The
 * ascending flag, kept up by pushes and rebuilt by truncation, decides whether that check streams
 * the records as held or copies and sorts them.
 */
#include "core/kv/range_guard.h"

#include <algorithm>

#include "core/internal_fault.h"
#include "core/try.h"

namespace quivel_core {

void ShortGuards::push_back(std::string_view prefix) {
  if (prefix.size() > ShortRangeGuard::kMax) internal_fault("a short guard of a long prefix");
  const std::size_t most = std::min(prefix.size(), last_.size());
  // After "ab12", pushing "ab17" finds shared = 3 and own = 1, so the record is the bytes 3, 1 and
  // '7'. The first prefix meets an empty last_ and is stored whole.
  std::size_t shared = 0;
  while (shared < most && prefix[shared] == last_[shared]) ++shared;
  const std::size_t own = prefix.size() - shared;
  const std::size_t at = bytes_.size();
  const std::size_t end = at + 2 + own;
  // The size handed back is ours: this standard library may hand the
  // operation the capacity it grew to rather than the size asked for.
  bytes_.resize_and_overwrite(end, [&](char* data, std::size_t) {
    data[at] = static_cast<char>(shared);
    data[at + 1] = static_cast<char>(own);
    std::memcpy(data + at + 2, prefix.data() + shared, own);
    return end;
  });
  if (count_ > 0 && prefix < std::string_view(last_)) ascending_ = false;
  last_.assign(prefix);
  ++count_;
}

void ShortGuards::truncate(Mark mark) {
  if (mark.count >= count_) return;
  bytes_.resize(mark.bytes);
  count_ = mark.count;
  // The mark carries neither the last prefix nor the order flag, so both are rebuilt from the
  // records kept. Otherwise the next push would be coded against a prefix that is gone and decode
  // to the wrong bytes.
  last_.clear();
  ascending_ = true;
  bool first = true;
  (void)for_each([&](std::string_view prefix) -> Result<void> {
    if (!first && prefix < std::string_view(last_)) ascending_ = false;
    first = false;
    last_.assign(prefix);
    return {};
  });
}

Result<void> ShortGuards::for_each(absl::FunctionRef<Result<void>(std::string_view prefix)> read) const {
  std::string prefix;
  for (std::size_t at = 0; at < bytes_.size();) {
    const auto shared = static_cast<unsigned char>(bytes_[at]);
    const auto own = static_cast<unsigned char>(bytes_[at + 1]);
    // Tested before the resize, which would pad the prefix with zero bytes if shared were larger
    // than it.
    if (shared > prefix.size() || at + 2 + own > bytes_.size()) internal_fault("short guards lost their framing");
    prefix.resize(shared);
    prefix.append(bytes_, at + 2, own);
    at += 2 + own;
    QUIVEL_TRY(read(prefix));
  }
  return {};
}

Result<void> for_each_range_guard(const CommitSequencers& sequencers,
                                  absl::FunctionRef<Result<void>(std::string_view prefix)> check) {
  const bool others_guard = std::ranges::any_of(
      sequencers.others(), [](const CommitSequencer& sequencer) { return guarded_prefix(sequencer).has_value(); });
  const ShortGuards& shorts = sequencers.short_guards();
  // In ascending order equal prefixes are neighbours, so comparing with the last one drops every
  // repeat: a, a, b checks a and b. A single guard among the others sends all prefixes through the
  // sort below.
  if (!others_guard && shorts.ascending()) {
    std::string last;
    bool first = true;
    return shorts.for_each([&](std::string_view prefix) -> Result<void> {
      if (!first && prefix == last) return {};
      first = false;
      last.assign(prefix);
      return check(prefix);
    });
  }
  std::vector<std::string> prefixes;
  prefixes.reserve(shorts.size());
  (void)shorts.for_each([&](std::string_view prefix) -> Result<void> {
    prefixes.emplace_back(prefix);
    return {};
  });
  for (const CommitSequencer& sequencer : sequencers.others()) {
    if (const std::optional<std::string_view> prefix = guarded_prefix(sequencer)) prefixes.emplace_back(*prefix);
  }
  std::sort(prefixes.begin(), prefixes.end());
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  for (const std::string& prefix : prefixes) QUIVEL_TRY(check(prefix));
  return {};
}

}  // namespace quivel_core
