// Streaming one stored columnar segment by its id on a disk database: the
// id text and its refusals, the databases and layouts that cannot stream,
// the budget given back on every refusal, and a stored segment streamed
// whole in the cursor's batches.

#include <gtest/gtest.h>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/columnar/kvs_bridge.h"
#include "core/columnar/segment_records.h"
#include "core/columnar/segment_test_support.h"
#include "core/columnar/segment_v08_test_store.h"
#include "core/columnar/segment_v08_test_writer.h"
#include "dataframe/stream/dataframe_stream.h"
#include "dataframe/stream/resource_budget.h"
#include "dataframe/stream/stream_options.h"
#include "embedded/columnar_api.h"
#include "embedded/embedded_fixture.h"
#include "embedded/segment_stream.h"

namespace quivel_embedded {
namespace {

using quivel_core::columnar::Column;
using quivel_core::columnar::ColumnSchema;
using quivel_core::columnar::LogicalType;
using quivel_core::columnar::kvs_bridge::ColumnarKvsBridge;
using quivel_core::columnar::segment_v08::testing::encode;
using quivel_core::columnar::segment_v08::testing::store_v08_objects;
using quivel_core::columnar::segment_v08::testing::V08FixtureWriter;
using quivel_dataframe::ResourceBudget;
using quivel_dataframe::StreamOptions;
using testing::OpenKind;
using testing::Opener;

// Stores a fixture segment under table 7 and segment 9, then opens it by its id text, or through a
// provider with an explicit ResourceBudget where the test has to see what is charged. Refusals are
// told apart by error kind and message, and the budget must be back at zero after each one that is
// measured. The last test reopens the database and reads the stream in step with a bare cursor of
// the provider. The third option is the limit the metadata is charged against, 1 MiB here and cut
// down to the byte in the limit test.
constexpr StreamOptions kOptions{1, 8192, 1 << 20};

// Three row groups of an Int64 and a Binary column.
quivel_core::columnar::segment_v08::testing::V08Objects three_row_groups() {
  V08FixtureWriter writer({ColumnSchema{"n", LogicalType::int64(), false, std::nullopt},
                           ColumnSchema{"s", LogicalType::binary(), true, std::nullopt}},
                          {});
  // Groups of 3, 1 and 2 rows make the 6 that the last test counts. Their uneven sizes let a
  // misplaced batch boundary show.
  writer.add_row_group({Column::Int64{{1, 2, 3}}, Column::Binary{{"a", "bb", "ccc"}}});
  writer.add_row_group({Column::Int64{{4}}, Column::Binary{{"d"}}});
  writer.add_row_group({Column::Int64{{5, 6}}, Column::Binary{{"", "ff"}}});
  return encode(writer.finish());
}

class SegmentStreamByIdTest : public ::testing::Test {
 protected:
  // Opened as a directory, which lets a test close the database, open it again through the same
  // opener and find its data.
  SegmentStreamByIdTest() : opener_(OpenKind::Directory) { db_ = opener_.open(); }

  void store(std::uint32_t table, std::uint64_t segment) {
    quivel_core::AnyKV kv = db_->store();
    store_v08_objects(kv, table, segment, three_row_groups());
  }

  // The error of streaming `id`, or "" when the stream opens.
  std::string error_of(std::string_view id, const StreamOptions& options = kOptions) {
    auto stream = db_->stream_columnar_segment_v08_by_id(id, options);
    // A stream that does open is dropped at once; only the refusal matters to the callers.
    return stream ? std::string() : stream.error().message();
  }

