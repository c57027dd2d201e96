#pragma once

// Which tables of the store a merge takes. The store keeps one list of
// tables, oldest first, every one a sorted run of its own, and merges them
// size-tiered rather than levelled: a table is rewritten about once each
// time the data beside it grows fourfold, so a load writes each byte a few
// times, not once per level, and a point read asks a handful of tables,
// whose filters rule most of them out from memory. Three rules, in order:
//
// - A table that is mostly deletion markers is merged with every older
//   table whose keys it overlaps, which drops the markers and what they
//   hide: a dropped table's rows leave the disk instead of slowing every
//   later walk past them.
// - When the tables newer than the oldest hold half as much as it does,
//   everything is merged: a table rewritten whole again and again (an
//   UPDATE of every row) then takes at most about one and a half times its
//   own size.
// - Four tables of about the same size (within a factor of four) are
//   merged into one, so the count stays logarithmic in the data.
//
// A merge may take any tables, in any order: reads and merges decide
// between versions by their sequence numbers alone, never by a table's
// place in the list.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quivel_core {

struct MergeCandidate {
  std::uint64_t size = 0;  // bytes of its file
  std::uint64_t entries = 0;
  std::uint64_t deletions = 0;
  std::string_view first_key;
  std::string_view last_key;
};

// Tables merged together once there are this many of about one size.
inline constexpr std::size_t kTablesPerTier = 4;
// A table of at least this many deletion markers, half its entries or
// more, is merged with what it deletes from.
inline constexpr std::uint64_t kDeletionsWorthAMerge = 1024;

// Positions in `tables` (the list's order, oldest first) of the tables to
// merge, ascending; empty when none is worth it.
std::vector<std::size_t> pick_merge(std::span<const MergeCandidate> tables);

}  // namespace quivel_core
