#include "core/lsm/block_seek.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

#include "core/lsm/sstable_format.h"

namespace quivel_core {

namespace {

// Where each entry begins; empty when an entry does not decode.
std::vector<std::uint32_t> entry_starts(std::string_view entries) {
  std::vector<std::uint32_t> starts;
  if (entries.size() > std::numeric_limits<std::uint32_t>::max()) return starts;
  SSTableEntryDecoder decoder(entries);
  SSTableEntryView e;
  for (;;) {
    const std::size_t at = decoder.position();
    auto more = decoder.next(e);
    if (!more) return {};
    if (!*more) return starts;
    starts.push_back(static_cast<std::uint32_t>(at));
  }
}

std::string_view key_at(std::string_view entries, std::uint32_t start) {
  SSTableEntryDecoder decoder(entries, start);
  SSTableEntryView e;
  // Every start was decoded once when the list was made.
  (void)decoder.next(e);
  return e.key;
}

}  // namespace

std::size_t BlockSeekIndex::seek(std::size_t block, std::string_view entries, std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = starts_.find(block);
  try {
    if (it == starts_.end()) {
      // A block a scan starts in once is decoded as it always was; a list
      // is made only for a block where scans start again.
      if (order_.size() >= kMaxBlocks) {
        starts_.erase(order_.front());
        order_.erase(order_.begin());
      }
      order_.reserve(kMaxBlocks);
      starts_.emplace(block, std::vector<std::uint32_t>());
      order_.push_back(block);
      return 0;
    }
    if (it->second.empty()) it->second = entry_starts(entries);
  } catch (const std::bad_alloc&) {
    // A list is only a shortcut: without one the scan decodes from the start.
    return 0;
  }
  const std::vector<std::uint32_t>& starts = it->second;
  if (starts.empty()) return 0;
  const auto first = std::partition_point(starts.begin(), starts.end(),
                                          [&](std::uint32_t at) { return key_at(entries, at) < key; });
  return first == starts.end() ? entries.size() : *first;
}

std::size_t BlockSeekIndex::block_count() const {
  std::lock_guard lock(mu_);
  return starts_.size();
}

}  // namespace quivel_core
