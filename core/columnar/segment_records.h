#pragma once

// A columnar table's stored segments: per segment its record, its
// metadata and its row-group statistics under the segment's keys, and per
// table the list of its segment ids in load order. A load writes all four
// in its own transaction, so a reader that finds an id in the list finds
// the id's records too.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/binary_record.h"
#include "core/columnar/column_segment_v2.h"
#include "core/error.h"
#include "core/kv/kv.h"

namespace quivel_core::columnar {

// The table's segment index: a u64 count, then the ids. Decoding rejects
// trailing bytes.
std::string encode_segment_index(const std::vector<std::uint64_t>& segment_ids);
RecordResult<std::vector<std::uint64_t>> decode_segment_index(std::string_view bytes);

// Puts, in this order, the segment record, its metadata, the encoded list
// of its row-group statistics, and `segment_index` (the index as read,
// without this segment) with `segment_id` appended. The segment's record
// is made in its own buffer (ColumnSegmentV2::into_record). A failing put
// ends the writes; the caller abandons the transaction.
Result<void> put_segment_records(KVTransaction& txn, std::uint32_t table_id, std::uint64_t segment_id,
                                 ColumnSegmentV2 segment, std::string row_group_statistics,
                                 std::vector<std::uint64_t> segment_index);

}  // namespace quivel_core::columnar
