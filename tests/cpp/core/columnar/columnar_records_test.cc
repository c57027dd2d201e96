// The columnar keys byte by byte, the stored segment record and metadata
// record (their round trip, sizes and decoding failures), the segment
// index, and the four records a load writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/columnar/column_segment_v2.h"
#include "core/columnar/key_layout.h"
#include "core/columnar/segment_records.h"
#include "core/columnar/segment_test_support.h"
#include "core/kv/kv_test_util.h"
#include "test_bytes.h"

namespace quivel_core::columnar::testing {
namespace {


using quivel_test::hex;

// The first byte tells the record families apart, then come the table id in 4 bytes and the
// segment id in 8. A segment key ends in two further bytes, zero here, and the index key stops
// after the table id.
TEST(ColumnarRecordsTest, KeyBytes) {
  EXPECT_EQ(hex(key_layout::column_segment_key(7, 1)), "11 07 00 00 00 01 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(hex(key_layout::segment_index_key(7)), "12 07 00 00 00");
  EXPECT_EQ(hex(key_layout::statistics_key(7, 1)), "13 07 00 00 00 01 00 00 00 00 00 00 00");
  EXPECT_EQ(hex(key_layout::row_group_stats_key(7, 1)), "14 07 00 00 00 01 00 00 00 00 00 00 00");
  // Both ids little-endian.
  EXPECT_EQ(hex(key_layout::column_segment_key(0x01020304, 0x0a0b0c0d0e0f1011)),
            "11 04 03 02 01 11 10 0F 0E 0D 0C 0B 0A 00 00");
  EXPECT_EQ(hex(key_layout::table_prefix(key_layout::kStreamingFamily, 0x01020304)), "15 04 03 02 01");
  // A key must start with its family byte and table id, or a scan by that prefix would miss it.
  // The family is taken from the key itself, so the loop checks the layout and not which family
  // was chosen.
  for (const std::string& key : {key_layout::column_segment_key(9, 5), key_layout::statistics_key(9, 5),
                                 key_layout::row_group_stats_key(9, 5)}) {
    EXPECT_TRUE(key.starts_with(key_layout::table_prefix(static_cast<std::uint8_t>(key[0]), 9))) << hex(key);
  }
}

// Builds the segment the tests below share: 30 rows of an integer column holding squares and a
// text column holding the row numbers as digits. It carries no row ids; tests that need them add
// them. The offsets in RecordDecodeFailures depend on this schema, so changing a name, a type or
// the order here moves them.
ColumnSegmentV2 written(CompressionV2 compression) {
  std::vector<std::int64_t> ints;
  std::vector<std::string> texts;
  for (int i = 0; i < 30; ++i) {
    ints.push_back(i * i);
    texts.push_back(std::to_string(i));
  }
  std::vector<Column> columns;
  columns.push_back(Column::Int64{ints});
  columns.push_back(Column::Binary{texts});
  Schema schema = {schema_column("v", LogicalType::int64()), schema_column("text", LogicalType::binary(), false)};
  // Makes the optional width present in the record, 5 bytes instead of 1, as the offsets in
  // RecordDecodeFailures expect.
  schema[0].fixed_len = 8;
  auto segment = write_segment({make_batch(schema, std::move(columns), {bits(std::vector<bool>(30, true))})},
                               {compression, 12, 0, ChecksumScope::Chunk});
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed write is recorded
  // here and an empty segment returned.
  EXPECT_TRUE(segment) << segment.error().message();
  return segment ? std::move(*segment) : ColumnSegmentV2{};
}

TEST(ColumnarRecordsTest, SegmentRecordRoundTrip) {
  for (const CompressionV2 compression : {CompressionV2::none(), CompressionV2::zstd(19)}) {
    ColumnSegmentV2 segment = written(compression);
    // Ids from 2^44 up need more than 32 bits, so a narrower field would show as a difference.
    for (std::uint64_t i = 0; i < 30; ++i) segment.row_ids.push_back((std::uint64_t{1} << 44) + i);
    const std::string record = segment.encode_record();
    auto back = ColumnSegmentV2::decode_record(record);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, segment);
    // The metadata record is the same bytes as the record's meta field.
    const std::size_t header_size = compression == CompressionV2::none() ? 30 : 34;
    const std::string meta = SegmentMetaV2::encode_record(segment);
    EXPECT_EQ(std::string_view(record).substr(header_size, meta.size()), meta);
    BinaryReader in(meta);
    auto decoded = SegmentMetaV2::deserialize(in);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_TRUE(in.finish());
    EXPECT_EQ(*decoded, segment.meta);
    // What follows the meta: the segment bytes and the row ids.
    EXPECT_EQ(record.size(), header_size + meta.size() + 8 + segment.data.size() + 8 + 30 * 8);
  }
}

// A segment given up for its record makes encode_record's bytes, whether
// its buffer has room for the rest (and the bytes move within it) or not,
// with row ids and without.
TEST(ColumnarRecordsTest, IntoRecordMakesTheEncodedRecord) {
  for (const std::size_t ids : {std::size_t{0}, std::size_t{30}}) {
    for (const bool room : {false, true}) {
      ColumnSegmentV2 segment = written(CompressionV2::zstd(3));
      for (std::uint64_t i = 0; i < ids; ++i) segment.row_ids.push_back((std::uint64_t{2} << 44) + i);
      // Drops spare capacity so that the case without room is likely to reallocate. The request is
      // not binding, so that case compares the bytes and not the address.
      segment.data.shrink_to_fit();
      // The spare room must exceed what the record adds around the data: header, meta, two 8-byte
      // lengths and up to 240 bytes of row ids.
      if (room) segment.data.reserve(segment.data.size() + 4096);
      // The expected bytes and the buffer address are taken first, because into_record consumes
      // the segment.
      const std::string expected = segment.encode_record();
      const char* buffer = segment.data.data();
      const std::string record = ColumnSegmentV2::into_record(std::move(segment));
      EXPECT_TRUE(record == expected) << ids << " ids, room " << room;
      if (room) {
        EXPECT_EQ(record.data(), buffer) << ids << " ids";
      }
    }
  }
}

// Read in place, a record gives the decoded record's fields and refuses
// what decoding refuses, with the same message: every cut of the record,
// a byte more, and lengths past its end.
TEST(ColumnarRecordsTest, ViewReadsTheRecordInPlace) {
  ColumnSegmentV2 segment = written(CompressionV2::zstd(3));
  for (std::uint64_t i = 0; i < 30; ++i) segment.row_ids.push_back((std::uint64_t{3} << 44) + i);
  const std::string record = segment.encode_record();
  auto view = ColumnSegmentV2View::decode(record);
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(view->header, segment.header);
  EXPECT_EQ(view->meta, segment.meta);
  EXPECT_EQ(view->data, segment.data);
  ASSERT_EQ(view->row_id_count(), 30u);
  for (std::size_t i = 0; i < 30; ++i) EXPECT_EQ(view->row_id(i), segment.row_ids[i]);
  // The data must lie within the record's own buffer, so the view is usable only while the record
  // string lives.
  EXPECT_GE(view->data.data(), record.data());
  EXPECT_LE(view->data.data() + view->data.size(), record.data() + record.size());

  // Feeds the same bytes to both decoders. They must agree on whether the bytes decode and, on
  // failure, on the message; bytes that both accept pass without a comparison of their fields.
  const auto same_refusal = [](const std::string& bytes, const std::string& name) {
    auto decoded = ColumnSegmentV2::decode_record(bytes);
    auto in_place = ColumnSegmentV2View::decode(bytes);
    ASSERT_EQ(decoded.has_value(), in_place.has_value()) << name;
    if (!decoded) {
      EXPECT_EQ(in_place.error().message, decoded.error().message) << name;
    }
  };
  for (std::size_t n = 0; n < record.size(); ++n) same_refusal(record.substr(0, n), "cut at " + std::to_string(n));
  same_refusal(record + '\0', "one byte more");
  // Counted back from the end: 30 ids of 8 bytes, before them their 8-byte count, then the data,
  // and before the data its 8-byte length.
  const std::size_t ids_at = record.size() - 8 - 30 * 8;
  const std::size_t data_at = ids_at - segment.data.size() - 8;
  // As a row id count, 31 asks for 248 bytes where 240 are left. 2^61 ids of 8 bytes wrap to 0 in
  // 64 bits, so a size check made by multiplying would let them through, and the largest value
  // would overflow when added to an offset.
  for (const std::uint64_t huge : {std::uint64_t{31}, std::uint64_t{1} << 61, ~std::uint64_t{0}}) {
    std::string bytes = record;
    for (int b = 0; b < 8; ++b) bytes[ids_at + b] = static_cast<char>((huge >> (8 * b)) & 0xff);
    same_refusal(bytes, "row id count " + std::to_string(huge));
    bytes = record;
    for (int b = 0; b < 8; ++b) bytes[data_at + b] = static_cast<char>((huge >> (8 * b)) & 0xff);
    same_refusal(bytes, "data length " + std::to_string(huge));
  }
}

TEST(ColumnarRecordsTest, HeaderRecordSizes) {
  struct Case {
    CompressionV2 compression;
    std::size_t size;
  };
  for (const Case& c : {Case{CompressionV2::none(), 30}, Case{CompressionV2::lz4(), 30},
                        Case{CompressionV2::zstd(19), 34}}) {
    SegmentHeader header;
    header.column_count = 3;
    header.row_count = 99;
    header.row_group_size = 10;
    header.checksum_scope = ChecksumScope::Chunk;
    header.compression = c.compression;
    BinaryWriter out;
    quivel_core::columnar::write_header_record(out, header);
    EXPECT_EQ(out.data().size(), c.size);
    BinaryReader in(out.data());
    auto back = quivel_core::columnar::read_header_record(in);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, header);
    // The reader must stop exactly where the writer did, because in a segment record the meta
    // follows at once.
    EXPECT_EQ(in.remaining(), 0u);
  }
}

TEST(ColumnarRecordsTest, RecordDecodeFailures) {
  // Without compression the header takes 30 bytes, which the offsets below rely on: they come to
  // 49 for the type tag, 53 for the nullable byte and 151 for the first encoding code.
  const std::string record = written(CompressionV2::none()).encode_record();
  // Header 30 bytes; the meta's version (2) and column count (8); the
  // first column's name "v" (8 + 1) and then its type tag.
  const std::size_t type_at = 30 + 2 + 8 + 9;
  const std::size_t nullable_at = type_at + 4;
  // Then the option of its width (present: 5), the second column
  // (8 + 4 + 4 + 1 + 1), four u64 fields, the group count, three u64
  // fields of the first group, its chunk count and the first chunk's
  // column index: its encoding code follows.
  const std::size_t encoding_at = nullable_at + 1 + 5 + 18 + 32 + 8 + 24 + 8 + 2;
  struct Case {
    const char* name;
    std::function<void(std::string&)> change;
    std::string error;
  };
  // Each patched code or flag is the first value past the valid ones, such as 3 where 0 to 2 are
  // known. Taking a byte off the end cuts the 8-byte row id count, which is the last field when
  // there are no ids.
  const std::vector<Case> cases = {
      {"one byte more", [](std::string& b) { b.push_back('\0'); }, "Slice had bytes remaining after deserialization"},
      {"one byte less", [](std::string& b) { b.pop_back(); }, "io error: unexpected end of file"},
      {"checksum scope 3", [](std::string& b) { put_u32(b, 20, 3); },
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"compression tag 3", [](std::string& b) { put_u32(b, 24, 3); },
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"logical type tag 6", [&](std::string& b) { put_u32(b, type_at, 6); },
       "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"nullable byte 2", [&](std::string& b) { b[nullable_at] = 2; },
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"option tag 2", [&](std::string& b) { b[nullable_at + 1] = 2; }, "tag for enum is not valid, found 2"},
      {"chunk encoding code 10", [&](std::string& b) { put_u32(b, encoding_at, 10); },
       "invalid value: integer `10`, expected variant index 0 <= i < 10"},
  };
  // Confirms that encoding_at points at the first chunk's code before anything is patched. It
  // fails if the layout shifts or the writer picks another encoding for the squares.
  ASSERT_EQ(quivel_core::load_u32(record, encoding_at), static_cast<std::uint32_t>(EncodingV2::Delta));
  for (const Case& c : cases) {
    std::string bytes = record;
    c.change(bytes);
    auto decoded = ColumnSegmentV2::decode_record(bytes);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().message, c.error) << c.name;
  }
}

