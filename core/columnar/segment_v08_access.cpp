#include "core/columnar/segment_v08_access.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/crc32.h"
#include "core/storage/format.h"
#include "core/try.h"

namespace quivel_core::columnar::segment_v08 {

namespace {

// The chunk's encoded bytes. The recorded zstd level plays no part in
// decoding; the storage format's own texts name the failure, without the
// zstd library's detail.
ColumnarResult<std::string> decompress(const StreamingColumnChunkV08& entry, std::string stored) {
  switch (entry.compression.kind) {
    case CompressionV2::Kind::None:
      return stored;
    case CompressionV2::Kind::Lz4:
      return invalid_format(fmt::format("V08 compression is unavailable: {}",
                                        FormatError(FormatError::UnsupportedCompression{kAlgorithmLz4}).message()));
    case CompressionV2::Kind::Zstd:
      break;
  }
  // Only a hint for the output buffer: a larger claim is capped, never trusted.
  const auto hint = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(entry.decoded_len, std::numeric_limits<std::uint32_t>::max()));
  auto raw = ZstdCompressor(entry.compression.level).decompress(stored, hint);
  if (!raw) {
    return invalid_format(fmt::format("V08 chunk decompression failed: {}",
                                      FormatError(FormatError::DecompressionFailed{kAlgorithmZstd}).message()));
  }
  return std::move(*raw);
}

}  // namespace

ColumnarResult<segment_v2::RecordBatch> ChunkedSegmentAccessV08::read_row_group(
    std::uint64_t row_group, std::span<const std::size_t> projection) const {
  if (row_group >= layout_.row_groups.size()) return invalid_format("V08 row group index out of bounds");
  if (projection.empty()) return invalid_format("V08 projection must contain at least one column");
  const StreamingRowGroupV08& group = layout_.row_groups[row_group];
  const Schema& schema = layout_.schema;
  std::vector<std::uint8_t> projected(schema.size(), 0);
  segment_v2::RecordBatch batch;
  batch.schema.reserve(projection.size());
  batch.columns.reserve(projection.size());
  batch.null_bitmaps.reserve(projection.size());
  for (const std::size_t column : projection) {
    if (column >= schema.size()) return invalid_format("V08 projection column index out of bounds");
    if (projected[column] != 0) return invalid_format("V08 projection contains a duplicate column");
    projected[column] = 1;
    if (column > std::numeric_limits<std::uint16_t>::max()) return invalid_format("V08 column index does not fit u16");
    const auto entry = std::find_if(group.chunks.begin(), group.chunks.end(),
                                    [column](const StreamingColumnChunkV08& c) { return c.column_index == column; });
    if (entry == group.chunks.end()) return invalid_format("V08 chunk is missing from directory");
    if (row_group > std::numeric_limits<std::uint32_t>::max()) {
      return invalid_format("V08 row group index does not fit u32");
    }
    QUIVEL_TRY_ASSIGN(std::string stored,
                      provider_->read_chunk(table_id_, segment_id_, static_cast<std::uint32_t>(row_group),
                                            static_cast<std::uint16_t>(column)));
    if (stored.size() != entry->encoded_len) return invalid_format("V08 chunk length differs from directory");
    // The CRC-32 covers the stored bytes: damage is caught before the
    // decompressor or a decoder ever sees them.
    if (crc32(stored) != entry->checksum) return std::unexpected<ColumnarError>(ColumnarError::ChecksumMismatch{});
    QUIVEL_TRY_ASSIGN(const std::string encoded, decompress(*entry, std::move(stored)));
    if (encoded.size() != entry->decoded_len) return invalid_format("V08 decoded chunk length differs from directory");
    // A claim the directory does not share is refused before the decoder
    // would size the column from it; the check after decoding still
    // catches a decoder that yields another count than it claims.
    const std::optional<std::uint32_t> claimed =
        chunk_row_count(entry->encoding, encoded, schema[column].logical_type);
    if (claimed && *claimed != group.row_count) {
      return invalid_format("V08 decoded column row count differs from directory");
    }
    QUIVEL_TRY_ASSIGN(DecodedChunk decoded, decode_chunk(entry->encoding, encoded, schema[column].logical_type));
    if (decoded.column.size() != group.row_count) {
      return invalid_format("V08 decoded column row count differs from directory");
    }
    batch.schema.push_back(schema[column]);
    batch.columns.push_back(std::move(decoded.column));
    batch.null_bitmaps.push_back(std::move(decoded.nulls));
  }
  return batch;
}

}  // namespace quivel_core::columnar::segment_v08
