#pragma once

// A grouping or a duplicate removal over many rows and many keys runs
// faster cut by its keys' hashes into partitions, each grouped on its own:
// one table of millions of keys misses the cache at nearly every probe, a
// partition's table fits in it, and the partitions run side by side on the
// worker pool. Each partition keeps its rows in row order, so whatever it
// decides row by row (the first row of a key, the order in which values
// are added) is what one table deciding over all rows in order decides.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/try.h"
#include "dataframe/error.h"
#include "dataframe/ops/row_parts.h"
#include "dataframe/ops/scratch.h"

namespace quivel_dataframe {

// From this many rows an operation may partition, and does where the
// first kSampleRows rows hold kManyKeys keys or more; fewer keys keep one
// table in the cache without partitions.
inline constexpr std::int64_t kPartitionedRows = std::int64_t{1} << 17;
inline constexpr std::int64_t kSampleRows = std::int64_t{1} << 16;
inline constexpr std::size_t kManyKeys = std::size_t{1} << 12;

// The partitions for `rows` rows: about 2^15 rows each, a power of two
// from 16 to 1024.
std::size_t hash_partition_count(std::int64_t rows);

// The partition of a hash among `partitions`: its top bits.
inline std::size_t hash_partition(std::uint64_t hash, std::size_t partitions) {
  return static_cast<std::size_t>(hash >> (64 - std::countr_zero(partitions)));
}

// Rows [0, rows) laid out slot by slot (a slot is a partition, or a place
// of its own such as the null key's): slot s's rows in row order at
// [start[s], start[s + 1]).
struct RowSlots {
  UnsetArray<std::uint16_t> slot_of;  // each row's slot
  std::vector<std::int64_t> start;
};

// classify(begin, end, slot_of) sets slot_of[r] (below `slots`) for each
// row r of [begin, end); place(begin, end, at) then calls at(r) once for
// each row r of [begin, end) in order, which gives r's place in slot
// order. Both run in parts of rows on the worker pool.
template <class Classify, class Place>
Result<RowSlots> slot_rows(std::int64_t rows, std::size_t slots, Classify&& classify, Place&& place) {
  RowSlots out;
  QUIVEL_TRY_ASSIGN(out.slot_of, UnsetArray<std::uint16_t>::make(static_cast<std::size_t>(rows)));
  const std::size_t parts = row_part_count(rows);
  // count[t * slots + s]: part t's rows in slot s; then where they go.
  std::vector<std::int64_t> count(parts * slots, 0);
  run_row_parts(parts, rows, [&](std::size_t t, std::int64_t begin, std::int64_t end) {
    classify(begin, end, out.slot_of);
    std::int64_t* counted = &count[t * slots];
    for (std::int64_t r = begin; r < end; ++r) ++counted[out.slot_of[static_cast<std::size_t>(r)]];
  });
  out.start.assign(slots + 1, 0);
  std::int64_t placed = 0;
  for (std::size_t s = 0; s < slots; ++s) {
    out.start[s] = placed;
    for (std::size_t t = 0; t < parts; ++t) {
      const std::int64_t rows_here = count[t * slots + s];
      count[t * slots + s] = placed;
      placed += rows_here;
    }
  }
  out.start[slots] = placed;
  run_row_parts(parts, rows, [&](std::size_t t, std::int64_t begin, std::int64_t end) {
    std::int64_t* next = &count[t * slots];
    const UnsetArray<std::uint16_t>& slot_of = out.slot_of;
    place(begin, end, [next, &slot_of](std::int64_t r) {
      return static_cast<std::size_t>(next[slot_of[static_cast<std::size_t>(r)]]++);
    });
  });
  return out;
}

}  // namespace quivel_dataframe
