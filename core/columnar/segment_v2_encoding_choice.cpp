/*
 * Picks a chunk's encoding in two steps: chunk_statistics scans the column's values once, and
 * choose_encoding maps the logical type and those statistics to an encoding. The scan fills in
 * just the statistics that the column's type needs and leaves the rest at their defaults. The
 * order of the tests in choose_encoding matters, because a chunk can satisfy several and the first
 * match wins.
 */
#include "core/columnar/segment_v2_encoding_choice.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <limits>

namespace quivel_core::columnar {

namespace {

// Below this range For packs every value in at most 16 bits.
constexpr std::uint64_t kForRange = 65536;
// Runs pay off once a value repeats more than this often on average.
constexpr std::uint64_t kRunsPerValue = 3;
// IncrementalString keeps shared-prefix and suffix lengths in 16 bits.
constexpr std::size_t kIncrementalValueLimit = std::numeric_limits<std::uint16_t>::max();

// The length test comes first so that is_set is not asked about a row past the bitmap's end.
bool counted(const Bitmap* nulls, std::size_t row) { return !nulls || (row < nulls->len() && nulls->is_set(row)); }

ChunkStatistics int64_statistics(const std::vector<std::int64_t>& values, const Bitmap* nulls) {
  ChunkStatistics stats;
  absl::flat_hash_set<std::int64_t> distinct;
  bool sorted = true;
  std::int64_t previous = 0, lowest = 0, highest = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!counted(nulls, i)) continue;
    const std::int64_t v = values[i];
    // The first counted value seeds both bounds. Starting from zero instead would stretch the
    // range: values 100 to 110 would give 110 rather than 10.
    if (stats.value_count == 0) {
      lowest = highest = v;
    } else {
      if (v < previous) sorted = false;
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
    // Absent rows never reach this line, so order is judged between neighbouring counted values,
    // whatever the slots between them hold.
    previous = v;
    ++stats.value_count;
    distinct.insert(v);
  }
  stats.distinct_count = distinct.size();
  stats.sorted = sorted && stats.value_count > 0;
  // Subtracting as unsigned gives the right distance even where the signed difference would
  // overflow: -5 to 10 gives 15, and the smallest to the largest int64 gives 2^64 - 1. With
  // nothing counted it is 0.
  stats.range = static_cast<std::uint64_t>(highest) - static_cast<std::uint64_t>(lowest);
  return stats;
}

ChunkStatistics bool_statistics(const std::vector<bool>& values, const Bitmap* nulls) {
  ChunkStatistics stats;
  bool seen[2] = {false, false};
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!counted(nulls, i)) continue;
    seen[values[i] ? 1 : 0] = true;
    ++stats.value_count;
  }
  stats.distinct_count = std::uint64_t{seen[0]} + std::uint64_t{seen[1]};
  return stats;
}

// Takes no bitmap, and leaves distinct_count at 0. A column without rows comes out as sorted,
// which is why choose_encoding also asks for a nonzero value_count.
ChunkStatistics binary_statistics(const std::vector<std::string>& values) {
  ChunkStatistics stats;
  stats.value_count = values.size();
  stats.sorted = true;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // std::string orders its bytes as unsigned, a proper prefix first.
    if (i > 0 && values[i] < values[i - 1]) stats.sorted = false;
    stats.longest_value = std::max(stats.longest_value, values[i].size());
  }
  return stats;
}

}  // namespace

ChunkStatistics chunk_statistics(const Column& column, const Bitmap* nulls) {
  if (const auto* ints = column.get_if<Column::Int64>()) return int64_statistics(ints->values, nulls);
  if (const auto* bools = column.get_if<Column::Bool>()) return bool_statistics(bools->values, nulls);
  if (const auto* binary = column.get_if<Column::Binary>()) return binary_statistics(binary->values);
  return {};
}

EncodingV2 choose_encoding(const LogicalType& type, const ChunkStatistics& stats) {
  switch (type.kind) {
    case LogicalType::Kind::Int64:
      // Tested before For, so the sorted values 1, 2, 3 go to Delta although their range of 2
      // would fit For too.
      if (stats.sorted) return EncodingV2::Delta;
      // An empty chunk has range 0, so without the count test it would become For; it falls
      // through to Plain instead.
      if (stats.value_count > 0 && stats.range < kForRange) return EncodingV2::For;
      // Integer division drops the remainder, so the average has to reach 4: 7 values over 2
      // distinct ones give 3 and stay Plain, 8 over 2 give 4 and become Rle.
      if (stats.value_count > 0 && stats.distinct_count > 0 &&
          stats.value_count / stats.distinct_count > kRunsPerValue) {
        return EncodingV2::Rle;
      }
      return EncodingV2::Plain;
    case LogicalType::Kind::Float32:
    case LogicalType::Kind::Float64:
      return EncodingV2::ByteStreamSplit;
    case LogicalType::Kind::Bool:
      if (stats.value_count == 0) return EncodingV2::Bitpack;
      // The max guards the division against statistics with values but no distinct count. Four
      // equal values give 4 / 1 and Rle; four mixed ones give 4 / 2 and Bitpack.
      if (stats.value_count / std::max<std::uint64_t>(stats.distinct_count, 1) > kRunsPerValue) return EncodingV2::Rle;
      return EncodingV2::Bitpack;
    case LogicalType::Kind::Binary:
      // A value too long for IncrementalString's lengths goes Plain, so a
      // sorted text column with one long value still loads.
      if (stats.sorted && stats.value_count > 0 && stats.longest_value <= kIncrementalValueLimit) {
        return EncodingV2::IncrementalString;
      }
      return EncodingV2::Plain;
    case LogicalType::Kind::Fixed:
      return EncodingV2::Plain;
  }
  return EncodingV2::Plain;
}

}  // namespace quivel_core::columnar
