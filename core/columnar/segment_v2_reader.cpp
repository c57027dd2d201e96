/*
 * Opens a segment from its end: the trailer locates the footer, and the footer locates the chunks.
 * open leaves the parsed parts in a shared, constant object, and both read methods go through
 * fetch_chunk, which turns a column and row group into checked, uncompressed, still encoded bytes.
 * Those bytes are only a view, into the source or into strings the caller owns, so they must be
 * decoded before either goes away.
 */
#include "core/columnar/segment_v2_reader.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/crc32.h"
#include "core/columnar/segment_v2_fields.h"
#include "core/storage/compression.h"
#include "core/try.h"

namespace quivel_core::columnar {

namespace {

// The trailer: the footer's u32 length and its u32 CRC-32.
constexpr std::uint64_t kTrailerSize = 8;
// The header and the trailer; a shorter source is refused before any read.
constexpr std::uint64_t kMinSegmentSize = kSegmentHeaderSize + kTrailerSize;

std::unexpected<ColumnarError> checksum_mismatch() {
  return std::unexpected<ColumnarError>(ColumnarError::ChecksumMismatch{});
}

// The encoded chunk of a stored one. Only an unsupported setting or a
// damaged zstd frame fails, with the format error's text.
// A chunk's encoded bytes: `stored` itself where it is not compressed,
// else unpacked into `raw`.
ColumnarResult<std::string_view> encoded_chunk(const CompressionV2& compression, std::string_view stored,
                                               std::uint64_t uncompressed_length, std::string& raw) {
  // Nothing is copied here, so the result lives only as long as the bytes behind `stored`.
  if (compression.kind == CompressionV2::Kind::None) return stored;
  auto compressor = create_compressor(compression);
  if (!compressor) return invalid_format(compressor.error().message());
  // Only a hint for the output buffer: a larger claim is capped, never trusted.
  const auto hint = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(uncompressed_length, std::numeric_limits<std::uint32_t>::max()));
  auto unpacked = (*compressor)->decompress(stored, hint);
  if (!unpacked) return invalid_format(unpacked.error().message());
  // The view returned next points into the caller's string, which must stay unchanged while the
  // view is in use.
  raw = std::move(*unpacked);
  return std::string_view(raw);
}

}  // namespace

ColumnarResult<SegmentReaderV2> SegmentReaderV2::open(std::unique_ptr<SegmentSource> source) {
  const std::uint64_t total = source->total_size();
  // Keeps the subtraction below from wrapping: with fewer than 8 bytes, total - kTrailerSize would
  // become a huge offset.
  if (total < kMinSegmentSize) return invalid_format("segment too small");
  QUIVEL_TRY_ASSIGN(const std::string trailer, source->read_range(total - kTrailerSize, kTrailerSize));
  // Widened to 64 bits, so that adding the trailer size to the largest u32 cannot overflow.
  const std::uint64_t footer_size = load_u32(trailer, 0);
  const std::uint32_t footer_crc = load_u32(trailer, 4);
  // The footer ends where the trailer starts. With 1000 bytes and a footer of 200, it is read from
  // 792 up to 992; a claimed size of 993 is refused, as its start would fall below zero.
  if (total < footer_size + kTrailerSize) return invalid_format("invalid footer size");
  QUIVEL_TRY_ASSIGN(const std::string footer_bytes,
                    source->read_range(total - kTrailerSize - footer_size, footer_size));
  // Before decoding: a damaged footer must not be read as offsets.
  if (crc32(footer_bytes) != footer_crc) return checksum_mismatch();
  BinaryReader footer_in(footer_bytes);
  auto footer = SegmentFooter::read_from(footer_in);
  if (!footer) return undecodable(footer.error());

  QUIVEL_TRY_ASSIGN(const std::string header_bytes, source->read_range(0, kSegmentHeaderSize));
  QUIVEL_TRY_ASSIGN(const SegmentHeader header, read_header(header_bytes));
  if (header.version != kSegmentVersion) {
    return std::unexpected<ColumnarError>(ColumnarError::UnsupportedFormatVersion{header.version, kSegmentVersion});
  }
  // The schema block follows the header: its u32 length at byte 24, its bytes from 28 on. A length
  // that runs past the segment fails in read_range.
  QUIVEL_TRY_ASSIGN(const std::string schema_size, source->read_range(kSegmentHeaderSize, 4));
  QUIVEL_TRY_ASSIGN(const std::string schema_bytes, source->read_range(kSegmentHeaderSize + 4, load_u32(schema_size, 0)));
  BinaryReader schema_in(schema_bytes);
  auto schema = read_schema(schema_in);
  if (!schema) return undecodable(schema.error());
  // Shared and constant, so that over() can build further readers on the same parse.
  return SegmentReaderV2(std::make_shared<const Parsed>(Parsed{std::move(*schema), std::move(*footer), header}),
                         std::move(source));
}

