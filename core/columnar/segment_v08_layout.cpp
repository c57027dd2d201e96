/*
 * Loads a streaming segment's header, schema and directory from a provider and accepts them only
 * if they agree with one another. Each part is fetched, held to the size limit, decoded and
 * checked before the next is fetched. The header comes first because it carries the checksums that
 * the schema and directory must match. The directory is then walked row group by row group and
 * chunk by chunk, so a layout that load returns has contiguous rows and one chunk per column in
 * each group.
 */
#include "core/columnar/segment_v08_layout.h"

#include <limits>
#include <string>
#include <utility>

#include "core/try.h"

namespace quivel_core::columnar::segment_v08 {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::unexpected<ColumnarError> checksum_mismatch() {
  return std::unexpected<ColumnarError>(ColumnarError::ChecksumMismatch{});
}

// The header fields that need nothing but the header itself.
ColumnarResult<void> check_header(const StreamingSegmentHeaderV08& header) {
  // Magic and version come first, since the other fields mean little in a record of another
  // format.
  if (header.magic != kMagic) return invalid_format("invalid V08 segment magic");
  if (header.version != kVersion) {
    return std::unexpected<ColumnarError>(ColumnarError::UnsupportedFormatVersion{header.version, kVersion});
  }
  if (header.column_count == 0) return invalid_format("V08 segment must declare at least one column");
  // Together with the next test: there are no rows exactly when there are no row groups.
  if (header.row_count == 0 && header.row_group_count != 0) {
    return invalid_format("empty V08 segment must not declare row groups");
  }
  if (header.row_count != 0 && header.row_group_count == 0) {
    return invalid_format("non-empty V08 segment is missing row groups");
  }
  return {};
}

// Checks that a row group has exactly one chunk for each schema column, in any order, and that its
// recorded totals are the sums over its chunks.
ColumnarResult<void> check_chunks(const StreamingRowGroupV08& group, std::size_t schema_columns) {
  // One flag per schema column: which ones this row group has covered.
  std::vector<std::uint8_t> seen(schema_columns, 0);
  std::uint64_t encoded = 0;
  std::uint64_t decoded = 0;
  for (const StreamingColumnChunkV08& chunk : group.chunks) {
    // Must come before `seen` is indexed with the column.
    if (chunk.column_index >= schema_columns) return invalid_format("V08 chunk column index out of bounds");
    if (seen[chunk.column_index] != 0) return invalid_format("V08 row group contains duplicate column chunks");
    seen[chunk.column_index] = 1;
    if (chunk.encoded_len == 0 || chunk.decoded_len == 0) {
      return invalid_format("V08 chunk size must be greater than zero");
    }
    // Compares with the room left instead of adding first, because an unsigned sum that wrapped
    // would look like a small, valid total.
    if (chunk.encoded_len > kU64Max - encoded) return invalid_format("V08 encoded size overflows u64");
    encoded += chunk.encoded_len;
    if (chunk.decoded_len > kU64Max - decoded) return invalid_format("V08 decoded size overflows u64");
    decoded += chunk.decoded_len;
  }
  // Duplicates were refused above, so a flag still at 0 means that the column has no chunk at all.
  for (const std::uint8_t flag : seen) {
    if (flag == 0) return invalid_format("V08 row group is missing a schema column chunk");
  }
  if (encoded != group.encoded_bytes || decoded != group.decoded_bytes) {
    return invalid_format("V08 row group sizes differ from chunk metadata");
  }
  if (group.arrow_upper_bound_bytes < group.decoded_bytes) {
    return invalid_format("V08 Arrow allocation upper bound is smaller than decoded bytes");
  }
  return {};
}

}  // namespace

// Checks the directory against the header and the schema's column count. The row groups must tile
// the rows from 0: with groups of 100 and 50 rows the starts are 0 and 100, and the header must
// say 150. Without row groups the sum stays 0, which only a header of 0 rows matches.
ColumnarResult<void> validate_directory(const StreamingSegmentHeaderV08& header, std::size_t schema_columns,
                                        std::span<const StreamingRowGroupV08> row_groups) {
  if (schema_columns != header.column_count) return invalid_format("V08 schema column count differs from header");
  if (row_groups.size() != header.row_group_count) {
    return invalid_format("V08 directory row group count differs from header");
  }
  std::uint64_t next_row = 0;
  for (const StreamingRowGroupV08& group : row_groups) {
    if (group.row_count == 0) return invalid_format("V08 row group must not be empty");
    if (group.row_start != next_row) return invalid_format("V08 row ranges must be contiguous and ordered");
    // Keeps the addition on the next line from wrapping, which could make a later group's start
    // appear to fit.
    if (group.row_count > kU64Max - group.row_start) return invalid_format("V08 row range overflows u64");
    next_row = group.row_start + group.row_count;
    QUIVEL_TRY(check_chunks(group, schema_columns));
  }
  if (next_row != header.row_count) return invalid_format("V08 directory row ranges differ from header row count");
  return {};
}

ColumnarResult<StreamingSegmentLayoutV08> StreamingSegmentLayoutV08::load(RangeAddressableSegmentProvider& provider,
                                                                          std::uint32_t table_id,
                                                                          std::uint64_t segment_id,
                                                                          std::uint64_t metadata_limit) {
  // Refused before the provider is asked for anything.
  if (metadata_limit == 0) return invalid_format("V08 metadata limit must be greater than zero");

  QUIVEL_TRY_ASSIGN(const std::string header_bytes, provider.read_header(table_id, segment_id));
  // The limit applies to each of the three parts by itself, not to their sum, and is tested before
  // the bytes are decoded.
  QUIVEL_TRY(ensure_metadata_limit("header", header_bytes.size(), metadata_limit));
  // The header's CRC-32 is checked before its magic: a damaged header
  // reports the damage, not whichever field it happened to hit.
  QUIVEL_TRY_ASSIGN(auto header, decode_metadata<StreamingSegmentHeaderV08>("header", header_bytes));
  QUIVEL_TRY(check_header(header.value));

  QUIVEL_TRY_ASSIGN(const std::string schema_bytes, provider.read_schema(table_id, segment_id));
  QUIVEL_TRY(ensure_metadata_limit("schema", schema_bytes.size(), metadata_limit));
  QUIVEL_TRY_ASSIGN(auto schema, decode_metadata<Schema>("schema", schema_bytes));
  // Ties the schema to this header: a schema that decodes well but belongs to another segment has
  // a different checksum. The directory is tied in the same way below.
  if (schema.checksum != header.value.schema_checksum) return checksum_mismatch();

  QUIVEL_TRY_ASSIGN(const std::string directory_bytes, provider.read_directory(table_id, segment_id));
  QUIVEL_TRY(ensure_metadata_limit("directory", directory_bytes.size(), metadata_limit));
  QUIVEL_TRY_ASSIGN(auto directory, decode_metadata<StreamingSegmentDirectoryV08>("directory", directory_bytes));
  if (directory.checksum != header.value.directory_checksum) return checksum_mismatch();

  // Runs last because it needs all three parts; the schema's column count is compared with the
  // header's only here.
  QUIVEL_TRY(validate_directory(header.value, schema.value.size(), directory.value.row_groups));
  return StreamingSegmentLayoutV08{std::move(header.value), std::move(schema.value),
                                   std::move(directory.value.row_groups)};
}

}  // namespace quivel_core::columnar::segment_v08
