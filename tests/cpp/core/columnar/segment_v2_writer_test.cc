// The segment writer: how batches become row groups, which encoding each
// chunk gets, the halving of row groups above the byte limit, segments of
// empty batches, the compression settings, the descriptors and metadata
// it fills, and the slicing of columns and bitmaps.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include <limits>
#include <string>
#include <vector>

#include "core/columnar/codec_test_support.h"
#include "core/columnar/segment_test_support.h"
#include "core/columnar/segment_v2_encoding_choice.h"
#include "core/columnar/segment_v2_footer.h"
#include "core/columnar/segment_v2_slice.h"

namespace quivel_core::columnar::testing {
namespace {


// Row i holds i. The values do not matter here: these batches serve the tests about row counts and
// column counts.
RecordBatch int_rows(std::size_t rows) {
  std::vector<std::int64_t> v(rows);
  for (std::size_t i = 0; i < rows; ++i) v[i] = static_cast<std::int64_t>(i);
  return one_column(LogicalType::int64(), Column::Int64{std::move(v)});
}

// "<finished>" stands for success, so a case that wrongly succeeds shows up as a plain difference
// of texts.
std::string finish_error(std::vector<RecordBatch> batches, const WriterSettings& settings = {}) {
  auto segment = write_segment(std::move(batches), settings);
  return segment ? "<finished>" : segment.error().message();
}

TEST(SegmentV2WriterTest, FinishRefusesNoBatchesAndAnotherColumnCount) {
  EXPECT_EQ(finish_error({}), "invalid format: no batches");
  RecordBatch two = make_batch({schema_column("a", LogicalType::int64()), schema_column("b", LogicalType::int64())},
                               {Column::Int64{{1}}, Column::Int64{{2}}});
  EXPECT_EQ(finish_error({int_rows(3), two}), "invalid format: schema mismatch");
  // Even an empty batch counts; names and types are not compared.
  EXPECT_EQ(finish_error({int_rows(3), make_batch({schema_column("a", LogicalType::int64()),
                                                   schema_column("b", LogicalType::int64())},
                                                  {})}),
            "invalid format: schema mismatch");
  // The first batch's schema rules: its types choose every encoding.
  RecordBatch renamed = int_rows(2);
  // The schema now says binary while the column still holds Int64 values. It encodes because the
  // type comes from the first batch; by this batch's own type a text encoder would be handed
  // integers.
  renamed.schema[0] = schema_column("other", LogicalType::binary(), false);
  EXPECT_EQ(finish_error({int_rows(3), renamed}), "<finished>");
}

TEST(SegmentV2WriterTest, BatchesAreCutIntoRowGroupsThatNeverSpanTwo) {
  struct Case {
    std::vector<std::size_t> batches;
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> rows;
  };
  // By default a group takes 1000 rows. Batches of 300 and 300 are not joined, though both would
  // fit in one group. The empty batch between 1000 and 1 leaves no group and no gap in the starts.
  // 999 and 1001 give 999, then 1000 and 1, since the second batch is cut from its own first row.
  const std::vector<Case> cases = {
      {{2500}, {0, 1000, 2000}, {1000, 1000, 500}},
      {{300, 300}, {0, 300}, {300, 300}},
      {{1000, 0, 1}, {0, 1000}, {1000, 1}},
      {{999, 1001}, {0, 999, 1999}, {999, 1000, 1}},
  };
  for (const Case& c : cases) {
    std::vector<RecordBatch> batches;
    for (const std::size_t rows : c.batches) batches.push_back(int_rows(rows));
    auto segment = write_segment(std::move(batches));
    ASSERT_TRUE(segment) << segment.error().message();
    std::vector<std::uint64_t> starts, rows;
    for (const auto& g : segment->meta.row_groups) {
      starts.push_back(g.row_start);
      rows.push_back(g.row_count);
    }
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(rows, c.rows);
    auto reader = open_segment(segment->data);
    ASSERT_TRUE(reader) << reader.error().message();
    // The footer read back from the bytes has to agree with the metadata the writer returned.
    for (std::size_t g = 0; g < c.rows.size(); ++g) {
      EXPECT_EQ(reader->footer().row_groups[g].row_start, c.starts[g]);
      EXPECT_EQ(reader->footer().row_groups[g].row_count, c.rows[g]);
    }
  }
}

TEST(SegmentV2WriterTest, EncodingChoice) {
  const auto ints = [](std::vector<std::int64_t> v) { return Column::Int64{std::move(v)}; };
  const auto texts = [](std::vector<std::string> v) { return Column::Binary{std::move(v)}; };
  // Wider than the range of 65535 that For can take, so for unsorted values repetition decides
  // between Rle and Plain.
  const std::int64_t far = std::int64_t{1} << 20;
  // The difference between the two ends is 2^64 - 1, which no signed 64-bit integer can hold.
  const std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  const std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    LogicalType type;
    Column column;
    // A set bit marks a value, a cleared or missing one a NULL.
    std::optional<Bitmap> nulls;
    EncodingV2 expected;
  };
  // For Int64 only the non-NULL values count: {1, 0, 2} without its middle slot is 1, 2 and
  // sorted, and {3, 1, 2} with a one-bit bitmap is just 3. Sorted goes to Delta, a range up to
  // 65535 to For, and a wider one with four or more rows per distinct value to Rle: 8 values over
  // 2 distinct make 4, but 6 over 2 make 3 and stay Plain. Booleans use the same ratio with
  // Bitpack as the fallback. For text the NULL slots do count, and 0x7F sorts before 0x80 only as
  // unsigned bytes.
  const std::vector<Case> cases = {
      {"one value", LogicalType::int64(), ints({5}), std::nullopt, EncodingV2::Delta},
      {"non-decreasing", LogicalType::int64(), ints({1, 1, 2, 3}), std::nullopt, EncodingV2::Delta},
      {"sorted once NULL slots are left out", LogicalType::int64(), ints({1, 0, 2}), bits({true, false, true}),
       EncodingV2::Delta},
      {"rows past the bitmap count as NULL", LogicalType::int64(), ints({3, 1, 2}), bits({true}), EncodingV2::Delta},
      {"all NULL", LogicalType::int64(), ints({2, 1}), bits({false, false}), EncodingV2::Plain},
      {"unsorted, a narrow range", LogicalType::int64(), ints({10, 5, 12}), std::nullopt, EncodingV2::For},
      {"range 65535", LogicalType::int64(), ints({65535, 0}), std::nullopt, EncodingV2::For},
      {"range 65536, each value 4 times", LogicalType::int64(), ints({65536, 0, 65536, 0, 65536, 0, 65536, 0}),
       std::nullopt, EncodingV2::Rle},
      {"wide, each value 3 times", LogicalType::int64(), ints({far, 0, far, 0, far, 0}), std::nullopt,
       EncodingV2::Plain},
      {"the full signed range", LogicalType::int64(), ints({highest, lowest}), std::nullopt, EncodingV2::Plain},
      {"bool: 8 values, 2 distinct", LogicalType::boolean(),
       Column::Bool{{true, false, true, false, true, false, true, false}}, std::nullopt, EncodingV2::Rle},
      {"bool: 6 values, 2 distinct", LogicalType::boolean(), Column::Bool{{true, false, true, false, true, false}},
       std::nullopt, EncodingV2::Bitpack},
      {"bool: 4 equal values", LogicalType::boolean(), Column::Bool{{true, true, true, true}}, std::nullopt,
       EncodingV2::Rle},
      {"bool: all NULL", LogicalType::boolean(), Column::Bool{{true, true, true, true, true}},
       bits({false, false, false, false, false}), EncodingV2::Bitpack},
      {"text in byte order", LogicalType::binary(), texts({"a", "ab", "b"}), std::nullopt,
       EncodingV2::IncrementalString},
      {"text: bytes compare unsigned", LogicalType::binary(), texts({"\x7f", "\x80"}), std::nullopt,
       EncodingV2::IncrementalString},
      {"text: one empty value", LogicalType::binary(), texts({""}), std::nullopt, EncodingV2::IncrementalString},
      {"text descending", LogicalType::binary(), texts({"b", "a"}), std::nullopt, EncodingV2::Plain},
      {"text: NULL slots count", LogicalType::binary(), texts({"b", "a"}), bits({true, false}), EncodingV2::Plain},
      {"fixed, sorted", LogicalType::fixed(1), Column::Fixed{{"a", "b"}, 1}, std::nullopt, EncodingV2::Plain},
      {"float32", LogicalType::float32(), Column::Float32{{1.0f, 2.0f}}, std::nullopt, EncodingV2::ByteStreamSplit},
      {"float64", LogicalType::float64(), Column::Float64{{2.0, 1.0}}, std::nullopt, EncodingV2::ByteStreamSplit},
  };
  for (const Case& c : cases) {
    auto segment = write_segment({one_column(c.type, c.column, c.nulls)});
    ASSERT_TRUE(segment) << c.name << ": " << segment.error().message();
    // One small batch makes one group with one chunk, so this is the only choice the writer made.
    EXPECT_EQ(segment->meta.row_groups.at(0).chunks.at(0).encoding, c.expected) << c.name;
    auto reader = open_segment(segment->data);
    ASSERT_TRUE(reader) << c.name << ": " << reader.error().message();
    auto batch = reader->read_row_group_by_index(std::vector<std::size_t>{0}, 0);
    ASSERT_TRUE(batch) << c.name << ": " << batch.error().message();
    // The chosen encoding must also bring back the data: the values here and the bitmap below.
    EXPECT_TRUE(same_column(batch->columns[0], c.column)) << c.name;
    EXPECT_EQ(batch->null_bitmaps[0], c.nulls) << c.name;
  }
}

TEST(SegmentV2WriterTest, ChunkStatistics) {
  // The range is the unsigned difference, even across the whole signed range.
  const ChunkStatistics extremes = chunk_statistics(
      Column::Int64{{std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}}, nullptr);
  // The fields stand for, in order, the values counted, the distinct ones, whether they are
  // sorted, the range and the length of the longest value.
  EXPECT_EQ(extremes, (ChunkStatistics{2, 2, false, std::numeric_limits<std::uint64_t>::max(), 0}));
  const Bitmap nulls = bits({true, false, true, true});
  // Slot 1 is NULL, so its 9 is skipped. That leaves 4, 4, 6: three values, two of them distinct,
  // sorted, with a range of 2.
  EXPECT_EQ(chunk_statistics(Column::Int64{{4, 9, 4, 6}}, &nulls), (ChunkStatistics{3, 2, true, 2, 0}));
  // The bitmap may be longer than the column: its fourth bit has no row. Slot 1 drops out, leaving
  // true and false, and the range stays 0 for booleans.
  EXPECT_EQ(chunk_statistics(Column::Bool{{true, false, false}}, &nulls), (ChunkStatistics{2, 2, false, 0, 0}));
  // Text ignores the bitmap here: "abc" is counted although its slot is NULL, and it sets the
  // longest length, 3. Distinct texts are not counted, so that field stays 0.
  EXPECT_EQ(chunk_statistics(Column::Binary{{"b", "abc"}}, &nulls), (ChunkStatistics{2, 0, false, 0, 3}));
  // No values at all still count as sorted.
  EXPECT_EQ(chunk_statistics(Column::Binary{{}}, nullptr), (ChunkStatistics{0, 0, true, 0, 0}));
}

// A long value does not fit IncrementalString's 16-bit lengths: the sorted
// chunk is written Plain.
TEST(SegmentV2WriterTest, SortedTextWithAValueOver65535BytesIsPlain) {
  // The texts ascend, so their order alone would pick IncrementalString; only the length of the
  // middle value speaks against it.
  const Column texts = Column::Binary{{"a", std::string(70'000, 'b'), "c"}};
  auto segment = write_segment({one_column(LogicalType::binary(), texts)});
  ASSERT_TRUE(segment) << segment.error().message();
  EXPECT_EQ(segment->meta.row_groups[0].chunks[0].encoding, EncodingV2::Plain);
  auto reader = open_segment(segment->data);
  ASSERT_TRUE(reader) << reader.error().message();
  auto batch = reader->read_row_group_by_index(std::vector<std::size_t>{0}, 0);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_TRUE(same_column(batch->columns[0], texts));
  // At exactly 65535 bytes it still is IncrementalString.
  auto fits = write_segment({one_column(LogicalType::binary(), Column::Binary{{"a", std::string(65'535, 'b')}})});
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->meta.row_groups[0].chunks[0].encoding, EncodingV2::IncrementalString);
}

// Rows of 100 bytes: the first half ascending, the second descending.
Column hundred_byte_rows(std::size_t rows) {
  std::vector<std::string> v;
  for (std::size_t i = 0; i < rows; ++i) {
    // A row is one letter a hundred times. With 10 rows the letters are a to e, then u, t, s, r,
    // q; with 3 rows a, then y, x; a single row is z, since 1 / 2 is 0. Neighbouring rows share no
    // prefix, so IncrementalString cannot save text bytes on them.
    v.push_back(std::string(100, static_cast<char>(i < rows / 2 ? 'a' + i : 'z' - i)));
  }
  return Column::Binary{std::move(v)};
}

TEST(SegmentV2WriterTest, RowGroupsAboveTheByteLimitAreHalved) {
  struct Case {
    std::size_t rows;
    std::uint64_t limit;
    std::vector<std::uint64_t> groups;
    std::vector<EncodingV2> encodings;
  };
  // A group exactly as large as the limit stays whole, as 1045 bytes at a limit of 1045 show. An
  // odd group is cut with the smaller half first: 3 rows become 1 and 2. Halving goes on until
  // each part fits: at a limit of 120, 4 rows give 2 and 2, and as two rows already hold 200 bytes
  // of text, those are cut again into single rows.
  const std::vector<Case> cases = {
      // 10 rows are unsorted, Plain, 1045 bytes; each half is encoded
      // anew: the ascending one as IncrementalString.
      {10, 800, {5, 5}, {EncodingV2::IncrementalString, EncodingV2::Plain}},
      {10, 1045, {10}, {EncodingV2::Plain}},
      {3, 250, {1, 2}, {EncodingV2::IncrementalString, EncodingV2::Plain}},
      {4, 120, {1, 1, 1, 1}, {EncodingV2::IncrementalString, EncodingV2::IncrementalString,
                              EncodingV2::IncrementalString, EncodingV2::IncrementalString}},
  };
  for (const Case& c : cases) {
    const Column column = hundred_byte_rows(c.rows);
    auto segment = write_segment({one_column(LogicalType::binary(), column)}, {.max_row_group_bytes = c.limit});
    ASSERT_TRUE(segment) << c.rows << ": " << segment.error().message();
    std::vector<std::uint64_t> groups;
    std::vector<EncodingV2> encodings;
    for (const auto& g : segment->meta.row_groups) {
      groups.push_back(g.row_count);
      encodings.push_back(g.chunks[0].encoding);
      EXPECT_LE(g.data_length, c.limit);
    }
    EXPECT_EQ(groups, c.groups) << c.rows;
    EXPECT_EQ(encodings, c.encodings) << c.rows;
    // The halves are written in row order.
    auto reader = open_segment(segment->data);
    ASSERT_TRUE(reader) << reader.error().message();
    std::size_t start = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      // Halving must not disturb the row numbers: a group starts where the one before it ended,
      // and its rows equal that slice of the column.
      EXPECT_EQ(segment->meta.row_groups[g].row_start, start);
      auto batch = reader->read_row_group_by_index(std::vector<std::size_t>{0}, g);
      ASSERT_TRUE(batch) << batch.error().message();
      EXPECT_TRUE(same_column(batch->columns[0], slice_column(column, start, groups[g]))) << c.rows << " group " << g;
      start += groups[g];
    }
  }
}

TEST(SegmentV2WriterTest, ASingleRowAboveTheLimitIsTooLarge) {
  // One value, so IncrementalString: count, flag, the value's length and
  // its 100 bytes.
  auto segment = write_segment({one_column(LogicalType::binary(), hundred_byte_rows(1))}, {.max_row_group_bytes = 50});
  ASSERT_FALSE(segment);
  EXPECT_EQ(segment.error().message(), "row group too large: size=109, max=50");
  // Four rows are halved down to one, and that one takes 109 bytes, one over the limit. The size
  // in the message is that of the single row, not of the group the halving began with.
  EXPECT_EQ(finish_error({one_column(LogicalType::binary(), hundred_byte_rows(4))}, {.max_row_group_bytes = 108}),
            "row group too large: size=109, max=108");
}

TEST(SegmentV2WriterTest, OnlyEmptyBatchesGiveASegmentWithoutRowGroups) {
  // LZ4 passes here, although this build cannot compress with it: without a row group there is no
  // chunk to compress, and only the setting is recorded.
  for (const CompressionV2 compression : {CompressionV2::none(), CompressionV2::lz4(), CompressionV2::zstd(5)}) {
    const Schema schema = {schema_column("a", LogicalType::int64()), schema_column("b", LogicalType::fixed(3))};
    std::vector<RecordBatch> batches;
    // No columns under a schema of two: an empty batch may come like that, and its width is taken
    // from the schema.
    batches.push_back(make_batch(schema, {}));
    // The Int64 column is empty while the Fixed one holds a value; the batch still gives no rows
    // and no row group.
    batches.push_back(make_batch(schema, {Column::Int64{{}}, Column::Fixed{{"abc"}, 3}}));
    auto segment = write_segment(std::move(batches), {.compression = compression});
    ASSERT_TRUE(segment) << segment.error().message();
    EXPECT_EQ(segment->meta.row_count, 0u);
    EXPECT_TRUE(segment->meta.row_groups.empty());
    EXPECT_EQ(segment->meta.uncompressed_size, 0u);
    EXPECT_EQ(segment->meta.segment_size, segment->data.size());
    // Byte 21 of the header is the compression tag, stored as the number of the kind.
    EXPECT_EQ(static_cast<int>(segment->data[21]), static_cast<int>(compression.kind));
    auto reader = open_segment(segment->data);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->schema(), schema);
    // With no chunk to describe, both descriptors keep their initial values, the second one's
    // column_index included; only the compression is set. The schema checked above therefore
    // cannot come from the descriptors. The footer also keeps the zstd level, here 5, which the
    // header bytes drop.
    ColumnDescriptor initial;
    initial.compression = compression;
    EXPECT_EQ(reader->footer().columns, std::vector<ColumnDescriptor>(2, initial));
    // With no groups even index 0 is out of bounds.
    auto read = reader->read_row_group_by_index(std::vector<std::size_t>{0}, 0);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "invalid format: row group index out of bounds");
  }
}

TEST(SegmentV2WriterTest, CompressionAndEncoderFailures) {
  // Two rows make a chunk, and with it LZ4 is refused; the same setting passes when all batches
  // are empty.
  EXPECT_EQ(finish_error({int_rows(2)}, {.compression = CompressionV2::lz4()}),
            "invalid format: Compression algorithm 3 is not supported in this build");
  // The encoder's message, displayed, is the writer's reason.
  EXPECT_EQ(finish_error({one_column(LogicalType::fixed(2), Column::Fixed{{"ab", "c"}, 2})}),
            "invalid format: invalid format: Fixed value length differs from width");
  // The schema's Int64 leads to Delta, and it is that encoder which finds a Binary column in its
  // hands.
  EXPECT_EQ(finish_error({one_column(LogicalType::int64(), Column::Binary{{"a"}})}),
            "invalid format: invalid format: delta encoding requires Int64");
}

// Batches are encoded as they come, yet the outcome is that of encoding
// them all at the end: a later batch of another column count wins over an
// earlier one that fails to encode, which wins over the batches after it.
TEST(SegmentV2WriterTest, AFailureToEncodeAnEarlyBatchIsReportedAsAtTheEnd) {
  // Has the right column count and fails only when it is encoded, so it can be set against a
  // failure of the other kind.
  const auto bad = [] { return one_column(LogicalType::fixed(2), Column::Fixed{{"ab", "c"}, 2}); };
  RecordBatch two = make_batch({schema_column("a", LogicalType::fixed(2)), schema_column("b", LogicalType::int64())},
                               {Column::Fixed{{"ab"}, 2}, Column::Int64{{2}}});
  // The first batch's failure already exists when the second batch arrives, so the writer has to
  // hold it back until it has seen all column counts.
  EXPECT_EQ(finish_error({bad(), two}), "invalid format: schema mismatch");
  // The good batch after the bad one must not cover the error up.
  EXPECT_EQ(finish_error({one_column(LogicalType::fixed(2), Column::Fixed{{"ab"}, 2}), bad(),
                          one_column(LogicalType::fixed(2), Column::Fixed{{"cd"}, 2})}),
            "invalid format: invalid format: Fixed value length differs from width");
}

TEST(SegmentV2WriterTest, DescriptorsAndMetadataDescribeTheChunks) {
  std::vector<Column> columns;
  std::vector<std::int64_t> ints;
  std::vector<std::string> texts;
  for (int i = 0; i < 25; ++i) {
    // The values 0 to 3 in turn, and one-letter texts from 'a' to 'y'. At 10 rows a group the 25
    // rows make groups of 10, 10 and 5.
    ints.push_back(i % 4);
    texts.push_back(std::string(1, static_cast<char>('a' + i)));
  }
  columns.push_back(Column::Int64{ints});
  columns.push_back(Column::Binary{texts});
  Schema schema = {schema_column("i", LogicalType::int64(), false), schema_column("t", LogicalType::binary())};
  // The 9 has to turn up unchanged in the metadata's schema and in the column's descriptor,
  // although the column is binary.
  schema[1].fixed_len = 9;
  const Bitmap nulls = bits(std::vector<bool>(25, true));
  std::vector<bool> some(25, true);
  // Row 3 lies in group 0 and row 20 is the first of group 2, so the first column has 1, 0 and 1
  // NULLs in its three groups. The second column's bitmap has all bits set, which counts as no
  // NULLs.
  some[3] = some[20] = false;
  auto segment = write_segment({make_batch(schema, std::move(columns), {bits(some), nulls})},
                               {CompressionV2::zstd(7), 10, 0, ChecksumScope::Chunk});
  ASSERT_TRUE(segment) << segment.error().message();
  const auto& meta = segment->meta;
  EXPECT_EQ(meta.version, 2u);
  EXPECT_EQ(meta.schema, schema);
  EXPECT_EQ(meta.row_count, 25u);
  EXPECT_EQ(meta.reserved, 0u);
  EXPECT_EQ(meta.segment_size, segment->data.size());
  EXPECT_TRUE(segment->row_ids.empty());
  EXPECT_EQ(segment->header.column_count, 2u);
  EXPECT_EQ(segment->header.row_count, 25u);
  EXPECT_EQ(segment->header.row_group_size, 10u);
  EXPECT_EQ(segment->header.checksum_scope, ChecksumScope::Chunk);
  EXPECT_EQ(segment->header.compression, CompressionV2::zstd(7));

  auto reader = open_segment(segment->data);
  ASSERT_TRUE(reader) << reader.error().message();
  const auto& footer = reader->footer();
  ASSERT_EQ(meta.row_groups.size(), 3u);
  std::uint64_t uncompressed = 0;
  std::vector<std::uint64_t> totals(2, 0);
  // Ordered by group and then by column, entry g * 2 + c: the NULL of the first column in group 2
  // is entry 4.
  const std::vector<std::uint64_t> null_counts = {1, 0, 0, 0, 1, 0};
  for (std::size_t g = 0; g < 3; ++g) {
    const auto& group = meta.row_groups[g];
    const auto& entry = footer.row_groups[g];
    EXPECT_EQ(group.data_length, entry.data_length);
    // Chunk scope makes the writer fill in the chunks' checksums only; the row group's stays empty
    // in the metadata and in the footer.
    EXPECT_FALSE(group.checksum.has_value());
    EXPECT_FALSE(entry.checksum.has_value());
    EXPECT_EQ(entry.data_offset, group.chunks[0].offset);
    for (std::size_t c = 0; c < 2; ++c) {
      const auto& chunk = group.chunks[c];
      const auto& offset = entry.chunks[c];
      EXPECT_EQ(chunk.column_index, c);
      EXPECT_EQ(offset.column_index, c);
      // The same chunk is placed in two ways: the metadata counts from the start of the segment,
      // the footer entry from the row group's data_offset.
      EXPECT_EQ(chunk.offset, entry.data_offset + offset.offset);
      EXPECT_EQ(chunk.length, offset.length);
      EXPECT_EQ(chunk.uncompressed_length, offset.uncompressed_length);
      EXPECT_EQ(chunk.encoding, offset.encoding);
      EXPECT_EQ(chunk.compression, CompressionV2::zstd(7));
      EXPECT_FALSE(chunk.dictionary_offset.has_value());
      EXPECT_EQ(chunk.null_count, null_counts[g * 2 + c]) << g << "/" << c;
      // Taken over the stored, compressed bytes, so a chunk can be checked before it is
      // decompressed.
      EXPECT_EQ(*offset.checksum,
                quivel_core::crc32(std::string_view(segment->data).substr(chunk.offset, chunk.length)));
      // Two sums that must not be mixed up: lengths before compression over the whole segment, and
      // stored lengths per column.
      uncompressed += chunk.uncompressed_length;
      totals[c] += chunk.length;
    }
  }
  EXPECT_EQ(meta.uncompressed_size, uncompressed);
  for (std::size_t c = 0; c < 2; ++c) {
    const ColumnDescriptor& d = footer.columns[c];
    EXPECT_EQ(d.column_index, c);
    EXPECT_EQ(d.logical_type, schema[c].logical_type);
    EXPECT_EQ(d.nullable, schema[c].nullable);
    EXPECT_EQ(d.fixed_len, schema[c].fixed_len);
    EXPECT_EQ(d.compression, CompressionV2::zstd(7));
    // A descriptor draws on different groups: its encoding is the last group's, its data_offset
    // the first group's and its total_length the sum over all three. As the other column's chunks
    // lie in between, data_offset and total_length do not mark out one stretch holding just this
    // column.
    EXPECT_EQ(d.encoding, meta.row_groups[2].chunks[c].encoding);
    EXPECT_FALSE(d.dictionary_offset.has_value());
    EXPECT_EQ(d.data_offset, meta.row_groups[0].chunks[c].offset);
    EXPECT_EQ(d.total_length, totals[c]);
  }
}

TEST(SegmentV2WriterTest, SliceBitmap) {
  const Bitmap four = bits({true, false, true, true});
  // Bits 2 and 3 are set; positions 4 and 5 lie past the end and read as cleared, so the slice
  // still has the 4 bits asked for.
  EXPECT_EQ(slice_bitmap(four, 2, 4), bits({true, true, false, false}));
  EXPECT_EQ(slice_bitmap(four, 1, 2), bits({false, true}));
  // Starting past the end is allowed too and gives cleared bits only.
  EXPECT_EQ(slice_bitmap(four, 9, 3), bits({false, false, false}));
  EXPECT_EQ(slice_bitmap(four, 0, 0), Bitmap());
  // Start plus length overflows here, and the answer is an empty bitmap, not one padded with
  // cleared bits.
  EXPECT_EQ(slice_bitmap(four, 2, std::numeric_limits<std::size_t>::max()), Bitmap());
  std::vector<bool> many(20);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = i % 3 == 0;
  // Bits 5 to 15 start off a byte boundary and cross the one at bit 8, a case the four-bit bitmap
  // above cannot show.
  EXPECT_EQ(slice_bitmap(bits(many), 5, 11), bits(std::vector<bool>(many.begin() + 5, many.begin() + 16)));
}

TEST(SegmentV2WriterTest, SliceColumnKeepsItsVariant) {
  // The arguments are a start and a count, not a start and an end: 1, 2 gives the second and third
  // value.
  EXPECT_TRUE(same_column(slice_column(Column::Int64{{1, 2, 3, 4}}, 1, 2), Column::Int64{{2, 3}}));
  EXPECT_TRUE(same_column(slice_column(Column::Bool{{true, false, true}}, 2, 1), Column::Bool{{true}}));
  EXPECT_TRUE(same_column(slice_column(Column::Fixed{{"ab", "cd", "ef"}, 2}, 1, 2), Column::Fixed{{"cd", "ef"}, 2}));
  // A slice of no rows that starts right at the end is valid, and it keeps the width of 2 although
  // no value is left to show it.
  EXPECT_TRUE(same_column(slice_column(Column::Fixed{{"ab"}, 2}, 1, 0), Column::Fixed{{}, 2}));
  EXPECT_TRUE(same_column(slice_column(Column::Float64{{1.5, 2.5}}, 0, 2), Column::Float64{{1.5, 2.5}}));
}

}  // namespace
}  // namespace quivel_core::columnar::testing

namespace quivel_core::columnar::testing {
namespace {

// Batches of the shapes a load hands over: small ones, one past the size
// at which a group's columns are stored on the workers, texts that the
// byte limit halves, NULLs, and (where `failing`) a batch that fails to
// encode, then (where `wider`) one of another column count.
std::vector<RecordBatch> load_batches(bool failing, bool wider) {
  const Schema schema = {schema_column("i", LogicalType::int64()), schema_column("t", LogicalType::binary()),
                         schema_column("f", LogicalType::fixed(2))};
  std::vector<RecordBatch> out;
  // Sizes on both sides of the group sizes used below, an empty batch included. The failing batch
  // goes in behind the single row as the fifth of the list: it starts a window of 2, sits in the
  // middle of a window of 3 and shares a window of 100 with all the others.
  for (const std::size_t rows : {std::size_t{7}, std::size_t{1024}, std::size_t{40'000}, std::size_t{1}, std::size_t{0},
                                 std::size_t{3000}, std::size_t{1024}}) {
    std::vector<std::int64_t> ints(rows);
    std::vector<std::string> texts(rows);
    std::vector<std::string> fixed(rows);
    std::vector<bool> present(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      // Steps of 7919 wrapped at 100,003: row 12 gives 95,028 and row 13 gives 2,944. The batch of
      // 7 rows is therefore sorted and the longer ones are not.
      ints[r] = static_cast<std::int64_t>((r * 7919) % 100'003);
      texts[r] = std::string(r % 300, static_cast<char>('a' + r % 26));
      fixed[r] = std::string(2, static_cast<char>('0' + r % 10));
      // Row 0 and each fifth row after it are NULL, so the batch of one row has an Int64 column
      // that is all NULL.
      present[r] = r % 5 != 0;
    }
    out.push_back(make_batch(schema, {Column::Int64{ints}, Column::Binary{texts}, Column::Fixed{fixed, 2}},
                             {bits(present), std::nullopt, std::nullopt}));
    if (failing && rows == 1) {
      // Three bytes in a column of width 2 fail in the encoder; the schema and the column count
      // match the other batches.
      out.push_back(make_batch(schema, {Column::Int64{{1}}, Column::Binary{{"x"}}, Column::Fixed{{"abc"}, 2}}));
    }
  }
  // One column where the others have three. It comes last, behind the failing batch, yet its error
  // is the one that wins.
  if (wider) out.push_back(one_column(LogicalType::int64(), Column::Int64{{1}}));
  return out;
}

// Batches taken a window at a time and encoded on the workers make the
// segment, or the failure, that taking them one by one makes, whatever
// the windows.
TEST(SegmentV2WriterTest, BatchesWrittenInWindowsMakeTheSegmentOfBatchesOneByOne) {
  // Groups the byte limit halves; groups whose columns go to the workers.
  const std::vector<WriterSettings> all_settings = {{CompressionV2::zstd(3), 2500, 256 * 1024, ChecksumScope::Chunk},
                                                    {CompressionV2::zstd(3), 20'000, 0, ChecksumScope::Segment}};
  for (const WriterSettings& settings : all_settings) {
    for (const bool failing : {false, true}) {
      for (const bool wider : {false, true}) {
        // load_batches uses nothing random, so each call with the same flags gives equal batches
        // and the results can be compared.
        const auto one_by_one = write_segment(load_batches(failing, wider), settings);
        for (const std::size_t window : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{100}}) {
          // finish() is called on an rvalue and uses the writer up, so each window size gets a new
          // one.
          SegmentWriterV2 writer(settings.compression, settings.row_group_size, settings.max_row_group_bytes,
                                 settings.scope);
          std::vector<RecordBatch> batches = load_batches(failing, wider);
          for (std::size_t first = 0; first < batches.size(); first += window) {
            std::vector<RecordBatch> part;
            // The last window may be short: 7 batches at 3 a window go in as 3, 3 and 1.
            for (std::size_t i = first; i < std::min(batches.size(), first + window); ++i) part.push_back(batches[i]);
            writer.write_batches(std::move(part));
          }
          // Failures are looked at only here, after all windows have been handed over, as a later
          // batch can still change which one is reported.
          const auto windowed = std::move(writer).finish();
          const std::string what = fmt::format("groups of {} failing {} wider {} window {}", settings.row_group_size,
                                               failing, wider, window);
          // Both ways have to succeed or fail together before their segments or messages can be
          // compared.
          ASSERT_EQ(windowed.has_value(), one_by_one.has_value()) << what;
          if (windowed) {
            // Whole segments are compared, so work spread over the workers must not change the
            // order of groups or chunks.
            EXPECT_TRUE(*windowed == *one_by_one) << what;
          } else {
            EXPECT_EQ(windowed.error().message(), one_by_one.error().message()) << what;
          }
        }
        if (failing) {
          // Agreement alone would also hold if both ways gave the same wrong message, so the text
          // itself is pinned down: with both kinds of batch present, the column count wins
          // although it comes later.
          EXPECT_EQ(one_by_one ? "<finished>" : one_by_one.error().message(),
                    wider ? "invalid format: schema mismatch"
                          : "invalid format: invalid format: Fixed value length differs from width");
        }
      }
    }
  }
}

}  // namespace
}  // namespace quivel_core::columnar::testing