  // Declared before db_ and therefore destroyed after it, so the fixture lets go of the database
  // while the opener it came from is still alive.
  Opener opener_;
  std::shared_ptr<Database> db_;
};

TEST_F(SegmentStreamByIdTest, IdTextsAreReadOrRefusedByTheirPart) {
  store(7, 9);
  struct Case {
    std::string id;
    std::string error;  // "" when the stream opens
  };
  // The text must split at its colons into exactly two parts, and each is then read as an unsigned
  // number. 4294967296 is 2^32, one more than a 32-bit table id holds, and 18446744073709551616 is
  // 2^64, one more than a 64-bit segment id holds. A plus sign followed by digits and leading
  // zeros are accepted, a minus sign and spaces are not, so the last three texts all name the
  // stored segment.
  const std::vector<Case> cases = {
      {"7", "invalid segment ID format: expected 'table_id:segment_id', got '7'"},
      {"7:9:1", "invalid segment ID format: expected 'table_id:segment_id', got '7:9:1'"},
      {"", "invalid segment ID format: expected 'table_id:segment_id', got ''"},
      {":9", "invalid table_id in segment ID: ''"},
      {"7:", "invalid segment_id in segment ID: ''"},
      {"-1:9", "invalid table_id in segment ID: '-1'"},
      {"4294967296:9", "invalid table_id in segment ID: '4294967296'"},
      {"+:9", "invalid table_id in segment ID: '+'"},
      {"7: 9", "invalid segment_id in segment ID: ' 9'"},
      {" 7:9", "invalid table_id in segment ID: ' 7'"},
      {"7:18446744073709551616", "invalid segment_id in segment ID: '18446744073709551616'"},
      {"7:9", ""},
      {"+7:+9", ""},
      {"007:009", ""},
  };
  for (const Case& c : cases) {
    auto stream = db_->stream_columnar_segment_v08_by_id(c.id, kOptions);
    if (c.error.empty()) {
      EXPECT_TRUE(stream) << c.id << ": " << stream.error();
      continue;
    }
    ASSERT_FALSE(stream) << c.id;
    EXPECT_TRUE(stream.error().is<Error::Core>()) << c.id;
    ASSERT_NE(stream.error().core(), nullptr);
    EXPECT_TRUE(stream.error().core()->is<quivel_core::Error::InvalidFormat>()) << c.id;
    EXPECT_NE(stream.error().message().find(c.error), std::string::npos) << c.id << ": " << stream.error();
  }
  // The largest id of each part, 2^32 - 1 and 2^64 - 1, is still accepted. The parser is called
  // directly because no segment is stored at that address.
  auto high = parse_segment_id("4294967295:18446744073709551615");
  ASSERT_TRUE(high);
  EXPECT_EQ(*high, (SegmentAddress{4294967295U, 18446744073709551615ULL}));
}

TEST_F(SegmentStreamByIdTest, SegmentsThatCannotStreamAreRefusedWithTheirReason) {
  // The id is well formed but nothing is stored yet, so the refusal speaks of the segment and not
  // of the format.
  EXPECT_EQ(error_of("7:9"), "streaming unsupported for columnar_segment_scan: v08_segment_not_found");

  using namespace quivel_core::columnar::testing;
  // This segment is written as plain segment records, not as v08 objects. Something does exist
  // under 7:9 then, and the reason changes from not found to the layout.
  auto segment = write_segment({one_column(LogicalType::int64(), Column::Int64{{1, 2, 3}})});
  ASSERT_TRUE(segment) << segment.error();
  {
    auto txn = db_->store().begin(quivel_core::TxnMode::ReadWrite);
    ASSERT_TRUE(quivel_core::columnar::put_segment_records(txn, 7, 9, *segment,
                                                           quivel_core::columnar::encode_segment_index({}), {}));
    ASSERT_TRUE(txn.commit_self());
  }
  const auto refused = db_->stream_columnar_segment_v08_by_id("7:9", kOptions);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<Error::DataFrame>());
  EXPECT_EQ(refused.error().message(), "streaming unsupported for columnar_segment_scan: requires_v08_chunked_layout");

