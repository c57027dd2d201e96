/*
 * Serializes the footer as two counted lists, the row-group table and then the column descriptors,
 * and reads it back. The layout carries no field names or offsets of its own, so write_to and the
 * read helpers must list the same fields in the same order; a change to one side alone shifts
 * everything after it. Optional fields and nested chunk lists make entries vary in size, so the
 * footer can only be read from front to back.
 */
#include "core/columnar/segment_v2_footer.h"

#include "core/columnar/segment_v2_fields.h"
#include "core/try.h"

namespace quivel_core::columnar {

namespace {

// Mirrors the inner loop of write_to. An entry takes 31 bytes without a checksum (2 + 3 * 8 + 1
// tag byte + 4 for the encoding) and 35 with one.
RecordResult<ColumnChunkOffset> read_chunk_offset(BinaryReader& in) {
  ColumnChunkOffset chunk;
  QUIVEL_TRY_ASSIGN(chunk.column_index, in.u16());
  QUIVEL_TRY_ASSIGN(chunk.offset, in.u64());
  QUIVEL_TRY_ASSIGN(chunk.length, in.u64());
  QUIVEL_TRY_ASSIGN(chunk.uncompressed_length, in.u64());
  QUIVEL_TRY_ASSIGN(chunk.checksum, read_optional_u32(in));
  QUIVEL_TRY_ASSIGN(chunk.encoding, read_encoding(in));
  return chunk;
}

RecordResult<RowGroupTableEntry> read_entry(BinaryReader& in) {
  RowGroupTableEntry entry;
  QUIVEL_TRY_ASSIGN(entry.row_start, in.u64());
  QUIVEL_TRY_ASSIGN(entry.row_count, in.u64());
  QUIVEL_TRY_ASSIGN(entry.data_offset, in.u64());
  QUIVEL_TRY_ASSIGN(entry.data_length, in.u64());
  QUIVEL_TRY_ASSIGN(entry.chunks, read_list<ColumnChunkOffset>(in, read_chunk_offset));
  // The row group's own checksum comes after its chunk list, so it can be reached only once all
  // the chunks have been read.
  QUIVEL_TRY_ASSIGN(entry.checksum, read_optional_u32(in));
  return entry;
}

RecordResult<ColumnDescriptor> read_descriptor(BinaryReader& in) {
  ColumnDescriptor d;
  QUIVEL_TRY_ASSIGN(d.column_index, in.u16());
  QUIVEL_TRY_ASSIGN(d.logical_type, read_logical_type(in));
  QUIVEL_TRY_ASSIGN(d.encoding, read_encoding(in));
  QUIVEL_TRY_ASSIGN(d.compression, read_compression(in));
  QUIVEL_TRY_ASSIGN(d.nullable, in.boolean());
  QUIVEL_TRY_ASSIGN(d.fixed_len, read_optional_u32(in));
  QUIVEL_TRY_ASSIGN(d.dictionary_offset, read_optional_u64(in));
  QUIVEL_TRY_ASSIGN(d.data_offset, in.u64());
  QUIVEL_TRY_ASSIGN(d.total_length, in.u64());
  return d;
}

}  // namespace

// Counts come from the vectors themselves, so they cannot disagree with what follows. A footer
// with no row groups and no columns is just two zero counts, 16 bytes.
void SegmentFooter::write_to(BinaryWriter& out) const {
  out.length(row_groups.size());
  for (const RowGroupTableEntry& entry : row_groups) {
    out.u64(entry.row_start);
    out.u64(entry.row_count);
    out.u64(entry.data_offset);
    out.u64(entry.data_length);
    out.length(entry.chunks.size());
    for (const ColumnChunkOffset& chunk : entry.chunks) {
      out.u16(chunk.column_index);
      out.u64(chunk.offset);
      out.u64(chunk.length);
      out.u64(chunk.uncompressed_length);
      write_optional_u32(out, chunk.checksum);
      write_encoding(out, chunk.encoding);
    }
    write_optional_u32(out, entry.checksum);
  }
  out.length(columns.size());
  for (const ColumnDescriptor& d : columns) {
    out.u16(d.column_index);
    write_logical_type(out, d.logical_type);
    write_encoding(out, d.encoding);
    write_compression(out, d.compression);
    out.boolean(d.nullable);
    write_optional_u32(out, d.fixed_len);
    write_optional_u64(out, d.dictionary_offset);
    out.u64(d.data_offset);
    out.u64(d.total_length);
  }
}

// Checks only that the fields decode. Whether offsets lie within the segment, or chunks match the
// descriptors, is left to the caller. A failure in either list discards the whole footer.
RecordResult<SegmentFooter> SegmentFooter::read_from(BinaryReader& in) {
  SegmentFooter footer;
  QUIVEL_TRY_ASSIGN(footer.row_groups, read_list<RowGroupTableEntry>(in, read_entry));
  QUIVEL_TRY_ASSIGN(footer.columns, read_list<ColumnDescriptor>(in, read_descriptor));
  return footer;
}

}  // namespace quivel_core::columnar
