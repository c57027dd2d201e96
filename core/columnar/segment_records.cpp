/*
 * Encodes and decodes a table's list of segment ids, and writes a new segment's records together
 * with the extended list. All puts go through the caller's transaction, and the list comes last.
 */
#include "core/columnar/segment_records.h"

#include "core/columnar/key_layout.h"
#include "core/columnar/segment_v2_fields.h"
#include "core/try.h"

namespace quivel_core::columnar {

std::string encode_segment_index(const std::vector<std::uint64_t>& segment_ids) {
  // Room for the count and the ids: three ids take 8 + 24 = 32 bytes.
  BinaryWriter out(8 + 8 * segment_ids.size());
  write_u64_list(out, segment_ids);
  return out.take();
}

RecordResult<std::vector<std::uint64_t>> decode_segment_index(std::string_view bytes) {
  BinaryReader in(bytes);
  QUIVEL_TRY_ASSIGN(std::vector<std::uint64_t> ids, read_u64_list(in));
  QUIVEL_TRY(in.finish());
  return ids;
}

Result<void> put_segment_records(KVTransaction& txn, std::uint32_t table_id, std::uint64_t segment_id,
                                 ColumnSegmentV2 segment, std::string row_group_statistics,
                                 std::vector<std::uint64_t> segment_index) {
  std::string key = key_layout::column_segment_key(table_id, segment_id);
  // Made while `segment` is still whole, since into_record below takes it over. Likewise `key` is
  // used for keep_unpacked before put moves it away.
  std::string meta = SegmentMetaV2::encode_record(segment);
  // Every query reads a stretch of it, a row group's chunks at a time.
  txn.keep_unpacked(key);
  QUIVEL_TRY(txn.put(std::move(key), ColumnSegmentV2::into_record(std::move(segment))));
  QUIVEL_TRY(txn.put(key_layout::statistics_key(table_id, segment_id), std::move(meta)));
  QUIVEL_TRY(txn.put(key_layout::row_group_stats_key(table_id, segment_id), std::move(row_group_statistics)));
  segment_index.push_back(segment_id);
  return txn.put(key_layout::segment_index_key(table_id), encode_segment_index(segment_index));
}

}  // namespace quivel_core::columnar
