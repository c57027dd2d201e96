// The streaming objects served out of the key-value store, on the
// in-memory and the disk backend: their keys byte for byte, point reads
// that leave the store as it was, the layout check by key presence, and a
// whole segment loaded and read through the bridge.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/columnar/codec_test_support.h"
#include "core/columnar/key_layout.h"
#include "core/columnar/kvs_bridge.h"
#include "core/columnar/segment_records.h"
#include "core/columnar/segment_test_support.h"
#include "core/columnar/segment_v08_access.h"
#include "core/columnar/segment_v08_layout.h"
#include "core/columnar/segment_v08_test_writer.h"
#include "core/kv/kv_test_util.h"
#include "test_bytes.h"

namespace quivel_core::columnar::kvs_bridge {
namespace {

using quivel_test::hex;
using quivel_test::same_column;
using segment_v08::ChunkedSegmentAccessV08;
using segment_v08::StreamingSegmentLayoutV08;
using segment_v08::testing::V08FixtureWriter;
using segment_v08::testing::V08Objects;

TEST(ColumnarKvsBridgeKeyTest, KeysByteForByte) {
  // A key is the byte 15, the table in four bytes, the segment in eight and one byte for the
  // object: 00 header, 01 schema, 02 directory, 03 chunk. A chunk key goes on with the row group
  // in four bytes and the column in two, so (1, 2) ends in 01 00 00 00 02 00. Stored objects are
  // found by these bytes, so a changed layout would no longer reach them.
  EXPECT_EQ(hex(chunk_key(7, 9, 1, 2)), "15 07 00 00 00 09 00 00 00 00 00 00 00 03 01 00 00 00 02 00");
  EXPECT_EQ(hex(object_key(7, 9, ObjectKind::Header)), "15 07 00 00 00 09 00 00 00 00 00 00 00 00");
  EXPECT_EQ(hex(object_key(7, 9, ObjectKind::Schema)), "15 07 00 00 00 09 00 00 00 00 00 00 00 01");
  // Every byte of the two numbers differs, which shows the order: 0x01020304 is written low byte
  // first, as 04 03 02 01.
  EXPECT_EQ(hex(object_key(0x01020304, 0x1122334455667788, ObjectKind::Directory)),
            "15 04 03 02 01 88 77 66 55 44 33 22 11 02");
}

// Two columns in two row groups of three and two rows, so chunk addresses run from {0, 0} to {1,
// 1}, row group first. Column "a" is given an encoding and zstd explicitly, "b" keeps the default
// settings.
V08Objects small_segment() {
  V08FixtureWriter writer({ColumnSchema{"a", LogicalType::int64(), true, std::nullopt},
                           ColumnSchema{"b", LogicalType::binary(), true, std::nullopt}},
                          {{EncodingV2::Plain, CompressionV2::zstd(1)}, {}});
  writer.add_row_group({Column::Int64{{1, 2, 3}}, Column::Binary{{"x", "yy", "zzz"}}});
  writer.add_row_group({Column::Int64{{4, 5}}, Column::Binary{{"u", "v"}}});
  return segment_v08::testing::encode(writer.finish());
}

// The parameter picks the backend: true for disk, false for memory. dir_ is set only for disk, and
// the other methods use it to tell the two apart.
class ColumnarKvsBridgeTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      dir_ = quivel_core::testing::scratch_dir("kvs_bridge");
      // Clears what an interrupted run may have left, since the tests count on an empty store at
      // the start.
      std::filesystem::remove_all(*dir_);
      kv_.emplace(quivel_core::testing::small_disk_store(*dir_));
    } else {
      kv_.emplace(quivel_core::testing::memory_store());
    }
  }
  void TearDown() override {
    // The store is destroyed first, so that it no longer works on the files when the directory is
    // removed.
    kv_.reset();
    if (dir_) std::filesystem::remove_all(*dir_);
  }

  // A disk store closed and opened again, so reads come from what it
  // recovered; the in-memory store stays as it is.
  void reopen() {
    if (!dir_) return;
    // Needed although emplace also destroys the old store: its argument is evaluated first, so
    // without this line the second store would open the directory while the first still had it
    // open.
    kv_.reset();
    kv_.emplace(quivel_core::testing::small_disk_store(*dir_));
  }

  void put(std::string key, std::string value) { quivel_core::testing::commit_put(*kv_, std::move(key), std::move(value)); }

  // Writes each object under its own key. Without the header, the schema, directory and chunks are
  // still stored, which gives the layout check a partial segment.
  void store(std::uint32_t table, std::uint64_t segment, const V08Objects& objects, bool with_header = true) {
    if (with_header) put(object_key(table, segment, ObjectKind::Header), objects.header);
    put(object_key(table, segment, ObjectKind::Schema), objects.schema);
    put(object_key(table, segment, ObjectKind::Directory), objects.directory);
    for (const auto& [address, bytes] : objects.chunks) {
      put(chunk_key(table, segment, address.first, address.second), bytes);
    }
  }

  // The layout check's result as its name.
  std::string preflight(std::uint32_t table, std::uint64_t segment) {
    auto r = bridge().streaming_layout_preflight_v08(table, segment);
    // An error comes back as its message, so a failed check shows its cause in the comparison with
    // the expected name.
    if (!r) return r.error().message();
    switch (*r) {
      case StreamingLayoutPreflight::ChunkedV08:
        return "ChunkedV08";
      case StreamingLayoutPreflight::LegacyV2:
        return "LegacyV2";
      case StreamingLayoutPreflight::Missing:
        return "Missing";
    }
    return "?";
  }

  ColumnarKvsBridge bridge() { return ColumnarKvsBridge(*kv_); }

  std::optional<std::filesystem::path> dir_;
  std::optional<AnyKV> kv_;
};

