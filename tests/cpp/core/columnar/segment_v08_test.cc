// The streaming segment reader: the metadata checks of loading in their
// order (each case names the last object read, so a check is seen to fire
// before the next object is fetched), the directory rules, and the checks
// of a row-group read, after which the access is still usable.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/columnar/claimed_rows_chunks.h"
#include "core/columnar/codec_test_support.h"
#include "core/columnar/segment_v08_access.h"
#include "core/columnar/segment_v08_layout.h"
#include "core/columnar/segment_v08_test_writer.h"

namespace quivel_core::columnar::segment_v08::testing {
namespace {

using quivel_test::same_column;
using columnar::testing::claimed_rows_chunks;
using columnar::testing::ClaimedRowsChunk;

// The row-range and length overflow cases build on this value, so that a sum passes the top of u64
// by a known small amount.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// 1048576 bytes for one metadata object, far more than the fixtures' records take, so the limit
// plays no part in tests that don't pass their own.
constexpr std::uint64_t kRoomyLimit = 1 << 20;

// One nullable and two required columns, of three different types. The one-byte name "i" comes
// first, and the schema damage cases count on that: they address bytes 16 and 17 of the record by
// number.
Schema three_columns() {
  return {ColumnSchema{"i", LogicalType::int64(), false, std::nullopt},
          ColumnSchema{"t", LogicalType::binary(), true, std::nullopt},
          ColumnSchema{"f", LogicalType::fixed(2), false, std::nullopt}};
}

// Values depend on the absolute row number v, so rows(5, 3) continues rows(0, 5) and a chunk read
// from the wrong row group shows. Row 5 gives 50, "fff" (5 % 3 + 1 = 3 letters) and "FF"; row 6
// gives 60, "g" and "GG". `first` must not be negative, because a negative remainder could make
// the string length negative before the cast.
std::vector<Column> rows(std::int64_t first, std::size_t n) {
  std::vector<std::int64_t> ints;
  std::vector<std::string> texts, codes;
  for (std::size_t k = 0; k < n; ++k) {
    const std::int64_t v = first + static_cast<std::int64_t>(k);
    ints.push_back(v * 10);
    texts.push_back(std::string(static_cast<std::size_t>(v % 3 + 1), static_cast<char>('a' + v % 26)));
    codes.push_back(std::string(2, static_cast<char>('A' + v % 26)));
  }
  return {Column::Int64{ints}, Column::Binary{texts}, Column::Fixed{codes, 2}};
}

// Two row groups (5 and 3 rows) of "i" (Plain in zstd), "t" (Plain, with
// NULLs in the first row group) and "f" (Plain).
V08Fixture two_row_groups() {
  V08FixtureWriter writer(three_columns(), {{EncodingV2::Plain, CompressionV2::zstd(3)}, {}, {}});
  // The list has two entries for three columns; add_row_group() pads it, so "f" gets no bitmap.
  // The texts at the bitmap's false positions are still handed to the encoder.
  writer.add_row_group(rows(0, 5), {std::nullopt, Bitmap::from_bools({true, false, true, true, false})});
  writer.add_row_group(rows(5, 3));
  return writer.finish();
}

// The log is copied out next to the result because the provider that kept it is local to load()
// and gone on return.
struct Loaded {
  ColumnarResult<StreamingSegmentLayoutV08> layout;
  std::vector<std::string> reads;
};

Loaded load(V08Objects objects, std::uint64_t limit = kRoomyLimit) {
  MapProvider provider(std::move(objects));
  // Table 7 and segment 9 are arbitrary: MapProvider ignores both ids.
  auto layout = StreamingSegmentLayoutV08::load(provider, 7, 9, limit);
  return {std::move(layout), provider.reads};
}

// Success becomes a text too, so one EXPECT_EQ covers both outcomes and prints the actual message
// when a case fails for another reason.
std::string error_of(const ColumnarResult<StreamingSegmentLayoutV08>& r) {
  return r ? "<loaded>" : r.error().message();
}

TEST(SegmentV08LoadTest, LoadsTheMetadataAndNoChunk) {
  const V08Fixture fixture = two_row_groups();
  Loaded loaded = load(encode(fixture));
  ASSERT_TRUE(loaded.layout) << loaded.layout.error();
  // The whole log is compared, so a fourth read such as "chunk 0 0", or the same three in another
  // order, fails the test.
  EXPECT_EQ(loaded.reads, (std::vector<std::string>{"header", "schema", "directory"}));
  EXPECT_EQ(loaded.layout->schema, fixture.schema);
  EXPECT_EQ(loaded.layout->row_groups, fixture.directory.row_groups);
  EXPECT_EQ(loaded.layout->header.row_count, 8u);
  EXPECT_EQ(loaded.layout->header.row_group_count, 2u);
}

// The steps below need strictly growing sizes, header < schema < directory. Only then does a limit
// one byte under an object still admit the objects read before it, so that the error names the
// intended one.
TEST(SegmentV08LoadTest, EachObjectIsMeasuredAgainstTheLimitByItself) {
  const V08Objects objects = encode(two_row_groups());
  ASSERT_LT(objects.header.size(), objects.schema.size());
  ASSERT_LT(objects.schema.size(), objects.directory.size());
  // The largest object exactly at the limit: the three together exceed it.
  EXPECT_EQ(error_of(load(objects, objects.directory.size()).layout), "<loaded>");
  EXPECT_EQ(error_of(load(objects, objects.directory.size() - 1).layout),
            "invalid format: V08 directory exceeds metadata limit");
  // A limit of exactly the schema's size admits the schema, so the limit is inclusive and the
  // larger directory is the first to exceed it.
  EXPECT_EQ(error_of(load(objects, objects.schema.size()).layout),
            "invalid format: V08 directory exceeds metadata limit");
  EXPECT_EQ(error_of(load(objects, objects.schema.size() - 1).layout),
            "invalid format: V08 schema exceeds metadata limit");
  // The header takes 4 + 2 + 8 + 2 + 4 + 4 + 4 = 28 bytes of fields and 4 of CRC-32. A limit of 32
  // therefore just admits it and the schema fails next, while 31 already stops at the header. The
  // CRC counts towards the size.
  EXPECT_EQ(error_of(load(objects, 32).layout), "invalid format: V08 schema exceeds metadata limit");
  EXPECT_EQ(error_of(load(objects, 31).layout), "invalid format: V08 header exceeds metadata limit");

  // A limit of zero is refused up front: the empty log shows that not even the header was fetched.
  Loaded zero = load(objects, 0);
  EXPECT_EQ(error_of(zero.layout), "invalid format: V08 metadata limit must be greater than zero");
  EXPECT_TRUE(zero.reads.empty());
}

TEST(SegmentV08LoadTest, AnEmptySegmentLoadsWithoutRowGroups) {
  // The empty codec list is padded to the schema's size by the writer. With no row group added,
  // the header keeps 0 rows and 0 row groups, the one combination in which either may be zero.
  V08FixtureWriter writer(three_columns(), {});
  const V08Objects objects = encode(writer.finish());
  EXPECT_EQ(objects.directory.size(), 12u);  // a count of 0 and the CRC-32
  Loaded loaded = load(objects);
  ASSERT_TRUE(loaded.layout) << loaded.layout.error();
  EXPECT_TRUE(loaded.layout->row_groups.empty());
  EXPECT_EQ(loaded.layout->header.row_count, 0u);
}

TEST(SegmentV08LoadTest, ChunkEntriesInAnyOrderAndATightArrowBoundAreAccepted) {
  V08Fixture fixture = two_row_groups();
  auto& chunks = fixture.directory.row_groups[0].chunks;
  // The two swaps turn the column order 0, 1, 2 into 2, 1, 0 and then 2, 0, 1. Entries carry their
  // own column index and the totals are sums, so the directory stays valid.
  std::swap(chunks[0], chunks[2]);
  std::swap(chunks[1], chunks[2]);
  // The bound may equal the decoded bytes; the case table below has one byte less, which is
  // refused.
  fixture.directory.row_groups[1].arrow_upper_bound_bytes = fixture.directory.row_groups[1].decoded_bytes;
  Loaded loaded = load(encode(fixture));
  ASSERT_TRUE(loaded.layout) << loaded.layout.error();
  // Loading keeps the entries in stored order instead of sorting them, so a position in `chunks`
  // is not a column index.
  EXPECT_EQ(loaded.layout->row_groups[0].chunks[0].column_index, 2);

  ChunkedSegmentAccessV08 access(std::move(*loaded.layout), std::make_shared<MapProvider>(encode(fixture)), 7, 9);
  const std::vector<std::size_t> all = {0, 1, 2};
  auto batch = access.read_row_group(0, all);
  ASSERT_TRUE(batch) << batch.error();
  // Column 0's entry now sits at position 1. Getting its values back shows that the read finds an
  // entry by column index, not by position.
  EXPECT_TRUE(same_column(batch->columns[0], rows(0, 5)[0]));
  EXPECT_TRUE(same_column(batch->columns[2], rows(0, 5)[2]));
}

// `fixture` changes values before encoding, so every checksum is computed over the changed values.
// `edits` works during or after encoding, where a checksum can be left stale. An empty `edits` is
// fine, since encode() tests each function before calling it.
struct LoadCase {
  const char* name;
  std::function<void(V08Fixture&)> fixture;
  V08Edits edits;
  std::string error;
  std::string last_read;
};

// The index is unchecked; fixtures from two_row_groups() have only 0 and 1.
StreamingRowGroupV08& group(V08Fixture& f, std::size_t i) { return f.directory.row_groups[i]; }

// Overwrites the u32 at `at` of a record.
void put_u32(std::string& record, std::size_t at, std::uint32_t v) {
  // Writes the lowest byte first, so 10 becomes 0A 00 00 00, and keeps the record's length. The
  // record must reach at least to `at` + 4. For the first chunk the encoding sits at 8 + 48 + 2 =
  // 58 and the compression tag four bytes on, at 62.
  for (int i = 0; i < 4; ++i) record[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// The directory record: the count (8 bytes), then row group 0's 40 bytes
// of totals and its chunk count; its first chunk's encoding follows the
// u16 column index.
constexpr std::size_t kFirstEncoding = 8 + 48 + 2;

// The level of an edit decides which check it reaches. on_objects leaves the stored CRC-32s as
// they were, so a flipped bit ends in a checksum mismatch. on_header runs before the header's own
// CRC is taken, so a wrong field gets past that CRC to the field checks. on_records runs before
// the record CRCs, so a bad enum value arrives with checksums that match.
TEST(SegmentV08LoadTest, ChecksInOrder) {
  // The loop calls `fixture` unconditionally, and an empty std::function would throw
  // std::bad_function_call, so cases that work through `edits` alone need this no-op.
  const auto none = [](V08Fixture&) {};
  // Header offsets used below: magic at 0, version at 4, row count at 6, column count at 14, row
  // group count at 16, the two checksums at 20 and 24, its own CRC at 28. So byte 6 damages the
  // row count and byte 29 the CRC itself. In the schema record, byte 16 is the name "i" and the
  // logical type starts at 17. Byte 20 of the directory lies in row group 0's row count, which
  // spans 16 to 23.
  const std::vector<LoadCase> cases = {
      {"header of 31 bytes", none, on_objects([](V08Objects& o) { o.header.pop_back(); }),
       "invalid format: invalid V08 header: io error: unexpected end of file", "header"},
      {"header of 33 bytes", none, on_objects([](V08Objects& o) { o.header.push_back('\0'); }),
       "invalid format: invalid V08 header: Slice had bytes remaining after deserialization", "header"},
      {"header CRC wrong", none, on_objects([](V08Objects& o) { o.header[29] ^= 1; }), "checksum mismatch",
       "header"},
      {"header field damaged", none, on_objects([](V08Objects& o) { o.header[6] ^= 1; }), "checksum mismatch",
       "header"},
      {"wrong magic and CRC: the CRC is checked first", none, on_objects([](V08Objects& o) { o.header[0] = 'X'; }),
       "checksum mismatch", "header"},
      {"wrong magic", none, on_header([](StreamingSegmentHeaderV08& h) { h.magic = "QVS7"; }),
       "invalid format: invalid V08 segment magic", "header"},
      {"wrong magic and version 7: the magic first", none,
       on_header([](StreamingSegmentHeaderV08& h) {
              // Both fields are wrong under a valid CRC; the error names the magic, so it is
              // compared before the version.
              h.magic = "QVSG";
              h.version = 7;
            }),
       "invalid format: invalid V08 segment magic", "header"},
      {"version 7", none, on_header([](StreamingSegmentHeaderV08& h) { h.version = 7; }),
       "unsupported format version: found=7, expected=8", "header"},
      {"no column", none, on_header([](StreamingSegmentHeaderV08& h) { h.column_count = 0; }),
       "invalid format: V08 segment must declare at least one column", "header"},
      {"0 rows in row groups", none, on_header([](StreamingSegmentHeaderV08& h) { h.row_count = 0; }),
       "invalid format: empty V08 segment must not declare row groups", "header"},
      {"rows without row groups", none, on_header([](StreamingSegmentHeaderV08& h) { h.row_group_count = 0; }),
       "invalid format: non-empty V08 segment is missing row groups", "header"},
      {"schema with a byte after its CRC", none, on_objects([](V08Objects& o) { o.schema.push_back('\0'); }),
       "invalid format: invalid V08 schema: Slice had bytes remaining after deserialization", "schema"},
      {"schema cut short", none, on_objects([](V08Objects& o) { o.schema.resize(12); }),
       "invalid format: invalid V08 schema: io error: unexpected end of file", "schema"},
      {"schema with logical type 6", none, on_records([](std::string& s, std::string&) { put_u32(s, 17, 6); }),
       "invalid format: invalid V08 schema: invalid value: integer `6`, expected variant index 0 <= i < 6", "schema"},
      {"schema name damaged", none, on_objects([](V08Objects& o) { o.schema[16] ^= 1; }), "checksum mismatch",
       "schema"},
      {"schema not the header's", none, on_header([](StreamingSegmentHeaderV08& h) { h.schema_checksum ^= 1; }),
       "checksum mismatch", "schema"},
      {"encoding 10", none, on_records([](std::string&, std::string& d) { put_u32(d, kFirstEncoding, 10); }),
       "invalid format: invalid V08 directory: invalid value: integer `10`, expected variant index 0 <= i < 10",
       "directory"},
      {"compression tag 3", none,
       on_records([](std::string&, std::string& d) { put_u32(d, kFirstEncoding + 4, 3); }),
       "invalid format: invalid V08 directory: invalid value: integer `3`, expected variant index 0 <= i < 3",
       "directory"},
      {"directory with a byte after its CRC", none, on_objects([](V08Objects& o) { o.directory.push_back('\0'); }),
       "invalid format: invalid V08 directory: Slice had bytes remaining after deserialization", "directory"},
      {"directory damaged", none, on_objects([](V08Objects& o) { o.directory[20] ^= 1; }), "checksum mismatch",
       "directory"},
      {"directory not the header's", none,
       on_header([](StreamingSegmentHeaderV08& h) { h.directory_checksum ^= 1; }), "checksum mismatch",
       "directory"},
      // The directory rules, in their order.
      {"schema column count differs", [](V08Fixture& f) { f.header.column_count = 2; }, {},
       "invalid format: V08 schema column count differs from header", "directory"},
      {"row group count differs", [](V08Fixture& f) { f.header.row_group_count = 3; }, {},
       "invalid format: V08 directory row group count differs from header", "directory"},
      {"empty row group",
       [](V08Fixture& f) {
         group(f, 1).row_count = 0;
         // The header is lowered to the 5 rows that remain, so the total agrees and the empty row
         // group is the only thing wrong.
         f.header.row_count = 5;
       },
       {}, "invalid format: V08 row group must not be empty", "directory"},
      {"first row group at row 1", [](V08Fixture& f) { group(f, 0).row_start = 1; }, {},
       "invalid format: V08 row ranges must be contiguous and ordered", "directory"},
      {"a gap between row groups", [](V08Fixture& f) { group(f, 1).row_start = 6; }, {},
       "invalid format: V08 row ranges must be contiguous and ordered", "directory"},
      {"overlapping row groups", [](V08Fixture& f) { group(f, 1).row_start = 4; }, {},
       "invalid format: V08 row ranges must be contiguous and ordered", "directory"},
      {"row range past u64",
       [](V08Fixture& f) {
         // Row group 0 ends at kU64Max - 1 and row group 1 starts right there, so the contiguity
         // rule is met. Adding 2 rows then gives 2^64, one more than u64 holds; 1 row would still
         // have fitted.
         group(f, 0).row_count = kU64Max - 1;
         group(f, 1).row_start = kU64Max - 1;
         group(f, 1).row_count = 2;
       },
       {}, "invalid format: V08 row range overflows u64", "directory"},
      {"chunk of column 3", [](V08Fixture& f) { group(f, 0).chunks[1].column_index = 3; }, {},
       "invalid format: V08 chunk column index out of bounds", "directory"},
      {"chunk listed twice", [](V08Fixture& f) { group(f, 0).chunks[2] = group(f, 0).chunks[0]; }, {},
       "invalid format: V08 row group contains duplicate column chunks", "directory"},
      {"encoded length 0", [](V08Fixture& f) { group(f, 1).chunks[1].encoded_len = 0; }, {},
       "invalid format: V08 chunk size must be greater than zero", "directory"},
      {"decoded length 0", [](V08Fixture& f) { group(f, 1).chunks[1].decoded_len = 0; }, {},
       "invalid format: V08 chunk size must be greater than zero", "directory"},
      {"encoded lengths past u64", [](V08Fixture& f) { group(f, 0).chunks[0].encoded_len = kU64Max; }, {},
       "invalid format: V08 encoded size overflows u64", "directory"},
      {"decoded lengths past u64", [](V08Fixture& f) { group(f, 0).chunks[1].decoded_len = kU64Max; }, {},
       "invalid format: V08 decoded size overflows u64", "directory"},
      {"column without a chunk", [](V08Fixture& f) { group(f, 1).chunks.pop_back(); }, {},
       "invalid format: V08 row group is missing a schema column chunk", "directory"},
      {"encoded total off by one", [](V08Fixture& f) { group(f, 0).encoded_bytes += 1; }, {},
       "invalid format: V08 row group sizes differ from chunk metadata", "directory"},
      {"decoded total off by one", [](V08Fixture& f) { group(f, 0).decoded_bytes -= 1; }, {},
       "invalid format: V08 row group sizes differ from chunk metadata", "directory"},
      {"Arrow bound one below the decoded bytes",
       [](V08Fixture& f) { group(f, 1).arrow_upper_bound_bytes = group(f, 1).decoded_bytes - 1; }, {},
       "invalid format: V08 Arrow allocation upper bound is smaller than decoded bytes", "directory"},
      {"row groups short of the header's rows", [](V08Fixture& f) { f.header.row_count = 9; }, {},
       "invalid format: V08 directory row ranges differ from header row count", "directory"},
      // One damage before another: the earlier rule speaks.
      {"a duplicate chunk in a row group that starts at row 1",
       [](V08Fixture& f) {
         // Row group 0 breaks two rules, and the row range is checked before its chunks are looked
         // at.
         group(f, 0).row_start = 1;
         group(f, 0).chunks[2] = group(f, 0).chunks[0];
       },
       {}, "invalid format: V08 row ranges must be contiguous and ordered", "directory"},
      {"row group 0 off in size, row group 1 empty",
       [](V08Fixture& f) {
         // The size totals are among the last rules for a row group and emptiness among the first.
         // The size error wins here, so row group 0 is checked to the end before row group 1 is
         // begun.
         group(f, 0).encoded_bytes += 1;
         group(f, 1).row_count = 0;
       },
       {}, "invalid format: V08 row group sizes differ from chunk metadata", "directory"},
      {"a duplicate chunk of length 0", [](V08Fixture& f) {
         // The copied entry breaks two rules at once; a duplicate column is reported before a zero
         // length.
         group(f, 0).chunks[2] = group(f, 0).chunks[0];
         group(f, 0).chunks[2].encoded_len = 0;
       },
       {}, "invalid format: V08 row group contains duplicate column chunks", "directory"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    V08Fixture fixture = two_row_groups();
    c.fixture(fixture);
    Loaded loaded = load(encode(fixture, c.edits));
    EXPECT_EQ(error_of(loaded.layout), c.error);
    // back() on an empty log would be undefined, so the case must stop here if nothing was read.
    ASSERT_FALSE(loaded.reads.empty());
    EXPECT_EQ(loaded.reads.back(), c.last_read);
  }
}

TEST(SegmentV08LoadTest, ProviderErrorsPassThrough) {
  V08Objects objects = encode(two_row_groups());
  class Failing final : public RangeAddressableSegmentProvider {
   public:
    explicit Failing(V08Objects o) : inner_(std::move(o)) {}
    ColumnarResult<std::string> read_header(std::uint32_t t, std::uint64_t s) override { return inner_.read_header(t, s); }
    ColumnarResult<std::string> read_schema(std::uint32_t t, std::uint64_t s) override { return inner_.read_schema(t, s); }
    // The third read fails after the header and schema have been served intact. The error must
    // come out of load() still of type Io, not rewrapped as an invalid-format error as undecodable
    // records are.
    ColumnarResult<std::string> read_directory(std::uint32_t, std::uint64_t) override {
      return std::unexpected<ColumnarError>(ColumnarError::Io{IoError::other("disk gone")});
    }
    // Required by the interface, but loading fetches no chunk, so this answer is not used.
    ColumnarResult<std::string> read_chunk(std::uint32_t, std::uint64_t, std::uint32_t, std::uint16_t) override {
      return std::unexpected<ColumnarError>(ColumnarError::NotFound{});
    }

   private:
    MapProvider inner_;
  };
  Failing provider(std::move(objects));
  auto layout = StreamingSegmentLayoutV08::load(provider, 7, 9, kRoomyLimit);
  ASSERT_FALSE(layout);
  EXPECT_TRUE(layout.error().is<ColumnarError::Io>());
}

// --- Reading row groups ---

class SegmentV08ReadTest : public ::testing::Test {
 protected:
  // Loads `fixture` (which must load) and serves its objects after `edits`.
  void open(const V08Fixture& fixture, const V08Edits& edits = {}) {
    // Edits are applied before loading, so they may only touch what loading does not look at,
    // which in practice means chunk bytes. Those are first compared with the directory when a row
    // group is read.
    V08Objects objects = encode(fixture, edits);
    provider_ = std::make_shared<MapProvider>(objects);
    auto layout = StreamingSegmentLayoutV08::load(*provider_, 7, 9, kRoomyLimit);
    ASSERT_TRUE(layout) << layout.error();
    // Drops the three metadata reads, so tests see chunk reads alone.
    provider_->reads.clear();
    // emplace() replaces an access from an earlier open(), so each case of a loop starts with a
    // new one.
    access_.emplace(std::move(*layout), provider_, 7, 9);
  }

  // Taking a vector lets tests write the projection as a brace list.
  ColumnarResult<segment_v2::RecordBatch> read(std::uint64_t row_group, std::vector<std::size_t> projection) {
    return access_->read_row_group(row_group, projection);
  }

  // Shared with the access, so a test can inspect the log or remove a stored chunk while the
  // access is in use.
  std::shared_ptr<MapProvider> provider_;
  std::optional<ChunkedSegmentAccessV08> access_;
};

TEST_F(SegmentV08ReadTest, ReadsTheProjectedColumnsInProjectionOrder) {
  open(two_row_groups());
  auto batch = read(0, {2, 0, 1});
  ASSERT_TRUE(batch) << batch.error();
  // One fetch per projected column, in the projection's order rather than the schema's.
  EXPECT_EQ(provider_->reads, (std::vector<std::string>{"chunk 0 2", "chunk 0 0", "chunk 0 1"}));
  const std::vector<Column> want = rows(0, 5);
  ASSERT_EQ(batch->columns.size(), 3u);
  EXPECT_TRUE(same_column(batch->columns[0], want[2]));
  EXPECT_TRUE(same_column(batch->columns[1], want[0]));
  // Compares the texts at every row, including those the bitmap marks NULL: the values written
  // there must come back as well.
  EXPECT_TRUE(same_column(batch->columns[2], want[1]));
  EXPECT_EQ(batch->schema, (Schema{three_columns()[2], three_columns()[0], three_columns()[1]}));
  // Bitmaps are indexed by position in the projection: 0 is "f", written without one, and 2 is
  // "t".
  EXPECT_FALSE(batch->null_bitmaps[0]);
  ASSERT_TRUE(batch->null_bitmaps[2]);
  EXPECT_EQ(*batch->null_bitmaps[2], Bitmap::from_bools({true, false, true, true, false}));
  EXPECT_FALSE(batch->row_ids);

  provider_->reads.clear();
  auto second = read(1, {1});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(provider_->reads, (std::vector<std::string>{"chunk 1 1"}));
  // The single result column is at position 0 although it is schema column 1. Its texts are "fff",
  // "g" and "hh".
  EXPECT_TRUE(same_column(second->columns[0], rows(5, 3)[1]));
}

TEST_F(SegmentV08ReadTest, EncodingCodeFiveIsReadAsPlain) {
  V08Fixture fixture = two_row_groups();
  // Only the entry's label changes. The chunk's bytes are still those written as Plain, and
  // encoding the fixture takes a new directory checksum, so the segment loads.
  fixture.entry(1, 2).encoding = EncodingV2::Reserved;
  open(fixture);
  auto batch = read(1, {2});
  ASSERT_TRUE(batch) << batch.error();
  EXPECT_TRUE(same_column(batch->columns[0], rows(5, 3)[2]));
}

// The fixture change must leave metadata that loads, because open() asserts it. A case that alters
// a length therefore alters the row group's total too.
struct ReadCase {
  const char* name;
  std::function<void(V08Fixture&)> fixture;
  V08Edits edits;
  std::uint64_t row_group;
  std::vector<std::size_t> projection;
  std::string error;
};

TEST_F(SegmentV08ReadTest, ChecksInOrderAndTheAccessStaysUsable) {
  const auto none = [](V08Fixture&) {};
  // Gives the stored bytes of a two-byte Fixed column. replace_chunk() renews the lengths and
  // checksum, so bytes cut to 8 pass every check before the decoder. Four whole values decode, and
  // are caught by the comparison with the row group's five rows.
  const auto plain_fixed = [](std::vector<std::string> values) {
    auto chunk = encode_chunk(EncodingV2::Plain, Column::Fixed{std::move(values), 2}, nullptr);
    EXPECT_TRUE(chunk);
    return *chunk;
  };
  // The first cases fix the order of the argument checks: the row group index comes before the
  // empty projection. In the longer-chunk case both length and checksum are off, and the length is
  // reported. The damaged chunk keeps its length, so only the checksum catches it.
  const std::vector<ReadCase> cases = {
      {"row group 2 of 2", none, {}, 2, {0}, "invalid format: V08 row group index out of bounds"},
      {"row group out of bounds and no column", none, {}, 2, {}, "invalid format: V08 row group index out of bounds"},
      {"no column", none, {}, 0, {}, "invalid format: V08 projection must contain at least one column"},
      {"column 3", none, {}, 0, {1, 3}, "invalid format: V08 projection column index out of bounds"},
      {"column twice", none, {}, 0, {1, 0, 1}, "invalid format: V08 projection contains a duplicate column"},
      {"chunk longer than its entry", none,
       on_objects([](V08Objects& o) { o.chunks[{0, 1}].push_back('x'); }), 0, {1},
       "invalid format: V08 chunk length differs from directory"},
      {"chunk damaged where it would still decode", none,
       on_objects([](V08Objects& o) { o.chunks[{0, 2}].back() ^= 1; }), 0, {0, 2}, "checksum mismatch"},
      {"LZ4", [](V08Fixture& f) { f.entry(0, 1).compression = CompressionV2::lz4(); }, {}, 0, {0, 1},
       "invalid format: V08 compression is unavailable: Compression algorithm 3 is not supported in this build"},
      {"damaged zstd frame",
       [](V08Fixture& f) { f.replace_chunk(0, 0, "not a zstd frame", f.entry(0, 0).decoded_len); }, {}, 0, {0},
       "invalid format: V08 chunk decompression failed: Decompression failed for algorithm 2"},
      {"uncompressed chunk whose lengths differ",
       [](V08Fixture& f) {
         // The chunk is stored uncompressed, so its two lengths should be equal. Raising the total
         // along with the entry keeps the directory's sums right, and the 3 * 64 = 192 bytes of
         // slack in the Arrow bound absorb the extra byte. The mismatch therefore surfaces only on
         // reading.
         f.entry(0, 1).decoded_len += 1;
         group(f, 0).decoded_bytes += 1;
       },
       {}, 0, {1}, "invalid format: V08 decoded chunk length differs from directory"},
      {"zstd chunk longer than its entry says",
       [](V08Fixture& f) {
         // The frame itself is intact and expands to one byte more than the entry now states, so
         // decompression must be held to the stated length.
         f.entry(0, 0).decoded_len -= 1;
         group(f, 0).decoded_bytes -= 1;
       },
       {}, 0, {0}, "invalid format: V08 decoded chunk length differs from directory"},
      {"chunk the decoder refuses",
       [&](V08Fixture& f) { f.replace_chunk(0, 2, plain_fixed({"AA", "BB", "CC", "DD", "EE"}).substr(0, 8)); }, {},
       0, {2}, "invalid format: plain fixed data truncated"},
      {"four values in a row group of five",
       [&](V08Fixture& f) { f.replace_chunk(0, 2, plain_fixed({"AA", "BB", "CC", "DD"})); }, {}, 0, {2},
       "invalid format: V08 decoded column row count differs from directory"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    V08Fixture fixture = two_row_groups();
    c.fixture(fixture);
    // Provider and access are new for each case, so the second read below tests the very access
    // that has just refused one.
    open(fixture, c.edits);
    auto batch = read(c.row_group, c.projection);
    EXPECT_EQ(batch ? "<read>" : batch.error().message(), c.error);
    // Nothing of the failed read remains: the other row group reads whole.
    auto other = read(1, {0, 1, 2});
    // The cases damage row group 0 at most, so row group 1 must read whole after each of them.
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(same_column(other->columns[0], rows(5, 3)[0]));
  }
}

// One row group of three rows of "i" (Int64) and "z" (Fixed(0)), both
// stored as Plain, uncompressed.
V08Fixture three_rows_of_int64_and_fixed0() {
  // A Fixed(0) value takes no bytes, so the size of such a column's data cannot tell how many rows
  // it has. The claimed count has to be compared with the directory's.
  V08FixtureWriter writer({ColumnSchema{"i", LogicalType::int64(), false, std::nullopt},
                           ColumnSchema{"z", LogicalType::fixed(0), false, std::nullopt}},
                          {});
  writer.add_row_group({Column::Int64{{1, 2, 3}}, Column::Fixed{{"", "", ""}, 0}});
  return writer.finish();
}

TEST_F(SegmentV08ReadTest, AChunkClaimingAnotherRowCountIsRefusedBeforeItIsDecoded) {
  // Claims below and above the true count of 3, up to the largest u32, and last the true count
  // itself, which must get past the row-count check.
  for (const std::uint32_t claim : {0u, 2u, 1000u, 0xFFFFFFFFu, 3u}) {
    for (const ClaimedRowsChunk& c : claimed_rows_chunks(claim)) {
      SCOPED_TRACE(::testing::Message() << c.name << ", claiming " << claim << " rows");
      V08Fixture fixture = three_rows_of_int64_and_fixed0();
      // Picks the fixture column whose type suits the chunk: "z" for Fixed, "i" otherwise.
      const std::uint16_t column = c.type.kind == LogicalType::Kind::Fixed ? 1 : 0;
      fixture.entry(0, column).encoding = c.encoding;
      // Renews the entry's lengths and checksum and the row group's totals, so a wrong claim
      // inside the bytes is not masked by an earlier length or checksum error.
      fixture.replace_chunk(0, column, c.bytes);
      open(fixture);
      auto batch = read(0, {column});
      // With a fitting claim the expected text comes from the chunk itself: "<read>" if it
      // decodes, otherwise the decoder's own message. With the other claims each encoding must
      // give the same row-count error.
      EXPECT_EQ(batch ? "<read>" : batch.error().message(),
                claim == 3 ? c.when_claim_fits : "invalid format: V08 decoded column row count differs from directory");
      if (batch) {
        EXPECT_EQ(batch->columns.at(0).size(), 3u);
      }
    }
  }
}

TEST_F(SegmentV08ReadTest, ADeletedChunkFailsOnlyItsRowGroup) {
  open(two_row_groups());
  ASSERT_TRUE(read(0, {0, 1, 2}));
  // The layout is already loaded and still lists chunk (1, 1), so the loss shows only when the
  // read asks the provider for it.
  provider_->objects().chunks.erase({1, 1});
  auto missing = read(1, {0, 1, 2});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<ColumnarError::NotFound>()) << missing.error();
  // Row group 0 reads again, its chunks fetched and decoded anew.
  provider_->reads.clear();
  auto again = read(0, {0, 1, 2});
  ASSERT_TRUE(again) << again.error();
  // The same three chunks were read at the top of the test; three new fetches show that the access
  // kept none of them.
  EXPECT_EQ(provider_->reads.size(), 3u);
  EXPECT_TRUE(same_column(again->columns[1], rows(0, 5)[1]));
}

TEST(SegmentV08AccessTest, ChecksThatNoLoadedLayoutCanFail) {
  // Layouts built by hand, past what loading lets through.
  StreamingSegmentLayoutV08 layout;
  layout.schema = three_columns();
  StreamingRowGroupV08 group;
  group.row_count = 1;
  // Only column 0 gets an entry although the schema has three columns, a state the missing-chunk
  // rule of loading refuses.
  group.chunks.push_back(StreamingColumnChunkV08{0, EncodingV2::Plain, CompressionV2::none(), 1, 1, 0});
  layout.row_groups.push_back(group);
  ChunkedSegmentAccessV08 access(layout, std::make_shared<MapProvider>(V08Objects{}), 1, 2);
  // Column 1 is within the schema and so passes the bounds check, but has no entry. The provider
  // is empty, so a fetch would have given NotFound instead of the message expected here.
  const std::vector<std::size_t> column1 = {1};
  EXPECT_EQ(access.read_row_group(0, column1).error().message(),
            "invalid format: V08 chunk is missing from directory");

  // 65537 columns make index 65536 valid for the schema but one too large for u16. Cut to 16 bits
  // it would become 0, which does have an entry, so without the range check the read would go on
  // with the wrong column.
  layout.schema.resize(65537, three_columns()[0]);
  ChunkedSegmentAccessV08 wide(layout, std::make_shared<MapProvider>(V08Objects{}), 1, 2);
  const std::vector<std::size_t> past_u16 = {65536};
  EXPECT_EQ(wide.read_row_group(0, past_u16).error().message(), "invalid format: V08 column index does not fit u16");
}

}  // namespace
}  // namespace quivel_core::columnar::segment_v08::testing
