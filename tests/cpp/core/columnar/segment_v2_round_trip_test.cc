// Batches of every logical type, with NULLs, written into segments of
// several row groups and read back group by group: with and without zstd,
// with and without chunk checksums. Each column's values are shaped so
// that its chunks take the encoding the shape suits, so every encoding the
// writer chooses goes through the reader; a column whose encoding changes
// between row groups decodes each with its own.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/columnar/codec_test_support.h"
#include "core/columnar/segment_test_support.h"
#include "core/columnar/segment_v2_slice.h"

namespace quivel_core::columnar::testing {
namespace {


// The column order is shared with wide_batch: its columns and its list of null bitmaps follow the
// same ten positions, so a column moved here has to move in both places there.
const Schema& wide_schema() {
  static const Schema schema = {
      schema_column("id", LogicalType::int64(), false),  // ascending: Delta
      schema_column("small", LogicalType::int64()),      // a narrow range, unsorted: For
      schema_column("wide", LogicalType::int64()),       // three far-apart values: Rle
      schema_column("noise", LogicalType::int64()),      // anything: Plain
      schema_column("f32", LogicalType::float32()),
      schema_column("f64", LogicalType::float64()),
      schema_column("flag", LogicalType::boolean()),     // long runs: Rle; all NULL: Bitpack
      schema_column("name", LogicalType::binary()),      // ascending: IncrementalString
      schema_column("blob", LogicalType::binary()),      // anything: Plain
      schema_column("code", LogicalType::fixed(4)),
  };
  return schema;
}

// `rows` rows from row `first` on; `flags_null` makes every flag NULL.
RecordBatch wide_batch(std::size_t first, std::size_t rows, bool flags_null, std::mt19937_64& rng) {
  std::vector<std::int64_t> id, small, wide, noise;
  std::vector<float> f32;
  std::vector<double> f64;
  std::vector<bool> flag, present, flag_present;
  std::vector<std::string> name, blob, code;
  // The three values lie far more than 65535 apart, which rules out For. As there are only three,
  // even the smallest group of 200 rows repeats each about 67 times, which is plenty for Rle.
  const std::int64_t wide_values[] = {0, std::int64_t{1} << 40, -(std::int64_t{1} << 50)};
  for (std::size_t i = 0; i < rows; ++i) {
    // Counted over all batches, so id and name keep rising from one batch to the next.
    const std::size_t row = first + i;
    id.push_back(static_cast<std::int64_t>(row) * 3);
    // At most 59,999 apart, within the range of 65535 that For takes.
    small.push_back(1'000'000 + static_cast<std::int64_t>(rng() % 60'000));
    wide.push_back(wide_values[rng() % 3]);
    noise.push_back(static_cast<std::int64_t>(rng()));
    f32.push_back(static_cast<float>(rng() % 1000) / 7.0f);
    f64.push_back(static_cast<double>(rng()) / 3.0);
    // Runs of 97 rows: rows 0 to 96 are true, rows 97 to 193 false.
    flag.push_back((row / 97) % 2 == 0);
    // About one row in five is NULL. The slot still gets a value in its column.
    present.push_back(rng() % 5 != 0);
    flag_present.push_back(!flags_null);
    // Starting at 100,000 keeps the number at six digits, so byte order is row order; with bare
    // row numbers "key-10" would sort before "key-9".
    name.push_back("key-" + std::to_string(100'000 + row));
    // Lengths of 0 to 11 filled with arbitrary bytes, zero bytes among them, so a value cannot be
    // taken to end at its first zero.
    std::string b(rng() % 12, '\0');
    for (char& c : b) c = static_cast<char>(rng());
    blob.push_back(std::move(b));
    // The row number goes into two bytes, low byte first: row 1300 is 0x0514 and gives 'c', 0x14,
    // 0x05, 0xFF. The braces build the string character by character, so zero bytes stay in it.
    code.push_back(std::string{'c', static_cast<char>(row), static_cast<char>(row >> 8), '\xff'});
  }
  std::vector<Column> columns;
  columns.push_back(Column::Int64{id});
  columns.push_back(Column::Int64{small});
  columns.push_back(Column::Int64{wide});
  columns.push_back(Column::Int64{noise});
  columns.push_back(Column::Float32{f32});
  columns.push_back(Column::Float64{f64});
  columns.push_back(Column::Bool{flag});
  columns.push_back(Column::Binary{name});
  columns.push_back(Column::Binary{blob});
  columns.push_back(Column::Fixed{code, 4});
  // Shared by small, noise, f32, blob and code. The flag column has a bitmap of its own, and the
  // other four have none, which must read back as absent and not as a bitmap with all bits set.
  const Bitmap some = bits(present);
  return make_batch(wide_schema(), std::move(columns),
                    {std::nullopt, some, std::nullopt, some, some, std::nullopt, bits(flag_present), std::nullopt,
                     some, some});
}

// The rows of a row group, cut from the batches the way the writer cuts
// them: a row group never spans two batches.
struct ExpectedGroup {
  // Not owned: it points into the vector of batches the test keeps, which must not be resized
  // while the groups are in use.
  const RecordBatch* batch;
  std::size_t start;
  std::size_t rows;
};

class SegmentV2RoundTripTest : public ::testing::TestWithParam<std::tuple<CompressionV2, ChecksumScope>> {};

TEST_P(SegmentV2RoundTripTest, EveryRowGroupReadsBackAsWritten) {
  const auto [compression, scope] = GetParam();
  std::mt19937_64 rng(7);
  // 1200 and 1300 rows at 500 a group: 500, 500, 200, then 500, 500, 300.
  std::vector<RecordBatch> batches;
  batches.push_back(wide_batch(0, 1200, false, rng));
  // Goes on at row 1200. Its flags are all NULL, which is what brings Bitpack into the segment.
  batches.push_back(wide_batch(1200, 1300, true, rng));
  // Copied before the batches are moved into the writer, because the expected groups below point
  // into this copy.
  const std::vector<RecordBatch> kept = batches;
  // The 0 is the byte limit and halves nothing, so the groups depend on rows alone.
  auto segment = write_segment(std::move(batches), {compression, 500, 0, scope});
  ASSERT_TRUE(segment) << segment.error().message();
  const std::vector<ExpectedGroup> groups = {{&kept[0], 0, 500}, {&kept[0], 500, 500}, {&kept[0], 1000, 200},
                                             {&kept[1], 0, 500}, {&kept[1], 500, 500}, {&kept[1], 1000, 300}};
  ASSERT_EQ(segment->meta.row_groups.size(), groups.size());
  EXPECT_EQ(segment->meta.row_count, 2500u);
  EXPECT_EQ(segment->header.compression, compression);

  auto reader = open_segment(segment->data);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->schema(), wide_schema());
  std::vector<std::size_t> all(wide_schema().size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::set<EncodingV2> encodings;
  std::uint64_t row_start = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const ExpectedGroup& expected = groups[g];
    // Row starts run on over the whole segment: the first group of the second batch starts at 500
    // + 500 + 200 = 1200.
    EXPECT_EQ(segment->meta.row_groups[g].row_start, row_start);
    row_start += expected.rows;
    for (const auto& chunk : reader->footer().row_groups[g].chunks) {
      EXPECT_EQ(chunk.checksum.has_value(), scope == ChecksumScope::Chunk);
      // Collected over all groups, since one group does not show everything: flag is Rle in the
      // first three and Bitpack in the last three.
      encodings.insert(chunk.encoding);
    }
    auto batch = reader->read_row_group_by_index(all, g);
    ASSERT_TRUE(batch) << batch.error().message();
    ASSERT_EQ(batch->num_rows(), expected.rows);
    EXPECT_EQ(batch->schema, wide_schema());
    EXPECT_FALSE(batch->row_ids.has_value());
    for (std::size_t c = 0; c < all.size(); ++c) {
      // A group may start in the middle of its batch, so it is compared with a slice, whose rows
      // and bits count from 0 again.
      EXPECT_TRUE(same_column(batch->columns[c], slice_column(expected.batch->columns[c], expected.start, expected.rows)))
          << "group " << g << " column " << c;
      const auto& source = expected.batch->null_bitmaps[c];
      const std::optional<Bitmap> want =
          source ? std::optional<Bitmap>(slice_bitmap(*source, expected.start, expected.rows)) : std::nullopt;
      EXPECT_EQ(batch->null_bitmaps[c], want) << "group " << g << " column " << c;
    }
  }
  // The whole set is compared, so the test also fails when the writer stops choosing one of these
  // encodings and its decoder is no longer exercised, even if all values read back.
  EXPECT_EQ(encodings, (std::set<EncodingV2>{EncodingV2::Plain, EncodingV2::Rle, EncodingV2::Bitpack, EncodingV2::Delta,
                                             EncodingV2::ByteStreamSplit, EncodingV2::For,
                                             EncodingV2::IncrementalString}));
}

// "Zstd3_ChunkChecksums" and the like.
std::string settings_name(const ::testing::TestParamInfo<std::tuple<CompressionV2, ChecksumScope>>& info) {
  std::string name = quivel_core::debug_string(std::get<0>(info.param));
  // GoogleTest takes only letters, digits and underscores in a parameter name, so the brackets
  // around the zstd level have to go.
  std::erase_if(name, [](char c) { return c == '(' || c == ')'; });
  return name + (std::get<1>(info.param) == ChecksumScope::Chunk ? "_ChunkChecksums" : "_NoChunkChecksums");
}

// Level 0 means zstd's default level, and 40 lies above its highest, 22; both must still make
// segments that read back. Four compressions with two scopes give eight runs.
INSTANTIATE_TEST_SUITE_P(Settings, SegmentV2RoundTripTest,
                         ::testing::Combine(::testing::Values(CompressionV2::none(), CompressionV2::zstd(3),
                                                              CompressionV2::zstd(0), CompressionV2::zstd(40)),
                                            ::testing::Values(ChecksumScope::Segment, ChecksumScope::Chunk)),
                         settings_name);

// Sorted in its first row group and not in its second: Delta, then For.
// Each chunk records its own encoding; the column's descriptor keeps the
// last one.
TEST(SegmentV2RoundTripTest, EachChunkDecodesWithItsOwnEncoding) {
  std::vector<std::int64_t> values;
  for (std::int64_t i = 0; i < 100; ++i) values.push_back(i);
  // Falls from 500 to 203, so it is unsorted with a range of 297, small enough for For.
  for (std::int64_t i = 0; i < 100; ++i) values.push_back(500 - i * 3);
  auto segment = write_segment({one_column(LogicalType::int64(), Column::Int64{values})}, {.row_group_size = 100});
  ASSERT_TRUE(segment) << segment.error().message();
  ASSERT_EQ(segment->meta.row_groups.size(), 2u);
  EXPECT_EQ(segment->meta.row_groups[0].chunks[0].encoding, EncodingV2::Delta);
  EXPECT_EQ(segment->meta.row_groups[1].chunks[0].encoding, EncodingV2::For);
  auto reader = open_segment(segment->data);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->footer().row_groups[0].chunks[0].encoding, EncodingV2::Delta);
  EXPECT_EQ(reader->footer().row_groups[1].chunks[0].encoding, EncodingV2::For);
  EXPECT_EQ(reader->footer().columns[0].encoding, EncodingV2::For);
  const std::vector<std::size_t> column = {0};
  for (std::size_t g = 0; g < 2; ++g) {
    // A reader that went by the descriptor would decode the first group's Delta chunk as For.
    auto batch = reader->read_row_group_by_index(column, g);
    ASSERT_TRUE(batch) << batch.error().message();
    EXPECT_TRUE(same_column(batch->columns[0], slice_column(Column::Int64{values}, g * 100, 100))) << g;
  }
}

TEST(SegmentV2RoundTripTest, ColumnsComeInTheOrderAskedForAndMayRepeat) {
  std::mt19937_64 rng(3);
  const RecordBatch batch = wide_batch(0, 50, false, rng);
  auto segment = write_segment({batch});
  ASSERT_TRUE(segment) << segment.error().message();
  auto reader = open_segment(segment->data);
  ASSERT_TRUE(reader) << reader.error().message();
  // Out of order, the same column twice in a row, none at all, and a repeat with another column in
  // between.
  const std::vector<std::vector<std::size_t>> lists = {{2, 0}, {1, 1}, {}, {9, 7, 9}};
  for (const auto& list : lists) {
    auto read = reader->read_row_group_by_index(list, 0);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->columns.size(), list.size());
    ASSERT_EQ(read->null_bitmaps.size(), list.size());
    ASSERT_EQ(read->schema.size(), list.size());
    // Without columns there is nothing to take a row count from: the batch reports 0 rows although
    // the group has 50.
    EXPECT_EQ(read->num_rows(), list.empty() ? 0u : 50u);
    for (std::size_t k = 0; k < list.size(); ++k) {
      // Position k of the result belongs to column list[k] of the written batch, in schema, values
      // and bitmap alike.
      EXPECT_EQ(read->schema[k], wide_schema()[list[k]]);
      EXPECT_TRUE(same_column(read->columns[k], batch.columns[list[k]])) << list[k];
      EXPECT_EQ(read->null_bitmaps[k], batch.null_bitmaps[list[k]]) << list[k];
    }
  }
}

}  // namespace
}  // namespace quivel_core::columnar::testing
