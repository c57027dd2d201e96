/*
 * Chooses the tables of a merge from their sizes, counts and key ranges alone, and keeps nothing
 * between calls. pick_merge tries its rules in turn and returns at the first that selects
 * something, so a later rule sees only what the earlier ones passed over. overlap serves the
 * deletion rule, tier_of the size rule.
 */
#include "core/lsm/merge_policy.h"

#include <algorithm>
#include <bit>

namespace quivel_core {

namespace {

// Tables below this size all count as the smallest tier.
constexpr std::uint64_t kTierBase = 64 * 1024;

// Tiers grow fourfold: two bits of the size a tier.
std::size_t tier_of(std::uint64_t size) {
  // 64 KiB gives (1 + 1) / 2 = tier 1, 255 KiB still (2 + 1) / 2 = 1, and 256 KiB (3 + 1) / 2 = 2.
  return static_cast<std::size_t>(std::bit_width(size / kTierBase) + 1) / 2;
}

bool overlap(const MergeCandidate& a, const MergeCandidate& b) {
  return a.first_key <= b.last_key && b.first_key <= a.last_key;
}

}  // namespace

std::vector<std::size_t> pick_merge(std::span<const MergeCandidate> tables) {
  std::vector<std::size_t> picked;
  if (tables.size() < 2) return picked;

  for (std::size_t i = tables.size(); i-- > 1;) {
    const MergeCandidate& t = tables[i];
    if (t.deletions < kDeletionsWorthAMerge || t.deletions * 2 < t.entries) continue;
    for (std::size_t j = 0; j < i; ++j) {
      if (overlap(tables[j], t)) picked.push_back(j);
    }
    if (!picked.empty()) {
      // Every older position is already in, so adding i last keeps the result ascending.
      picked.push_back(i);
      return picked;
    }
  }

  std::uint64_t newer = 0;
  for (std::size_t i = 1; i < tables.size(); ++i) newer += tables[i].size;
  if (newer * 2 >= tables[0].size) {
    for (std::size_t i = 0; i < tables.size(); ++i) picked.push_back(i);
    return picked;
  }

  if (tables.size() < kTablesPerTier) return picked;
  std::vector<std::size_t> tiers(tables.size());
  for (std::size_t i = 0; i < tables.size(); ++i) tiers[i] = tier_of(tables[i].size);
  std::vector<std::size_t> sorted = tiers;
  std::sort(sorted.begin(), sorted.end());
  // Equal tiers are adjacent once sorted, so a window whose two ends match lies within one tier;
  // the smallest full tier wins.
  for (std::size_t at = 0; at + kTablesPerTier <= sorted.size(); ++at) {
    if (sorted[at] != sorted[at + kTablesPerTier - 1]) continue;
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (tiers[i] == sorted[at]) picked.push_back(i);
    }
    return picked;
  }
  return picked;
}

}  // namespace quivel_core
