#include "core/columnar/column_segment_v2.h"

#include "core/bytes.h"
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

std::uint64_t ColumnSegmentV2View::row_id(std::size_t i) const { return load_u64(row_id_bytes, 8 * i); }

RecordResult<ColumnSegmentV2View> ColumnSegmentV2View::decode(std::string_view record) {
  BinaryReader in(record);
  ColumnSegmentV2View view;
  QUIVEL_TRY_ASSIGN(view.header, read_header_record(in));
  QUIVEL_TRY_ASSIGN(view.meta, SegmentMetaV2::deserialize(in));
  QUIVEL_TRY_ASSIGN(const std::uint64_t data_length, in.length());
  if (data_length > in.remaining()) return std::unexpected(BinaryRecordError::end_of_input());
  QUIVEL_TRY_ASSIGN(view.data, in.raw(static_cast<std::size_t>(data_length)));
  QUIVEL_TRY_ASSIGN(const std::uint64_t ids, in.length());
  if (ids > in.remaining() / 8) return std::unexpected(BinaryRecordError::end_of_input());
  QUIVEL_TRY_ASSIGN(view.row_id_bytes, in.raw(static_cast<std::size_t>(ids * 8)));
  QUIVEL_TRY(in.finish());
  return view;
}

}  // namespace quivel_core::columnar
