/*
 * Turns the raw bytes of a streaming segment's metadata objects into values and refuses an object
 * that is not whole. decode_metadata runs read_object, which picks the read_value overload for the
 * requested type, then takes the stored CRC-32 and insists that the input ends there. The checksum
 * is compared after the fields have parsed, so a malformed object reports its parse error and not
 * a mismatch. Row groups and their chunk entries are read by nested read_list calls. Rules that
 * span several fields or objects are not checked here.
 */
#include "core/columnar/segment_v08_records.h"

#include <fmt/format.h>

#include "core/binary_record.h"
#include "core/crc32.h"
#include "core/columnar/segment_v2_fields.h"
#include "core/try.h"

namespace quivel_core::columnar::segment_v08 {

namespace {

// Fields are read in stored order: 4 + 2 + 8 + 2 + 4 + 4 + 4 = 28 bytes. The magic and version are
// kept as found, not compared with kMagic or kVersion, so a decoded header is not yet known to be
// of this version.
RecordResult<StreamingSegmentHeaderV08> read_value(BinaryReader& in, const StreamingSegmentHeaderV08*) {
  StreamingSegmentHeaderV08 header;
  QUIVEL_TRY_ASSIGN(const std::string_view magic, in.raw(kMagic.size()));
  header.magic = std::string(magic);
  QUIVEL_TRY_ASSIGN(header.version, in.u16());
  QUIVEL_TRY_ASSIGN(header.row_count, in.u64());
  QUIVEL_TRY_ASSIGN(header.column_count, in.u16());
  QUIVEL_TRY_ASSIGN(header.row_group_count, in.u32());
  QUIVEL_TRY_ASSIGN(header.schema_checksum, in.u32());
  QUIVEL_TRY_ASSIGN(header.directory_checksum, in.u32());
  return header;
}

RecordResult<Schema> read_value(BinaryReader& in, const Schema*) { return read_schema(in); }

RecordResult<StreamingColumnChunkV08> read_chunk_entry(BinaryReader& in) {
  StreamingColumnChunkV08 chunk;
  QUIVEL_TRY_ASSIGN(chunk.column_index, in.u16());
  QUIVEL_TRY_ASSIGN(chunk.encoding, read_encoding(in));
  QUIVEL_TRY_ASSIGN(chunk.compression, read_compression(in));
  QUIVEL_TRY_ASSIGN(chunk.encoded_len, in.u64());
  QUIVEL_TRY_ASSIGN(chunk.decoded_len, in.u64());
  QUIVEL_TRY_ASSIGN(chunk.checksum, in.u32());
  return chunk;
}

RecordResult<StreamingRowGroupV08> read_row_group(BinaryReader& in) {
  StreamingRowGroupV08 group;
  QUIVEL_TRY_ASSIGN(group.row_start, in.u64());
  QUIVEL_TRY_ASSIGN(group.row_count, in.u64());
  QUIVEL_TRY_ASSIGN(group.encoded_bytes, in.u64());
  QUIVEL_TRY_ASSIGN(group.decoded_bytes, in.u64());
  QUIVEL_TRY_ASSIGN(group.arrow_upper_bound_bytes, in.u64());
  QUIVEL_TRY_ASSIGN(group.chunks, read_list<StreamingColumnChunkV08>(in, read_chunk_entry));
  return group;
}

RecordResult<StreamingSegmentDirectoryV08> read_value(BinaryReader& in, const StreamingSegmentDirectoryV08*) {
  StreamingSegmentDirectoryV08 directory;
  QUIVEL_TRY_ASSIGN(directory.row_groups, read_list<StreamingRowGroupV08>(in, read_row_group));
  return directory;
}

// The value, its stored CRC-32 and nothing after: what makes an object whole.
template <class T>
RecordResult<ChecksummedMetadataV08<T>> read_object(BinaryReader& in) {
  ChecksummedMetadataV08<T> object;
  // The null pointer is never dereferenced; its type alone selects the overload.
  QUIVEL_TRY_ASSIGN(object.value, read_value(in, static_cast<const T*>(nullptr)));
  QUIVEL_TRY_ASSIGN(object.checksum, in.u32());
  // Refusing leftover bytes also guarantees that the checksum just read is the object's last 4
  // bytes, which decode_metadata relies on.
  QUIVEL_TRY(in.finish());
  return object;
}

}  // namespace

// The limit is inclusive: with a limit of 32, a 32-byte object passes and a 33-byte one is
// refused.
ColumnarResult<void> ensure_metadata_limit(std::string_view name, std::uint64_t length, std::uint64_t limit) {
  if (length > limit) return invalid_format(fmt::format("V08 {} exceeds metadata limit", name));
  return {};
}

template <class T>
ColumnarResult<ChecksummedMetadataV08<T>> decode_metadata(std::string_view name, std::string_view object) {
  BinaryReader in(object);
  auto decoded = read_object<T>(in);
  // Returning here keeps the size() - 4 below from wrapping: a successful decode has consumed a
  // 4-byte checksum, so the object is at least that long. For a 32-byte header the CRC-32 covers
  // bytes 0 to 27.
  if (!decoded) return invalid_format(fmt::format("invalid V08 {}: {}", name, decoded.error().message));
  // The record is every byte but the stored CRC-32 at the end.
  if (crc32(object.substr(0, object.size() - 4)) != decoded->checksum) {
    return std::unexpected<ColumnarError>(ColumnarError::ChecksumMismatch{});
  }
  return std::move(*decoded);
}

// The template's body is in this source file, so a further metadata type needs its own
// instantiation here as well as a read_value overload, or its callers will not link.
template ColumnarResult<ChecksummedMetadataV08<StreamingSegmentHeaderV08>> decode_metadata(std::string_view,
                                                                                           std::string_view);
template ColumnarResult<ChecksummedMetadataV08<Schema>> decode_metadata(std::string_view, std::string_view);
template ColumnarResult<ChecksummedMetadataV08<StreamingSegmentDirectoryV08>> decode_metadata(std::string_view,
                                                                                              std::string_view);

}  // namespace quivel_core::columnar::segment_v08
