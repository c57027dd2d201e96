#include "core/columnar/column_segment_v2.h"

#include "core/columnar/segment_v2_fields.h"
#include "core/try.h"

namespace quivel_core::columnar {

namespace {

// The record header with zstd's level.
constexpr std::size_t kHeaderRecordSize = 34;

}  // namespace

std::string ColumnSegmentV2::encode_record() const {
  BinaryWriter out(kHeaderRecordSize + meta.serialized_size_bound() + 8 + data.size() + 8 + 8 * row_ids.size());
  write_header_record(out, header);
  meta.serialize(out);
  out.bytes(data);
  write_u64_list(out, row_ids);
  return out.take();
}

RecordResult<ColumnSegmentV2> ColumnSegmentV2::decode_record(std::string_view bytes) {
  BinaryReader in(bytes);
  ColumnSegmentV2 segment;
  QUIVEL_TRY_ASSIGN(segment.header, read_header_record(in));
  QUIVEL_TRY_ASSIGN(segment.meta, SegmentMetaV2::deserialize(in));
  QUIVEL_TRY_ASSIGN(segment.data, in.bytes());
  QUIVEL_TRY_ASSIGN(segment.row_ids, read_u64_list(in));
  QUIVEL_TRY(in.finish());
  return segment;
}

}  // namespace quivel_core::columnar
