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

std::string ColumnSegmentV2::into_record(ColumnSegmentV2&& segment) {
  BinaryWriter head(kHeaderRecordSize + segment.meta.serialized_size_bound() + 8);
  write_header_record(head, segment.header);
  segment.meta.serialize(head);
  head.length(segment.data.size());
  BinaryWriter tail(8 + 8 * segment.row_ids.size());
  write_u64_list(tail, segment.row_ids);
  std::string record = std::move(segment.data);
  segment.data.clear();
  if (record.capacity() - record.size() < head.data().size() + tail.data().size()) {
    // A buffer without the room would grow by half again and more: the
    // record is copied into one of its exact size instead.
    std::string exact;
    exact.reserve(head.data().size() + record.size() + tail.data().size());
    exact.append(head.data()).append(record).append(tail.data());
    return exact;
  }
  record.insert(0, head.data());
  record.append(tail.data());
  return record;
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

std::optional<SegmentRecordLayout> SegmentRecordLayout::locate(
    std::uint64_t size, absl::FunctionRef<std::string(std::uint64_t offset, std::uint64_t length)> read) {
  // What decode reads of the front goes the same over a prefix, up to the
  // prefix's end: a read that fails short of the record's end tries again
  // over four times as many bytes, the last try over the whole record.
  constexpr std::uint64_t kFirstPrefix = 64 * 1024;
  SegmentRecordLayout layout;
  for (std::uint64_t prefix_size = std::min(size, kFirstPrefix);; prefix_size = std::min(size, 4 * prefix_size)) {
    const std::string prefix = read(0, prefix_size);
    BinaryReader in(prefix);
    auto header = read_header_record(in);
    auto meta = header ? SegmentMetaV2::deserialize(in) : std::unexpected(header.error());
    auto data_length = meta ? in.length() : std::unexpected(meta.error());
    if (data_length) {
      layout.header = *header;
      layout.meta = std::move(*meta);
      layout.data_offset = in.position();
      layout.data_length = *data_length;
      break;
    }
    if (prefix_size == size) return std::nullopt;
  }
  // The checks decode makes of the rest, against the whole record's bytes.
  if (layout.data_length > size - layout.data_offset) return std::nullopt;
  const std::uint64_t after = layout.data_offset + layout.data_length;
  if (size - after < 8) return std::nullopt;
  layout.ids_offset = after + 8;
  layout.id_count = load_u64(read(after, 8), 0);
  if (layout.id_count > (size - layout.ids_offset) / 8) return std::nullopt;
  if (layout.ids_offset + 8 * layout.id_count != size) return std::nullopt;
  return layout;
}

}  // namespace quivel_core::columnar
