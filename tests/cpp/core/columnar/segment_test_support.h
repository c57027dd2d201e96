#pragma once

// What the version-2 segment tests share: schemas and batches built in one
// line, a segment written from batches, a reader opened over its bytes,
// and the rebuilding of a segment around a changed footer (so a test can
// damage or rewrite any footer field and still pass the footer's CRC).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/binary_record.h"
#include "core/bytes.h"
#include "core/crc32.h"
#include "core/columnar/codec_test_support.h"
#include "core/columnar/segment_v2_footer.h"
#include "core/columnar/segment_v2_reader.h"
#include "core/columnar/segment_v2_writer.h"

namespace quivel_core::columnar::testing {

using quivel_test::failure_reason;
using quivel_test::same_column;
using segment_v2::RecordBatch;

inline ColumnSchema schema_column(std::string name, LogicalType type, bool nullable = true) {
  return ColumnSchema{std::move(name), type, nullable, std::nullopt};
}

// A batch of `columns` under `schema`; `nulls` may be shorter (absent after).
inline RecordBatch make_batch(Schema schema, std::vector<Column> columns,
                              std::vector<std::optional<Bitmap>> nulls = {}) {
  nulls.resize(columns.size());
  return RecordBatch{std::move(schema), std::move(columns), std::move(nulls), std::nullopt};
}

// A batch of one column "v" of `type`.
inline RecordBatch one_column(LogicalType type, Column column, std::optional<Bitmap> nulls = std::nullopt) {
  std::vector<std::optional<Bitmap>> bitmaps;
  bitmaps.push_back(std::move(nulls));
  std::vector<Column> columns;
  columns.push_back(std::move(column));
  return make_batch({schema_column("v", type)}, std::move(columns), std::move(bitmaps));
}

struct WriterSettings {
  CompressionV2 compression = CompressionV2::none();
  std::uint64_t row_group_size = 1000;
  std::uint64_t max_row_group_bytes = 0;
  ChecksumScope scope = ChecksumScope::Segment;
};

inline ColumnarResult<ColumnSegmentV2> write_segment(std::vector<RecordBatch> batches, const WriterSettings& s = {}) {
  SegmentWriterV2 writer(s.compression, s.row_group_size, s.max_row_group_bytes, s.scope);
  for (RecordBatch& batch : batches) writer.write_batch(std::move(batch));
  return std::move(writer).finish();
}

inline ColumnarResult<SegmentReaderV2> open_segment(std::string bytes) {
  return SegmentReaderV2::open(std::make_unique<InMemorySegmentSource>(std::move(bytes)));
}

// The footer of segment bytes that open, and where it starts.
inline std::pair<SegmentFooter, std::size_t> footer_of(const std::string& bytes) {
  const std::size_t length = load_u32(bytes, bytes.size() - 8);
  const std::size_t start = bytes.size() - 8 - length;
  BinaryReader in(std::string_view(bytes).substr(start, length));
  auto footer = SegmentFooter::read_from(in);
  EXPECT_TRUE(footer) << footer.error().message;
  return {footer ? std::move(*footer) : SegmentFooter{}, start};
}

// The segment with its footer changed by `change`, trailer recomputed.
inline std::string with_footer(const std::string& bytes, const std::function<void(SegmentFooter&)>& change) {
  auto [footer, start] = footer_of(bytes);
  change(footer);
  BinaryWriter out;
  out.raw(std::string_view(bytes).substr(0, start));
  footer.write_to(out);
  const std::string_view written = std::string_view(out.data()).substr(start);
  const std::uint32_t crc = crc32(written);
  const auto length = static_cast<std::uint32_t>(written.size());
  out.u32(length);
  out.u32(crc);
  return out.take();
}

// Overwrites the four bytes at `at` with `v`, little-endian.
inline void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

inline Bitmap bits(const std::vector<bool>& flags) { return Bitmap::from_bools(flags); }

}  // namespace quivel_core::columnar::testing