TEST_P(ColumnarKvsBridgeTest, ReadsObjectsAndReportsMissingOnes) {
  put("\x15 some key", "value");
  // The space ends the hex escape; without it the "e" of "empty" would be taken as another hex
  // digit.
  put("\x15 empty", "");
  ColumnarKvsBridge b = bridge();
  EXPECT_EQ(b.read_v08_object("\x15 some key"), "value");
  // An empty value counts as present and must not be mistaken for a missing key.
  EXPECT_EQ(b.read_v08_object("\x15 empty"), "");
  auto absent = b.read_v08_object("\x15 absent");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is<ColumnarError::NotFound>());
  quivel_core::testing::commit_delete(*kv_, "\x15 some key");
  // A deleted key must look the same as one never written.
  EXPECT_TRUE(b.read_v08_object("\x15 some key").error().is<ColumnarError::NotFound>());
  // Reads leave nothing open: a writer of the same key commits afterwards.
  put("\x15 empty", "again");
  EXPECT_EQ(b.read_v08_object("\x15 empty"), "again");
}

TEST_P(ColumnarKvsBridgeTest, ProviderReadsUseTheObjectKeys) {
  const V08Objects objects = small_segment();
  store(7, 9, objects);
  ColumnarKvsBridge b = bridge();
  EXPECT_EQ(b.read_header(7, 9), objects.header);
  EXPECT_EQ(b.read_schema(7, 9), objects.schema);
  EXPECT_EQ(b.read_directory(7, 9), objects.directory);
  EXPECT_EQ(b.read_chunk(7, 9, 1, 1), objects.chunks.at({1, 1}));
  // The segment has row groups 0 and 1 only, so this asks for a key that was never stored. The
  // next two lines do the same with a neighbouring segment and table.
  EXPECT_TRUE(b.read_chunk(7, 9, 2, 0).error().is<ColumnarError::NotFound>());
  EXPECT_TRUE(b.read_header(7, 10).error().is<ColumnarError::NotFound>());
  EXPECT_TRUE(b.read_header(8, 9).error().is<ColumnarError::NotFound>());
}

