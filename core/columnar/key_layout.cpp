/*
 * Builds the binary keys of a table's stored data. Each starts with the same family byte and table
 * id, so the layout here must agree with table_prefix.
 */
#include "core/columnar/key_layout.h"

#include "core/binary_record.h"

namespace quivel_core::columnar::key_layout {

namespace {

// Writes 1 + 4 + 8 = 13 bytes; size is that of the finished key, which the caller may still
// extend.
std::string segment_key(std::uint8_t family, std::uint32_t table_id, std::uint64_t segment_id, std::size_t size) {
  BinaryWriter out(size);
  out.u8(family);
  out.u32(table_id);
  out.u64(segment_id);
  return out.take();
}

}  // namespace

std::string column_segment_key(std::uint32_t table_id, std::uint64_t segment_id) {
  std::string key = segment_key(kSegmentFamily, table_id, segment_id, 15);
  key.append(2, '\0');
  return key;
}

// The bare prefix is the whole key, as a table has one index.
std::string segment_index_key(std::uint32_t table_id) { return table_prefix(kSegmentIndexFamily, table_id); }

std::string statistics_key(std::uint32_t table_id, std::uint64_t segment_id) {
  return segment_key(kStatisticsFamily, table_id, segment_id, 13);
}

std::string row_group_stats_key(std::uint32_t table_id, std::uint64_t segment_id) {
  return segment_key(kRowGroupStatsFamily, table_id, segment_id, 13);
}

std::string table_prefix(std::uint8_t family, std::uint32_t table_id) {
  BinaryWriter out(5);
  out.u8(family);
  out.u32(table_id);
  return out.take();
}

}  // namespace quivel_core::columnar::key_layout