// The order matters: the indexes are checked before they are used, the checksums are taken over
// the stored bytes before these are unpacked, and the row count is compared before the caller
// decodes. On success the view may point into `copied` or `raw`, which is why both belong to the
// caller.
ColumnarResult<SegmentReaderV2::Fetched> SegmentReaderV2::fetch_chunk(std::size_t c, std::size_t row_group,
                                                                      bool& group_checked, std::string& copied,
                                                                      std::string& raw) const {
  if (row_group >= footer().row_groups.size()) return invalid_format("row group index out of bounds");
  const RowGroupTableEntry& entry = footer().row_groups[row_group];
  // The column needs an entry in both lists: the descriptor comes from the footer, the name and
  // type of the result from the schema.
  if (c >= footer().columns.size() || c >= schema().size()) return invalid_format("column index out of bounds");
  // Found by its column index, not by its position, so the entry's chunks may come in any order.
  const auto chunk = std::find_if(entry.chunks.begin(), entry.chunks.end(),
                                  [c](const ColumnChunkOffset& o) { return o.column_index == c; });
  if (chunk == entry.chunks.end()) return invalid_format("missing chunk offset");
  // Chunk offsets count from the start of the row group's data. A sum that wrapped could land
  // inside the segment and fetch the wrong bytes.
  if (chunk->offset > std::numeric_limits<std::uint64_t>::max() - entry.data_offset) {
    return invalid_format("range out of bounds");
  }
  // Read in place where the source holds the chunk so, else copied.
  Fetched out{chunk->encoding, &footer().columns[c], {}};
  std::string_view stored;
  // No view may also mean a range out of bounds; read_range then returns the error.
  if (const std::optional<std::string_view> view = source_->view_range(entry.data_offset + chunk->offset,
                                                                        chunk->length)) {
    stored = *view;
  } else {
    QUIVEL_TRY_ASSIGN(copied, source_->read_range(entry.data_offset + chunk->offset, chunk->length));
    stored = copied;
  }
  if (header().checksum_scope == ChecksumScope::Chunk) {
    // A chunk stored without a checksum passes here.
    if (chunk->checksum && *chunk->checksum != crc32(stored)) return checksum_mismatch();
    // This reads the data of the whole row group, whichever column was asked for. The flag spares
    // the other columns of the same call: a read of three columns does it once, not three times.
    if (entry.checksum && !group_checked) {
      QUIVEL_TRY_ASSIGN(const std::string data, source_->read_range(entry.data_offset, entry.data_length));
      if (*entry.checksum != crc32(data)) return checksum_mismatch();
      group_checked = true;
    }
  }
  QUIVEL_TRY_ASSIGN(const std::string_view encoded,
                    encoded_chunk(out.descriptor->compression, stored, chunk->uncompressed_length, raw));
  // Before decoding: a chunk of a few bytes may claim billions of rows,
  // and the decoder would size the column from the claim.
  const std::optional<std::uint32_t> claimed =
      chunk_row_count(chunk->encoding, encoded, out.descriptor->logical_type);
  // Where the encoding yields no count there is nothing to compare. In a group of 1000 rows, a
  // chunk that claims 4000000000 is refused here.
  if (claimed && *claimed != entry.row_count) return invalid_format("chunk row count differs from row group");
  out.view = encoded;
  return out;
}

ColumnarResult<segment_v2::RecordBatch> SegmentReaderV2::read_row_group_by_index(std::span<const std::size_t> columns,
                                                                                 std::size_t row_group) const {
  // fetch_chunk checks this too, but it does not run for an empty column list, which would then
  // give an empty batch for a row group that does not exist.
  if (row_group >= footer().row_groups.size()) return invalid_format("row group index out of bounds");
  bool group_checked = false;
  segment_v2::RecordBatch batch;
  batch.schema.reserve(columns.size());
  batch.columns.reserve(columns.size());
  batch.null_bitmaps.reserve(columns.size());
  for (const std::size_t c : columns) {
    // Fresh for each column, and alive until decode_chunk has read the view that may point into
    // them.
    std::string copied;
    std::string raw;
    QUIVEL_TRY_ASSIGN(const Fetched fetched, fetch_chunk(c, row_group, group_checked, copied, raw));
    QUIVEL_TRY_ASSIGN(DecodedChunk decoded, decode_chunk(fetched.encoding, fetched.view, fetched.descriptor->logical_type));
    // The three lists grow together, so entry i of each belongs to the i-th column asked for. A
    // repeated index is fetched and decoded again.
    batch.schema.push_back(schema()[c]);
    batch.columns.push_back(std::move(decoded.column));
    batch.null_bitmaps.push_back(std::move(decoded.nulls));
  }
  return batch;
}

ColumnarResult<PackedBinaryChunk> SegmentReaderV2::read_packed_binary(std::size_t column, std::size_t row_group) const {
  bool group_checked = false;
  std::string copied;
  std::string raw;
  QUIVEL_TRY_ASSIGN(const Fetched fetched, fetch_chunk(column, row_group, group_checked, copied, raw));
  // Checked after the fetch, when the descriptor is known to exist; a bad index or a damaged chunk
  // is therefore reported before a wrong type.
  if (fetched.descriptor->logical_type.kind != LogicalType::Kind::Binary) {
    return invalid_format("packed decoding requires Binary");
  }
  return decode_packed_binary(fetched.encoding, fetched.view);
}

}  // namespace quivel_core::columnar