// decode_record returns the magic and version as stored, so a caller that cares about them has to
// look at the header itself.
TEST(ColumnarRecordsTest, MagicAndVersionAreNotChecked) {
  ColumnSegmentV2 segment = written(CompressionV2::none());
  segment.header.magic = {'N', 'O', 'P', 'E'};
  segment.header.version = 9;
  auto back = ColumnSegmentV2::decode_record(segment.encode_record());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->header, segment.header);
}

TEST(ColumnarRecordsTest, SegmentIndex) {
  // The list keeps the order it is given, 3 before 1. Each id takes 8 bytes after an 8-byte count,
  // so three ids make 32 bytes.
  const std::vector<std::uint64_t> ids = {3, 1, std::uint64_t{1} << 40};
  const std::string bytes = quivel_core::columnar::encode_segment_index(ids);
  EXPECT_EQ(bytes.size(), 8u + 3 * 8);
  EXPECT_EQ(*quivel_core::columnar::decode_segment_index(bytes), ids);
  EXPECT_EQ(*quivel_core::columnar::decode_segment_index(std::string(8, '\0')), std::vector<std::uint64_t>{});
  EXPECT_EQ(quivel_core::columnar::decode_segment_index(bytes + '\0').error().message,
            "Slice had bytes remaining after deserialization");
}

