#pragma once

// The keys of a columnar table's data in the key-value store. Each starts
// with its family byte and the table id; the segment keys add the segment
// id. Both ids are little-endian (unlike the big-endian ids of row keys),
// so one table's segments do not sort by id and every read uses an exact
// key; the table's families are still found by the 5-byte prefix of
// family and table id.

#include <cstdint>
#include <string>

namespace quivel_core::columnar::key_layout {

inline constexpr std::uint8_t kSegmentFamily = 0x11;        // the segment record
inline constexpr std::uint8_t kSegmentIndexFamily = 0x12;   // the table's list of segment ids
inline constexpr std::uint8_t kStatisticsFamily = 0x13;     // the segment's metadata
inline constexpr std::uint8_t kRowGroupStatsFamily = 0x14;  // the segment's row-group statistics
inline constexpr std::uint8_t kStreamingFamily = 0x15;      // streaming segments' objects, read only

// 15 bytes: 0x11, table id, segment id, two zero bytes.
std::string column_segment_key(std::uint32_t table_id, std::uint64_t segment_id);
// 5 bytes: 0x12, table id.
std::string segment_index_key(std::uint32_t table_id);
// 13 bytes: 0x13, table id, segment id.
std::string statistics_key(std::uint32_t table_id, std::uint64_t segment_id);
// 13 bytes: 0x14, table id, segment id.
std::string row_group_stats_key(std::uint32_t table_id, std::uint64_t segment_id);

// The 5 bytes every key of `family` for the table starts with.
std::string table_prefix(std::uint8_t family, std::uint32_t table_id);

}  // namespace quivel_core::columnar::key_layout