  Opener memory(OpenKind::InMemory);
  auto in_memory = memory.open();
  ASSERT_NE(in_memory, nullptr);
  quivel_core::AnyKV kv = in_memory->store();
  // The same objects stream from the directory database, so here it is the in-memory database that
  // leads to the refusal, reported with the layout reason.
  store_v08_objects(kv, 7, 9, three_row_groups());
  const auto memory_refused = in_memory->stream_columnar_segment_v08_by_id("7:9", kOptions);
  ASSERT_FALSE(memory_refused);
  EXPECT_EQ(memory_refused.error().message(),
            "streaming unsupported for columnar_segment_scan: requires_v08_chunked_layout");
}

TEST_F(SegmentStreamByIdTest, ALimitBelowTheFootprintIsRefusedAndGivesTheBudgetBack) {
  store(7, 9);
  // The provider takes the segment id first and the table id second, the reverse of the id text.
  const columnar_api::EmbeddedV08SegmentProvider provider(ColumnarKvsBridge(db_->store()), 9, 7);
  auto cursor = provider.open(1 << 20);
  ASSERT_TRUE(cursor) << cursor.error();
  // Taken from a cursor opened with ample room. The limits below are derived from it, so they meet
  // the boundary to the byte whatever size the fixture has.
  const std::uint64_t footprint = (*cursor)->metadata_footprint_upper_bound();

  // Big enough for every metadata object, too small for what the cursor keeps.
  const StreamOptions tight{1, 8192, footprint - 1};
  const ResourceBudget budget(tight);
  auto refused = open_columnar_segment_stream(provider, budget, tight);
  ASSERT_FALSE(refused);
  const auto* limit = refused.error().get_if<quivel_dataframe::DataFrameError::ResourceLimit>();
  ASSERT_NE(limit, nullptr) << refused.error();
  EXPECT_EQ(limit->stage, quivel_dataframe::ResourceStage::Source);
  // The whole footprint was asked for at once against a limit one byte short of it, which places
  // the refusal at the charge for the metadata.
  EXPECT_EQ(limit->requested, footprint);
  EXPECT_EQ(limit->limit, footprint - 1);
  EXPECT_EQ(budget.usage(), (quivel_dataframe::ResourceUsage{0, 0}));
  EXPECT_NE(error_of("7:9", tight).find("resource limit exceeded in"), std::string::npos) << error_of("7:9", tight);

  // An open that fails gives it back too.
  const StreamOptions tiny{1, 8192, 16};
  const ResourceBudget small(tiny);
  EXPECT_FALSE(open_columnar_segment_stream(provider, small, tiny));
  EXPECT_EQ(small.usage(), (quivel_dataframe::ResourceUsage{0, 0}));

  // Exactly the footprint: the stream holds just that for its metadata.
  const StreamOptions exact{1, 8192, footprint};
  const ResourceBudget fitting(exact);
  auto stream = open_columnar_segment_stream(provider, fitting, exact);
  ASSERT_TRUE(stream) << stream.error();
  // The stream is still open at this point, so its charge stands.
  EXPECT_EQ(fitting.usage(), (quivel_dataframe::ResourceUsage{footprint, 0}));
}

TEST_F(SegmentStreamByIdTest, AStoredSegmentStreamsWholeInTheCursorsBatches) {
  store(7, 9);
  // Closing and opening again makes the segment come from the directory, not from anything the
  // first handle still held in memory.
  ASSERT_TRUE(db_->close());
  db_.reset();
  db_ = opener_.open();
  ASSERT_NE(db_, nullptr);

  const columnar_api::EmbeddedV08SegmentProvider provider(ColumnarKvsBridge(db_->store()), 9, 7);
  // A second, independent reader of the same segment, whose schema and batches serve as the
  // expected values.
  auto cursor = provider.open(1 << 20);
  ASSERT_TRUE(cursor) << cursor.error();
  auto stream = db_->stream_columnar_segment_v08_by_id("7:9", kOptions);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_TRUE(stream->schema()->Equals(*(*cursor)->schema()));

  std::int64_t rows = 0;
  // The loop has no end condition of its own. It stops at the first empty frame, and the has_value
  // comparison makes sure the cursor ends at that same batch.
  for (int i = 0;; ++i) {
    auto frame = stream->next_batch();
    ASSERT_TRUE(frame) << frame.error();
    auto expected = (*cursor)->next_batch();
    ASSERT_TRUE(expected) << expected.error();
    ASSERT_EQ(frame->has_value(), expected->has_value()) << "batch " << i;
    if (!frame->has_value()) break;
    ASSERT_EQ((*frame)->batches().size(), 1u);
    const auto& batch = *(*frame)->batches().front();
    // The three stars go through the result, the optional and the pointer to the batch.
    EXPECT_TRUE(batch.Equals(***expected)) << "batch " << i;
    rows += batch.num_rows();
  }
  // Stream and cursor could agree and still both stop early; the count of 3 + 1 + 2 rows rules
  // that out.
  EXPECT_EQ(rows, 6);
  EXPECT_TRUE(stream->close());
  // Closing gives back the metadata charge that the stream has held since it was opened.
  EXPECT_EQ(stream->resource_usage(), (quivel_dataframe::ResourceUsage{0, 0}));
}

}  // namespace
}  // namespace quivel_embedded