TEST(ColumnarRecordsTest, ASecondLoadKeepsTheFirstAndListsBoth) {
  auto kv = quivel_core::testing::memory_store();
  const ColumnSegmentV2 first = written(CompressionV2::none());
  const ColumnSegmentV2 second = written(CompressionV2::zstd(3));
  {
    auto txn = kv.begin(quivel_core::TxnMode::ReadWrite);
    // The last argument is the ids already listed in the table's index; a first load has none.
    ASSERT_TRUE(quivel_core::columnar::put_segment_records(txn, 7, 1, first, "stats one", {}));
    ASSERT_TRUE(txn.commit_self());
  }
  {
    auto txn = kv.begin(quivel_core::TxnMode::ReadWrite);
    auto index = txn.get(key_layout::segment_index_key(7));
    ASSERT_TRUE(index && *index);
    auto ids = quivel_core::columnar::decode_segment_index(**index);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, std::vector<std::uint64_t>{1});
    // The ids just read are passed on, and the index is written again as these plus the new one.
    // With an empty list here the index would name segment 2 alone, leaving segment 1 stored but
    // unlisted.
    ASSERT_TRUE(quivel_core::columnar::put_segment_records(txn, 7, 2, second, "stats two", *ids));
    ASSERT_TRUE(txn.commit_self());
  }
  auto txn = kv.begin(quivel_core::TxnMode::ReadOnly);
  const auto value = [&](const std::string& key) { return txn.get(key).value().value_or("<absent>"); };
  EXPECT_EQ(value(key_layout::column_segment_key(7, 1)), first.encode_record());
  EXPECT_EQ(value(key_layout::statistics_key(7, 1)), SegmentMetaV2::encode_record(first));
  EXPECT_EQ(value(key_layout::row_group_stats_key(7, 1)), "stats one");
  EXPECT_EQ(value(key_layout::column_segment_key(7, 2)), second.encode_record());
  EXPECT_EQ(value(key_layout::statistics_key(7, 2)), SegmentMetaV2::encode_record(second));
  EXPECT_EQ(value(key_layout::row_group_stats_key(7, 2)), "stats two");
  EXPECT_EQ(value(key_layout::segment_index_key(7)), quivel_core::columnar::encode_segment_index({1, 2}));
  EXPECT_EQ(*ColumnSegmentV2::decode_record(value(key_layout::column_segment_key(7, 2))), second);
}

}  // namespace
}  // namespace quivel_core::columnar::testing
