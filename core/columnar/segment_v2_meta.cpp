/*
 * Turns segment metadata into its binary record and back. The reads mirror the writes field by
 * field and in the same order, down through row groups and their chunks, so a field added or moved
 * on one side has to change on the other and in the size bound too. encode_record ties them
 * together: it sizes one buffer from the bound, serializes into it and hands the bytes out.
 */
#include "core/columnar/segment_v2_meta.h"

#include "core/columnar/column_segment_v2.h"
#include "core/columnar/segment_v2_fields.h"
#include "core/try.h"

namespace quivel_core::columnar {

namespace {

// A zstd chunk's compression and dictionary offset at their largest.
constexpr std::size_t kChunkMetaSize = 2 + 4 + 8 + 4 * 8 + 9;

// Reads the fields in the order serialize writes them per chunk; the first one that fails ends the
// whole decode with its error.
RecordResult<ColumnChunkMeta> read_chunk(BinaryReader& in) {
  ColumnChunkMeta chunk;
  QUIVEL_TRY_ASSIGN(chunk.column_index, in.u16());
  QUIVEL_TRY_ASSIGN(chunk.encoding, read_encoding(in));
  QUIVEL_TRY_ASSIGN(chunk.compression, read_compression(in));
  QUIVEL_TRY_ASSIGN(chunk.offset, in.u64());
  QUIVEL_TRY_ASSIGN(chunk.length, in.u64());
  QUIVEL_TRY_ASSIGN(chunk.uncompressed_length, in.u64());
  QUIVEL_TRY_ASSIGN(chunk.null_count, in.u64());
  QUIVEL_TRY_ASSIGN(chunk.dictionary_offset, read_optional_u64(in));
  return chunk;
}

RecordResult<RowGroupMeta> read_row_group(BinaryReader& in) {
  RowGroupMeta group;
  QUIVEL_TRY_ASSIGN(group.row_start, in.u64());
  QUIVEL_TRY_ASSIGN(group.row_count, in.u64());
  QUIVEL_TRY_ASSIGN(group.data_length, in.u64());
  // The list reader takes the count that serialize wrote with length, then calls read_chunk for
  // each entry.
  QUIVEL_TRY_ASSIGN(group.chunks, read_list<ColumnChunkMeta>(in, read_chunk));
  QUIVEL_TRY_ASSIGN(group.checksum, read_optional_u32(in));
  return group;
}

}  // namespace

void SegmentMetaV2::serialize(BinaryWriter& out) const {
  out.u16(version);
  write_schema(out, schema);
  out.u64(row_count);
  out.u64(reserved);
  out.u64(uncompressed_size);
  out.u64(segment_size);
  out.length(row_groups.size());
  for (const RowGroupMeta& group : row_groups) {
    out.u64(group.row_start);
    out.u64(group.row_count);
    out.u64(group.data_length);
    out.length(group.chunks.size());
    for (const ColumnChunkMeta& chunk : group.chunks) {
      out.u16(chunk.column_index);
      write_encoding(out, chunk.encoding);
      write_compression(out, chunk.compression);
      out.u64(chunk.offset);
      out.u64(chunk.length);
      out.u64(chunk.uncompressed_length);
      out.u64(chunk.null_count);
      write_optional_u64(out, chunk.dictionary_offset);
    }
    write_optional_u32(out, group.checksum);
  }
}

std::size_t SegmentMetaV2::serialized_size_bound() const {
  // The five u64s are the four totals and the row-group count.
  std::size_t size = 2 + schema_size(schema) + 5 * 8;
  // Per group: three u64 fields and the chunk count, then up to 5 bytes for the optional checksum.
  // A group of two chunks is allowed 32 + 5 + 2 * 55 = 147 bytes.
  for (const RowGroupMeta& group : row_groups) size += 4 * 8 + 5 + group.chunks.size() * kChunkMetaSize;
  return size;
}

RecordResult<SegmentMetaV2> SegmentMetaV2::deserialize(BinaryReader& in) {
  SegmentMetaV2 meta;
  // Kept as read: a value other than 2 decodes just the same.
  QUIVEL_TRY_ASSIGN(meta.version, in.u16());
  QUIVEL_TRY_ASSIGN(meta.schema, read_schema(in));
  QUIVEL_TRY_ASSIGN(meta.row_count, in.u64());
  QUIVEL_TRY_ASSIGN(meta.reserved, in.u64());
  QUIVEL_TRY_ASSIGN(meta.uncompressed_size, in.u64());
  QUIVEL_TRY_ASSIGN(meta.segment_size, in.u64());
  QUIVEL_TRY_ASSIGN(meta.row_groups, read_list<RowGroupMeta>(in, read_row_group));
  return meta;
}

std::string SegmentMetaV2::encode_record(const ColumnSegmentV2& segment) {
  BinaryWriter out(segment.meta.serialized_size_bound());
  segment.meta.serialize(out);
  return out.take();
}

}  // namespace quivel_core::columnar