TEST_P(ColumnarKvsBridgeTest, LayoutCheckLooksAtKeyPresenceOnly) {
  const V08Objects objects = small_segment();
  EXPECT_EQ(preflight(7, 9), "Missing");
  // Chunk and directory keys without a header are not a streaming segment.
  store(7, 9, objects, /*with_header=*/false);
  EXPECT_EQ(preflight(7, 9), "Missing");
  // The statistics key alone marks the older layout, and its value is no valid record, so the
  // check cannot depend on parsing it.
  put(key_layout::statistics_key(7, 9), "any bytes");
  EXPECT_EQ(preflight(7, 9), "LegacyV2");
  // Both: the streaming header wins, whatever it holds.
  put(object_key(7, 9, ObjectKind::Header), "");
  EXPECT_EQ(preflight(7, 9), "ChunkedV08");
  // Only the number asked for counts: keys of segment 9 in table 7 say nothing about its
  // neighbours.
  EXPECT_EQ(preflight(7, 8), "Missing");
  EXPECT_EQ(preflight(6, 9), "Missing");
}

TEST_P(ColumnarKvsBridgeTest, ABulkLoadedSegmentIsLegacy) {
  using namespace columnar::testing;
  auto segment = write_segment({one_column(LogicalType::int64(), Column::Int64{{1, 2, 3}})});
  ASSERT_TRUE(segment) << segment.error();
  {
    // Here the real write path stores the records, so the test fails if put_segment_records and
    // the layout check stop agreeing on the key. The commit comes before the check, which reads
    // outside this transaction.
    auto txn = kv_->begin(TxnMode::ReadWrite);
    ASSERT_TRUE(put_segment_records(txn, 7, 1, *segment, encode_segment_index({}), {}));
    ASSERT_TRUE(txn.commit_self());
  }
  EXPECT_EQ(preflight(7, 1), "LegacyV2");
  EXPECT_EQ(preflight(7, 2), "Missing");
}

TEST_P(ColumnarKvsBridgeTest, LoadsAndReadsAStoredSegment) {
  const V08Objects objects = small_segment();
  store(3, 40, objects);
  reopen();
  // Created after reopen, which replaces the store the bridge is built on. The pointer is shared
  // because both the loader and the access object below read through it.
  auto provider = std::make_shared<ColumnarKvsBridge>(*kv_);
  auto layout = StreamingSegmentLayoutV08::load(*provider, 3, 40, 4096);
  ASSERT_TRUE(layout) << layout.error();
  ASSERT_EQ(layout->row_groups.size(), 2u);
  ChunkedSegmentAccessV08 access(std::move(*layout), provider, 3, 40);
  // The columns are asked for in reverse, and the result follows the request: columns[0] is "b",
  // the texts, and columns[1] is "a", the integers.
  const std::vector<std::size_t> both = {1, 0};
  auto first = access.read_row_group(0, both);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(same_column(first->columns[0], Column::Binary{{"x", "yy", "zzz"}}));
  EXPECT_TRUE(same_column(first->columns[1], Column::Int64{{1, 2, 3}}));

  // A chunk deleted after loading fails its row group alone.
  quivel_core::testing::commit_delete(*kv_, chunk_key(3, 40, 1, 0));
  auto second = access.read_row_group(1, both);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is<ColumnarError::NotFound>()) << second.error();
  EXPECT_TRUE(access.read_row_group(0, both));

  // A segment whose schema object is gone does not load.
  quivel_core::testing::commit_delete(*kv_, object_key(3, 40, ObjectKind::Schema));
  // The same load succeeded above, so the deleted schema is what makes it fail now.
  auto gone = StreamingSegmentLayoutV08::load(*provider, 3, 40, 4096);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is<ColumnarError::NotFound>());
}

// Runs each TEST_P once per backend and ends the test names in "Memory" or "Disk" instead of a
// bare number.
INSTANTIATE_TEST_SUITE_P(Stores, ColumnarKvsBridgeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Disk" : "Memory"; });

}  // namespace
}  // namespace quivel_core::columnar::kvs_bridge
