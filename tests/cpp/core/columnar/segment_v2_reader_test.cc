// What the segment reader refuses, and in which order it looks: the
// trailer, the footer (its CRC-32 before it is decoded), the header, the
// version and the schema at open; then per read the row group, the column,
// its chunk entry, the range, the checksums (only with chunk checksums),
// the compression, the row count the chunk claims and the decoder. A failed
// read leaves the reader usable.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/columnar/claimed_rows_chunks.h"
#include "core/columnar/codec_test_support.h"
#include "core/columnar/segment_test_support.h"
#include "core/columnar/segment_v2_header.h"

namespace quivel_core::columnar::testing {
namespace {


// Two row groups of three columns: Int64, Binary (Plain), Fixed (Plain).
RecordBatch three_columns(std::size_t rows) {
  // The ints jump about between 0 and 10 (0, 7, 3, 10, 6, ...) and so are unsorted. The texts run
  // backwards from 'z' and start over after 26 rows, which keeps their chunks Plain. A code is one
  // letter twice: row 39 gives 39 % 26 = 13, so "nn", a value a later test counts on.
  std::vector<std::int64_t> ints;
  std::vector<std::string> texts, codes;
  for (std::size_t i = 0; i < rows; ++i) {
    ints.push_back(static_cast<std::int64_t>(i * 7 % 11));
    texts.push_back(std::string(i % 3 + 1, static_cast<char>('z' - i % 26)));
    codes.push_back(std::string(2, static_cast<char>('a' + i % 26)));
  }
  std::vector<Column> columns;
  columns.push_back(Column::Int64{ints});
  columns.push_back(Column::Binary{texts});
  columns.push_back(Column::Fixed{codes, 2});
  return make_batch({schema_column("i", LogicalType::int64()), schema_column("t", LogicalType::binary()),
                     schema_column("f", LogicalType::fixed(2))},
                    std::move(columns));
}

std::string segment_bytes(const WriterSettings& settings = {.row_group_size = 20}) {
  // 40 rows at the default of 20 a group make two full row groups. A segment that cannot be
  // written is reported here and comes back as an empty string, so the caller goes on with bytes
  // that do not open.
  auto segment = write_segment({three_columns(40)}, settings);
  EXPECT_TRUE(segment) << segment.error().message();
  return segment ? segment->data : std::string();
}

std::string open_error(std::string bytes) {
  auto reader = open_segment(std::move(bytes));
  return reader ? "<opened>" : reader.error().message();
}

TEST(SegmentV2ReaderTest, OpenFailures) {
  // 32 bytes are the 24-byte header plus the 8-byte trailer of footer length and CRC-32. One byte
  // less is refused for its size alone, before anything in it is looked at.
  EXPECT_EQ(open_error(std::string(31, '\0')), "invalid format: segment too small");
  // 32 bytes: a footer of 0 bytes, whose CRC-32 is 0, does not decode.
  EXPECT_EQ(open_error(std::string(32, '\0')), "invalid format: io error: unexpected end of file");
  const std::string good = segment_bytes();
  const std::size_t footer_start = footer_of(good).second;
  // Whatever the footer holds, its CRC-32 then agrees again.
  const auto rechecked = [&](std::string& b) {
    // The last 8 bytes hold the footer's length and then its CRC-32, so the sum runs from
    // footer_start up to size - 8 and goes into the last 4 bytes. Without it a changed footer
    // would stop at the checksum and its decoder would not see the change.
    put_u32(b, b.size() - 4, quivel_core::crc32(std::string_view(b).substr(footer_start, b.size() - 8 - footer_start)));
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    std::string error;
  };
  // The header changes go by fixed places: magic at 0, version at 4, checksum scope at 20,
  // compression tag at 21, the schema block's length at 24 and the block itself from 28. The
  // footer length of size - 7 is one more than the size - 8 bytes that lie before the trailer, so
  // it is the smallest length that cannot fit there.
  const std::vector<Case> cases = {
      {"footer longer than the segment",
       [](std::string& b) { put_u32(b, b.size() - 8, static_cast<std::uint32_t>(b.size() - 7)); },
       "invalid format: invalid footer size"},
      {"footer byte flipped", [&](std::string& b) { b[footer_start + 3] ^= 0x40; }, "checksum mismatch"},
      {"footer byte flipped and a wrong magic: the footer is checked first",
       [&](std::string& b) {
         // Two changes at once: the message that comes back tells which check runs first.
         b[footer_start] ^= 1;
         b[0] = 'X';
       },
       "checksum mismatch"},
      {"wrong magic", [](std::string& b) { b[0] = 'X'; }, "invalid format: invalid segment magic"},
      {"version 3", [](std::string& b) { b[4] = 3; }, "unsupported format version: found=3, expected=2"},
      {"checksum scope 3", [](std::string& b) { b[20] = 3; }, "invalid format: unknown checksum scope: 3"},
      {"compression tag 7", [](std::string& b) { b[21] = 7; }, "invalid format: unknown compression id: 7"},
      {"schema block past the end", [](std::string& b) { put_u32(b, 24, 0xFFFFFFF0u); },
       "invalid format: range out of bounds"},
      // Count (8), name length (8) and name "i" (1): the type tag follows.
      {"schema logical type tag 9", [](std::string& b) { put_u32(b, 28 + 17, 9); },
       "invalid format: invalid value: integer `9`, expected variant index 0 <= i < 6"},
      // Group count, four u64 fields, chunk count, then the column index,
      // three u64 fields and the absent checksum's tag: the code follows.
      {"footer chunk encoding code 10",
       [&](std::string& b) {
         // The offsets add up to 75 bytes past footer_start. Counting a single byte for the
         // checksum holds only because this segment was written without chunk checksums.
         put_u32(b, footer_start + 8 + 32 + 8 + 2 + 24 + 1, 10);
         rechecked(b);
       },
       "invalid format: invalid value: integer `10`, expected variant index 0 <= i < 10"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so the changes do not add up.
    std::string bytes = good;
    c.change(bytes);
    EXPECT_EQ(open_error(std::move(bytes)), c.error) << c.name;
  }
  // The untouched bytes open, so each refusal above comes from its own change.
  EXPECT_EQ(open_error(good), "<opened>");
}

TEST(SegmentV2ReaderTest, ReadHeaderChecksItsBytes) {
  const std::string good = segment_bytes().substr(0, 24);
  // read_header needs no more than the header itself; 23 bytes are one short of it.
  EXPECT_EQ(failure_reason(read_header(good.substr(0, 23))), "header too short");
  auto header = read_header(good);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->column_count, 3u);
  EXPECT_EQ(header->row_count, 40u);
  EXPECT_EQ(header->row_group_size, 20u);
  EXPECT_EQ(header->checksum_scope, ChecksumScope::Segment);
  EXPECT_EQ(header->compression, CompressionV2::none());
  // The header bytes keep no zstd level: a reader assumes 3.
  std::string zstd = good;
  zstd[21] = 2;
  EXPECT_EQ(read_header(zstd)->compression, CompressionV2::zstd(3));
  auto segment = write_segment({three_columns(4)}, {.compression = CompressionV2::zstd(19)});
  ASSERT_TRUE(segment) << segment.error().message();
  // Level 19 lives on only in the header the writer returns. The header parsed from the same
  // segment's bytes says 3, so the two compare unequal.
  EXPECT_EQ(open_segment(segment->data)->header().compression, CompressionV2::zstd(3));
  EXPECT_EQ(segment->header.compression, CompressionV2::zstd(19));
}

// The reader's error for `columns` of `group`, or "<read>".
std::string read_error(const SegmentReaderV2& reader, std::vector<std::size_t> columns, std::size_t group) {
  auto batch = reader.read_row_group_by_index(columns, group);
  return batch ? "<read>" : batch.error().message();
}

std::string read_error(std::string bytes, std::vector<std::size_t> columns, std::size_t group) {
  auto reader = open_segment(std::move(bytes));
  // A segment that does not even open gets its own wording, so it cannot pass for the read error a
  // case expects.
  if (!reader) return "<open failed: " + reader.error().message() + ">";
  return read_error(*reader, std::move(columns), group);
}

TEST(SegmentV2ReaderTest, ReadFailures) {
  const std::string good = segment_bytes();
  using Change = std::function<void(SegmentFooter&)>;
  struct Case {
    const char* name;
    // Left empty where the good bytes are read as they are.
    Change change;
    std::vector<std::size_t> columns;
    std::size_t group;
    std::string error;
  };
  // Changes are made to the decoded footer, so these segments open and fail at the read. Erasing
  // entry 1 of group 1 moves column 2's entry to position 1; the expected error shows that an
  // entry must match by column_index, not by position. An offset of the largest u64 less 5 would
  // wrap once the group's offset is added, and has to be refused like any range past the end.
  // Compression is taken from the column's descriptor, the encoding from the chunk's entry.
  const std::vector<Case> cases = {
      {"row group 2 of 2", {}, {0}, 2, "invalid format: row group index out of bounds"},
      {"row group out of bounds before an empty list", {}, {}, 2, "invalid format: row group index out of bounds"},
      {"column 3 of 3", {}, {0, 3}, 0, "invalid format: column index out of bounds"},
      {"fewer descriptors than schema columns", [](SegmentFooter& f) { f.columns.pop_back(); }, {2}, 0,
       "invalid format: column index out of bounds"},
      {"no chunk entry for the column", [](SegmentFooter& f) { f.row_groups[1].chunks.erase(f.row_groups[1].chunks.begin() + 1); },
       {1}, 1, "invalid format: missing chunk offset"},
      {"chunk past the end", [](SegmentFooter& f) { f.row_groups[0].chunks[2].offset = 1 << 20; }, {2}, 0,
       "invalid format: range out of bounds"},
      {"chunk position overflowing",
       [](SegmentFooter& f) { f.row_groups[0].chunks[0].offset = std::numeric_limits<std::uint64_t>::max() - 5; }, {0}, 0,
       "invalid format: range out of bounds"},
      {"LZ4 chunks", [](SegmentFooter& f) { f.columns[0].compression = CompressionV2::lz4(); }, {0}, 0,
       "invalid format: Compression algorithm 3 is not supported in this build"},
      {"a stored zstd chunk that is no zstd frame",
       [](SegmentFooter& f) { f.columns[1].compression = CompressionV2::zstd(3); }, {1}, 0,
       "invalid format: Decompression failed for algorithm 2"},
      {"the decoder's own error", [](SegmentFooter& f) { f.row_groups[0].chunks[1].encoding = EncodingV2::Delta; }, {1}, 0,
       "invalid format: delta decoding requires Int64"},
      {"a row-group checksum is not checked without chunk checksums",
       [](SegmentFooter& f) { f.row_groups[0].checksum = 1; }, {0}, 0, "<read>"},
  };
  for (const Case& c : cases) {
    // Calling an empty std::function throws, hence the test before with_footer. The rewritten
    // footer still has to agree with its CRC-32: otherwise the result would be an open failure and
    // not the error of the read.
    const std::string bytes = c.change ? with_footer(good, c.change) : good;
    EXPECT_EQ(read_error(bytes, c.columns, c.group), c.error) << c.name;
  }
}

TEST(SegmentV2ReaderTest, ChunkChecksumsAreCheckedOnlyWithChunkScope) {
  for (const ChecksumScope scope : {ChecksumScope::None, ChecksumScope::Segment, ChecksumScope::Chunk}) {
    std::string bytes = segment_bytes({.row_group_size = 20, .scope = scope});
    const auto [footer, start] = footer_of(bytes);
    // The last byte of the Fixed chunk of row group 1: a value byte.
    const auto& group = footer.row_groups[1];
    const auto& chunk = group.chunks[2];
    // A chunk's offset counts from its row group's data_offset, so both are added to reach the
    // byte in the segment.
    bytes[group.data_offset + chunk.offset + chunk.length - 1] ^= 0x01;
    auto reader = open_segment(bytes);
    // Opening succeeds in all three scopes: it checks the footer's CRC-32, and the changed byte
    // lies in the chunk data before the footer.
    ASSERT_TRUE(reader) << reader.error().message();
    if (scope == ChecksumScope::Chunk) {
      EXPECT_EQ(read_error(*reader, {2}, 1), "checksum mismatch");
    } else {
      auto read = reader->read_row_group_by_index(std::vector<std::size_t>{2}, 1);
      ASSERT_TRUE(read) << read.error().message();
      // The last row is row 39 with the code "nn". 'n' is 0x6E, and flipping its lowest bit gives
      // 0x6F, which is 'o'.
      EXPECT_EQ(read->columns[0].get_if<Column::Fixed>()->values.back(), std::string("n") + "o")
          << "the changed byte reads back changed";
    }
    // The other columns of that group and the damaged column elsewhere read.
    EXPECT_EQ(read_error(*reader, {0, 1}, 1), "<read>");
    EXPECT_EQ(read_error(*reader, {2}, 0), "<read>");
  }
}

TEST(SegmentV2ReaderTest, RowGroupChecksumsAreCheckedWithChunkScope) {
  const std::string bytes = segment_bytes({.row_group_size = 20, .scope = ChecksumScope::Chunk});
  const auto [footer, start] = footer_of(bytes);
  const auto& group = footer.row_groups[0];
  // The writer leaves the row-group checksum empty, so one is computed here. It covers the group's
  // whole stored data, data_length bytes from data_offset, and not a single chunk.
  const std::uint32_t crc = quivel_core::crc32(std::string_view(bytes).substr(group.data_offset, group.data_length));
  EXPECT_EQ(read_error(with_footer(bytes, [&](SegmentFooter& f) { f.row_groups[0].checksum = crc; }), {0, 2}, 0),
            "<read>");
  // Column 2's own chunk checksum still agrees, so the mismatch can only come from the row
  // group's, even though one column of three is asked for.
  EXPECT_EQ(read_error(with_footer(bytes, [&](SegmentFooter& f) { f.row_groups[0].checksum = crc ^ 1; }), {2}, 0),
            "checksum mismatch");
}

// A segment of one row group of three rows of one column of `type` (Int64
// or Fixed(0)), whose chunk is `chunk` tagged `encoding`, with a footer that
// still checks.
std::string three_rows_around(const LogicalType& type, EncodingV2 encoding, const std::string& chunk) {
  // Values of width 0 take no bytes, so the length of such a chunk cannot tell how many rows it
  // holds.
  Column rows = type.kind == LogicalType::Kind::Fixed ? Column(Column::Fixed{{"", "", ""}, 0})
                                                      : Column(Column::Int64{{1, 2, 3}});
  auto segment = write_segment({one_column(type, std::move(rows))});
  EXPECT_TRUE(segment) << segment.error().message();
  if (!segment) return {};
  const auto [footer, start] = footer_of(segment->data);
  // With one group of one chunk the data runs from data_offset right up to the footer, so all of
  // it can be swapped for `chunk`. The tail keeps the old footer and trailer, which can still be
  // located from the end.
  const std::string spliced = segment->data.substr(0, footer.row_groups.at(0).data_offset) + chunk +
                              segment->data.substr(start);
  return with_footer(spliced, [&](SegmentFooter& f) {
    // The row group keeps its row count of 3; only the lengths and the encoding follow the new
    // bytes. Stored and uncompressed length are equal because nothing is compressed, and no
    // checksum is recorded.
    f.row_groups[0].data_length = chunk.size();
    f.row_groups[0].chunks[0] = ColumnChunkOffset{0, 0, chunk.size(), chunk.size(), std::nullopt, encoding};
  });
}

TEST(SegmentV2ReaderTest, AChunkClaimingAnotherRowCountIsRefusedBeforeItIsDecoded) {
  // Only the last claim, 3, is the true count. The others lie below it, above it and at the
  // largest u32, where a decoder that first made room for the claimed rows would ask for over four
  // billion.
  for (const std::uint32_t claim : {0u, 2u, 1000u, 0xFFFFFFFFu, 3u}) {
    for (const ClaimedRowsChunk& c : claimed_rows_chunks(claim)) {
      SCOPED_TRACE(::testing::Message() << c.name << ", claiming " << claim << " rows");
      auto reader = open_segment(three_rows_around(c.type, c.encoding, c.bytes));
      ASSERT_TRUE(reader) << reader.error().message();
      auto batch = reader->read_row_group_by_index(std::vector<std::size_t>{0}, 0);
      // The same message for all encodings and all wrong claims shows that the count is compared
      // before a decoder runs. With the true count the chunk does reach its decoder, and
      // when_claim_fits holds the outcome, which need not be a successful read.
      EXPECT_EQ(batch ? "<read>" : batch.error().message(),
                claim == 3 ? c.when_claim_fits : "invalid format: chunk row count differs from row group");
      if (batch) {
        EXPECT_EQ(batch->columns.at(0).size(), 3u);
      }
    }
  }
}

TEST(SegmentV2ReaderTest, InMemorySourceRanges) {
  const InMemorySegmentSource source(std::string("\x01\x02\xff", 3));
  EXPECT_EQ(source.total_size(), 3u);
  // Bytes print as unsigned numbers: 0xFF as 255, not as -1.
  EXPECT_EQ(source.debug_string(), "InMemorySegmentSource { data: [1, 2, 255] }");
  EXPECT_EQ(*source.read_range(1, 2), std::string("\x02\xff", 2));
  // An empty range right at the end is allowed; one that starts a byte further on, {4, 0} below,
  // is not.
  EXPECT_EQ(*source.read_range(3, 0), "");
  // {2, 2} would end at 4 in a source of 3 bytes. In the last pair 1 plus the largest u64 wraps to
  // 0, so a check on the plain sum would let it through.
  for (const auto& [offset, length] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {2, 2}, {4, 0}, {1, std::numeric_limits<std::uint64_t>::max()}}) {
    EXPECT_EQ(failure_reason(source.read_range(offset, length)), "range out of bounds") << offset << "+" << length;
  }
}

}  // namespace
}  // namespace quivel_core::columnar::testing
