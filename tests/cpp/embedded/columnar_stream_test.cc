// A stored streaming segment read through the DataFrame engine's provider
// and cursor: the layout check and metadata load of open, plans that never
// move the cursor, one batch per row group in order, failures that leave
// the cursor on its row group, and the Arrow form of every logical type.

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/columnar/key_layout.h"
#include "core/columnar/kvs_bridge.h"
#include "core/columnar/segment_v08_test_store.h"
#include "core/columnar/segment_v08_test_writer.h"
#include "core/kv/kv_test_util.h"
#include "embedded/columnar_api.h"
#include "embedded/columnar_arrow.h"

namespace quivel_embedded::columnar_api {
namespace {

using quivel_core::columnar::Bitmap;
using quivel_core::columnar::Column;
using quivel_core::columnar::ColumnarError;
using quivel_core::columnar::ColumnSchema;
using quivel_core::columnar::LogicalType;
using quivel_core::columnar::Schema;
using quivel_core::columnar::kvs_bridge::ColumnarKvsBridge;
using quivel_core::columnar::segment_v08::testing::encode;
using quivel_core::columnar::segment_v08::testing::store_v08_objects;
using quivel_core::columnar::segment_v08::testing::V08Fixture;
using quivel_core::columnar::segment_v08::testing::V08FixtureWriter;
using quivel_dataframe::ColumnarBatchPlan;
using quivel_dataframe::ColumnarSegmentCursor;
using quivel_dataframe::DataFrameError;

// The fixtures are stored and opened under this one pair of ids, and the tests that build keys by
// hand must use it too, or they would touch records the cursor does not read.
constexpr std::uint32_t kTable = 7;
constexpr std::uint64_t kSegment = 9;

// Columns are nullable unless a test asks otherwise.
ColumnSchema column(std::string name, LogicalType type, bool nullable = true) {
  return ColumnSchema{std::move(name), type, nullable, std::nullopt};
}

// A true flag means the row is present and a false one that it is NULL, so {true, false, true}
// makes the middle row NULL.
Bitmap bits(const std::vector<bool>& flags) { return Bitmap::from_bools(flags); }

// A's and b's: an Int64 column with a NULL and a Binary one, in two row
// groups of 3 and 2 rows.
V08Fixture two_row_groups() {
  V08FixtureWriter writer({column("a", LogicalType::int64()), column("b", LogicalType::binary())}, {});
  // The value 2 is stored for the middle row of a, but its bitmap makes that row NULL. b passes no
  // bitmap, which means all its rows are present.
  writer.add_row_group({Column::Int64{{1, 2, 3}}, Column::Binary{{"x", "yy", "zzz"}}},
                       {bits({true, false, true}), std::nullopt});
  writer.add_row_group({Column::Int64{{4, 5}}, Column::Binary{{"u", "v"}}});
  return writer.finish();
}

// Two missing plans are equal, a missing and a present one are not. Once the first line has
// passed, a alone tells whether both are present, so neither is dereferenced while empty.
bool plans_equal(const std::optional<ColumnarBatchPlan>& a, const std::optional<ColumnarBatchPlan>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->decoded_bytes_upper_bound == b->decoded_bytes_upper_bound &&
                a->arrow_bytes_upper_bound == b->arrow_bytes_upper_bound);
}

class ColumnarStreamTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test starts with its own empty
  // store.
  ColumnarStreamTest() : kv_(quivel_core::testing::memory_store()) {}

  // Always the same table and segment, so a second fixture stored in one test is written over the
  // first.
  void store(const V08Fixture& fixture) { store_v08_objects(kv_, kTable, kSegment, encode(fixture)); }

  // The provider's bridge works on the same data as kv_, so a chunk that a test deletes or puts
  // back is noticed even by a cursor that is already open.
  EmbeddedV08SegmentProvider provider() const { return {ColumnarKvsBridge(kv_), kSegment, kTable}; }

  // The default limit is 1 << 20 = 1,048,576 bytes, enough for the metadata of every fixture here.
  // A failed open is recorded and gives nullptr, so callers have to check before using the cursor.
  std::unique_ptr<ColumnarSegmentCursor> open(std::uint64_t limit = 1 << 20) {
    auto cursor = provider().open(limit);
    EXPECT_TRUE(cursor) << cursor.error();
    return cursor ? std::move(*cursor) : nullptr;
  }

  // The message open fails with, or "" when it opens.
  std::string open_error(std::uint64_t limit = 1 << 20) {
    auto cursor = provider().open(limit);
    return cursor ? std::string() : cursor.error().message();
  }

  // For places where a batch must follow. An error and a normal end of the data both record a
  // failure and give nullptr, so tests that expect one of those call next_batch themselves.
  std::shared_ptr<arrow::RecordBatch> next(ColumnarSegmentCursor& cursor) {
    auto batch = cursor.next_batch();
    EXPECT_TRUE(batch) << batch.error();
    EXPECT_TRUE(batch && batch->has_value());
    return batch && batch->has_value() ? **batch : nullptr;
  }

  quivel_core::AnyKV kv_;
};

// The codes and descriptions are compared as exact text and in order, so rewording or reordering
// them in the provider fails here.
TEST_F(ColumnarStreamTest, ProviderNamesItselfAndItsThreePromises) {
  const EmbeddedV08SegmentProvider p = provider();
  EXPECT_EQ(p.source_name(), "columnar_segment");
  const auto limits = p.source_limits();
  ASSERT_EQ(limits.size(), 3u);
  const std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"stable_row_group_order", "V08 streaming preserves provisioned row-group and row order"},
      {"requires_v08_chunked_layout",
       "legacy V2 blobs and in-memory columnar storage are rejected before streaming reads"},
      {"row_group_must_fit_resource_bound",
       "each V08 row-group decoded and Arrow upper bound is reserved before chunk fetch"},
  };
  for (std::size_t i = 0; i < limits.size(); ++i) {
    EXPECT_EQ(limits[i].code, expected[i].first);
    EXPECT_EQ(limits[i].description, expected[i].second);
    EXPECT_EQ(static_cast<int>(limits[i].operator_kind), 3);
  }
}

// The schema is there even without row groups. The end of the data is a successful result holding
// an empty optional, not an error, and callers must tell the two apart.
TEST_F(ColumnarStreamTest, ASegmentOfNoRowsGivesNoPlanAndNoBatch) {
  store(V08FixtureWriter({column("a", LogicalType::int64())}, {}).finish());
  auto cursor = open();
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->schema()->num_fields(), 1);
  auto plan = cursor->next_batch_plan();
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->has_value());
  auto batch = cursor->next_batch();
  ASSERT_TRUE(batch);
  EXPECT_FALSE(batch->has_value());
}

TEST_F(ColumnarStreamTest, OneRowGroupOfFiveRowsIsOneBatch) {
  V08FixtureWriter writer({column("a", LogicalType::int64(), false)}, {});
  writer.add_row_group({Column::Int64{{10, 20, 30, 40, 50}}});
  const V08Fixture fixture = writer.finish();
  store(fixture);
  auto cursor = open();
  ASSERT_NE(cursor, nullptr);

  // Asking twice without reading in between must give the same bounds: a plan looks at the next
  // row group and does not consume it.
  auto first = cursor->next_batch_plan();
  auto second = cursor->next_batch_plan();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(plans_equal(*first, *second));
  // Both bounds match the segment directory's entry for the row group, so they can be had before
  // any chunk is decoded.
  EXPECT_EQ((*first)->decoded_bytes_upper_bound, fixture.directory.row_groups[0].decoded_bytes);
  EXPECT_EQ((*first)->arrow_bytes_upper_bound, fixture.directory.row_groups[0].arrow_upper_bound_bytes);

  auto batch = next(*cursor);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->num_rows(), 5);
  EXPECT_TRUE(batch->schema()->Equals(*cursor->schema()));
  auto values = std::static_pointer_cast<arrow::Int64Array>(batch->column(0));
  EXPECT_EQ(values->null_count(), 0);
  EXPECT_EQ(values->Value(0), 10);
  EXPECT_EQ(values->Value(4), 50);

  // Past the last row group, both calls succeed and give nothing.
  auto after = cursor->next_batch();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  auto no_plan = cursor->next_batch_plan();
  ASSERT_TRUE(no_plan);
  EXPECT_FALSE(no_plan->has_value());
}

// Each row group becomes one batch of its own, 3 rows and then 2; they are neither merged nor
// split.
TEST_F(ColumnarStreamTest, BatchesFollowTheRowGroupsInOrder) {
  store(two_row_groups());
  auto cursor = open();
  ASSERT_NE(cursor, nullptr);
  auto first = next(*cursor);
  auto second = next(*cursor);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->num_rows(), 3);
  ASSERT_EQ(second->num_rows(), 2);
  auto a = std::static_pointer_cast<arrow::Int64Array>(first->column(0));
  EXPECT_EQ(a->Value(0), 1);
  EXPECT_TRUE(a->IsNull(1));
  EXPECT_EQ(a->Value(2), 3);
  auto b = std::static_pointer_cast<arrow::BinaryArray>(first->column(1));
  EXPECT_EQ(b->GetString(2), "zzz");
  // Row numbers start again in each batch: row 0 here is the fourth row of the segment.
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>(second->column(0))->Value(0), 4);
  EXPECT_EQ(std::static_pointer_cast<arrow::BinaryArray>(second->column(1))->GetString(1), "v");
}

// One of the two row groups is still unread when the cursor is closed. From then on it reports the
// end of the data and not an error, and closing it a second time succeeds as well.
TEST_F(ColumnarStreamTest, AfterCloseNothingIsLeftEvenWithRowGroupsRemaining) {
  store(two_row_groups());
  auto cursor = open();
  ASSERT_NE(cursor, nullptr);
  ASSERT_NE(next(*cursor), nullptr);
  EXPECT_TRUE(cursor->close());
  auto plan = cursor->next_batch_plan();
  auto batch = cursor->next_batch();
  ASSERT_TRUE(plan && batch);
  EXPECT_FALSE(plan->has_value());
  EXPECT_FALSE(batch->has_value());
  EXPECT_TRUE(cursor->close());
}

TEST_F(ColumnarStreamTest, MetadataFootprintCountsColumnsAndChunks) {
  V08FixtureWriter one({column("a", LogicalType::int64())}, {});
  one.add_row_group({Column::Int64{{1}}});
  store(one.finish());
  auto cursor = open();
  ASSERT_NE(cursor, nullptr);
  // One column and one row group with one chunk: (384 + 129) + (128 + 1 × (160 + 1 × 128)) = 513 +
  // 416 = 929.
  EXPECT_EQ(cursor->metadata_footprint_upper_bound(), 929u);

  // Two columns and two row groups, so both the part for the columns and the part for the row
  // groups grow.
  store(two_row_groups());
  cursor = open();
  ASSERT_NE(cursor, nullptr);
  // (384 + 129 + 129) + (128 + 2 × (160 + 2 × 128))
  EXPECT_EQ(cursor->metadata_footprint_upper_bound(), 642u + 960u);
}

// Each step builds on what the earlier ones left in the store: nothing, then a statistics record
// alone, then the streaming objects beside it, and last a damaged header. The steps cannot be
// reordered without changing the expected errors.
TEST_F(ColumnarStreamTest, OpenRefusesWhatCannotStream) {
  // Nothing stored.
  EXPECT_EQ(open_error(), "streaming unsupported for columnar_segment_scan: v08_segment_not_found");
  // Only a bulk-loaded segment's metadata.
  quivel_core::testing::commit_put(kv_, quivel_core::columnar::key_layout::statistics_key(kTable, kSegment), "x");
  EXPECT_EQ(open_error(), "streaming unsupported for columnar_segment_scan: requires_v08_chunked_layout");

  const auto objects = encode(two_row_groups());
  // The statistics record is still there, and it does not stop the segment from opening once the
  // streaming objects exist.
  store(two_row_groups());
  EXPECT_EQ(open_error(), "");
  // The limit holds for each metadata object by itself: one byte less than the header is refused,
  // while the size of the largest of the three is enough, although their sum is larger.
  EXPECT_EQ(open_error(objects.header.size() - 1),
            "schema mismatch: V08 columnar segment error: invalid format: V08 header exceeds metadata limit");
  EXPECT_EQ(open_error(std::max({objects.header.size(), objects.schema.size(), objects.directory.size()})), "");
  EXPECT_NE(open_error(0), "");

  // The size stays the same and only the first byte changes, so the header passes the limit and is
  // refused by its checksum.
  std::string damaged = objects.header;
  damaged[0] = 'X';
  quivel_core::testing::commit_put(
      kv_, quivel_core::columnar::kvs_bridge::object_key(kTable, kSegment,
                                                         quivel_core::columnar::kvs_bridge::ObjectKind::Header),
      damaged);
  EXPECT_EQ(open_error(), "schema mismatch: V08 columnar segment error: checksum mismatch");
}

TEST_F(ColumnarStreamTest, AFailedReadLeavesTheCursorOnItsRowGroup) {
  store(two_row_groups());
  auto cursor = open();
  ASSERT_NE(cursor, nullptr);
  ASSERT_NE(next(*cursor), nullptr);
  // The chunk of the second column in the second row group. It goes after the cursor was opened
  // and the first batch read, so the metadata is intact and only the chunk read can fail.
  const std::string key = quivel_core::columnar::kvs_bridge::chunk_key(kTable, kSegment, 1, 1);
  // Taken from a second, identical fixture, so that the same bytes can be put back later.
  const std::string chunk = encode(two_row_groups()).chunks.at({1, 1});
  quivel_core::testing::commit_delete(kv_, key);

  auto plan = cursor->next_batch_plan();
  // The second attempt shows that the failure repeats and that the plan is still the second row
  // group's. A cursor that moved on after an error would skip those rows without notice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = cursor->next_batch();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "streaming unsupported for columnar_segment_scan: v08_segment_not_found");
    auto again = cursor->next_batch_plan();
    ASSERT_TRUE(plan && again);
    EXPECT_TRUE(plans_equal(*plan, *again));
  }
  // With the chunk back, the same cursor delivers the row group it had failed on, without being
  // opened again.
  quivel_core::testing::commit_put(kv_, key, chunk);
  auto batch = next(*cursor);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->num_rows(), 2);
}

// The fixture writer accepts a NULL in a non-nullable column, so the problem comes up only when
// the second row group is turned into an Arrow batch. The first row group has no NULL and is read
// normally.
TEST_F(ColumnarStreamTest, ANullInANonNullableColumnFailsTheBatchAsArrow) {
  V08FixtureWriter writer({column("a", LogicalType::int64(), false)}, {});
  writer.add_row_group({Column::Int64{{1, 2}}});
  writer.add_row_group({Column::Int64{{3, 4}}}, {bits({true, false})});
  store(writer.finish());
  auto cursor = open();
  ASSERT_NE(cursor, nullptr);
  EXPECT_FALSE(cursor->schema()->field(0)->nullable());
  ASSERT_NE(next(*cursor), nullptr);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto failed = cursor->next_batch();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is<DataFrameError::Arrow>()) << failed.error();
  }
  // A plan is still given, so the cursor has not gone past the row group that failed.
  auto plan = cursor->next_batch_plan();
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->has_value());
}

TEST_F(ColumnarStreamTest, EveryLogicalTypeHasItsArrowType) {
  const std::string a16(16, 'a');
  V08FixtureWriter writer({column("i", LogicalType::int64()), column("f", LogicalType::float32()),
                           column("d", LogicalType::float64()), column("b", LogicalType::boolean()),
                           column("s", LogicalType::binary()), column("x", LogicalType::fixed(16))},
                          {});
  // The second row is NULL in f and x. s has a bitmap with every row present, and its first value
  // is empty, which must not be mistaken for NULL.
  writer.add_row_group({Column::Int64{{-1, 2}}, Column::Float32{{1.5F, 0}}, Column::Float64{{2.25, 0}},
                        Column::Bool{{true, false}}, Column::Binary{{"", "bin"}},
                        Column::Fixed{{a16, std::string(16, 'z')}, 16}},
                       {std::nullopt, bits({true, false}), std::nullopt, std::nullopt, bits({true, true}),
                        bits({true, false})});
  store(writer.finish());
  auto cursor = open();
  ASSERT_NE(cursor, nullptr);
  const auto& schema = *cursor->schema();
  const std::vector<std::shared_ptr<arrow::DataType>> types = {arrow::int64(),   arrow::float32(),
                                                               arrow::float64(), arrow::boolean(),
                                                               arrow::binary(),  arrow::fixed_size_binary(16)};
  ASSERT_EQ(schema.num_fields(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(schema.field(i)->type()->Equals(*types[static_cast<std::size_t>(i)])) << schema.field(i)->ToString();
    EXPECT_TRUE(schema.field(i)->nullable());
    // The Arrow fields carry no metadata, so a cursor that began to attach some would fail here.
    EXPECT_EQ(schema.field(i)->metadata(), nullptr);
  }
  auto batch = next(*cursor);
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(std::static_pointer_cast<arrow::Int64Array>(batch->column(0))->Value(0), -1);
  EXPECT_EQ(std::static_pointer_cast<arrow::FloatArray>(batch->column(1))->Value(0), 1.5F);
  EXPECT_TRUE(batch->column(1)->IsNull(1));
  EXPECT_EQ(std::static_pointer_cast<arrow::DoubleArray>(batch->column(2))->Value(0), 2.25);
  auto flags = std::static_pointer_cast<arrow::BooleanArray>(batch->column(3));
  EXPECT_TRUE(flags->Value(0));
  EXPECT_FALSE(flags->Value(1));
  auto text = std::static_pointer_cast<arrow::BinaryArray>(batch->column(4));
  EXPECT_TRUE(text->IsValid(0));
  EXPECT_EQ(text->GetString(0), "");
  EXPECT_EQ(text->GetString(1), "bin");
  auto fixed = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(batch->column(5));
  EXPECT_EQ(fixed->GetString(0), a16);
  EXPECT_TRUE(fixed->IsNull(1));
  // A null fixed row still takes its width, all zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fixed->GetValue(1)), 16), std::string(16, '\0'));
  // Arrow's full validation also looks at the data itself, such as the offsets of the binary
  // column, which the single values checked above do not cover.
  EXPECT_TRUE(batch->ValidateFull().ok());
}

// arrow::BinaryArray uses 32-bit offsets, so a real column would need about 2 GiB to go over the
// limit. Lowering the cursor's limit reaches the same refusal with a few bytes.
TEST_F(ColumnarStreamTest, ABinaryColumnTooLargeForArrowIsRefusedAndTheCursorStays) {
  V08FixtureWriter writer({column("s", LogicalType::binary())}, {});
  writer.add_row_group({Column::Binary{{"abc", "de"}}});              // 5 bytes
  writer.add_row_group({Column::Binary{{"abc", "def"}}});             // 6 bytes
  writer.add_row_group({Column::Binary{{"abc", "defghij"}}}, {bits({true, false})});  // 3 present
  store(writer.finish());
  auto opened = provider().open(1 << 20);
  ASSERT_TRUE(opened) << opened.error();
  // The limit can be set only on the concrete cursor class, hence the cast. The pointer does not
  // own the cursor; opened does and has to outlive it.
  auto* cursor = dynamic_cast<EmbeddedV08SegmentCursor*>(opened->get());
  ASSERT_NE(cursor, nullptr);
  cursor->set_binary_byte_limit(5);
  ASSERT_NE(next(*cursor), nullptr);  // exactly at the limit
  // The second row group holds 6 bytes against a limit of 5. It is refused both times, so the
  // refusal does not move the cursor.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = cursor->next_batch();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<DataFrameError::SchemaMismatch>());
    EXPECT_EQ(refused.error().message(), "schema mismatch: V08 binary column does not fit Arrow");
  }
  // Raising the limit to 6 is enough for the same cursor to go on with the row group it refused;
  // the limit itself is still allowed.
  cursor->set_binary_byte_limit(6);
  auto second = next(*cursor);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::static_pointer_cast<arrow::BinaryArray>(second->column(0))->GetString(1), "def");
  // Only present values take room.
  cursor->set_binary_byte_limit(3);
  // "abc" counts 3 bytes, and the 7 bytes of the NULL row count nothing. Counted together they
  // would make 10 and be refused.
  EXPECT_NE(next(*cursor), nullptr);
}

// Builds a batch of one column directly, without writer or store, so the conversion can be given
// shapes such as a bitmap shorter than its column.
quivel_core::columnar::segment_v2::RecordBatch batch_of(Schema schema, Column c, std::optional<Bitmap> nulls) {
  quivel_core::columnar::segment_v2::RecordBatch batch;
  batch.schema = std::move(schema);
  batch.columns.push_back(std::move(c));
  batch.null_bitmaps.push_back(std::move(nulls));
  return batch;
}

// Ten values but only nine flags: row 2 is NULL by its flag and row 9 because it has none, which
// makes two NULLs. Row 8 has the last flag and stays valid.
TEST(ColumnarStreamConversionTest, RowsPastAShortBitmapAreNull) {
  auto arrays = core_batch_to_arrow(
      batch_of({column("a", LogicalType::int64())}, Column::Int64{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
               bits({true, true, false, true, true, true, true, true, true})));
  ASSERT_TRUE(arrays) << arrays.error();
  const auto& a = *(*arrays)[0];
  EXPECT_EQ(a.length(), 10);
  EXPECT_EQ(a.null_count(), 2);
  EXPECT_TRUE(a.IsNull(2));
  EXPECT_TRUE(a.IsValid(8));
  EXPECT_TRUE(a.IsNull(9));
}

// The declared width is 4, so "abc" with its 3 bytes is an error from Arrow and is neither padded
// nor cut.
TEST(ColumnarStreamConversionTest, FixedValuesMustFitTheirWidth) {
  auto wrong = core_batch_to_arrow(
      batch_of({column("x", LogicalType::fixed(4))}, Column::Fixed{{"abcd", "abc"}, 4}, std::nullopt));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is<DataFrameError::Arrow>()) << wrong.error();
  // A null row's bytes are not looked at.
  EXPECT_TRUE(core_batch_to_arrow(
      batch_of({column("x", LogicalType::fixed(4))}, Column::Fixed{{"abcd", "abc"}, 4}, bits({true, false}))));

  // A width of 1 << 31 = 2,147,483,648 is one more than the largest 32-bit signed integer, the
  // type Arrow uses for this width. The column is refused although it has no values, and by its
  // own width, since the schema says 4.
  auto wide = core_batch_to_arrow(
      batch_of({column("x", LogicalType::fixed(4))}, Column::Fixed{{}, std::uint32_t{1} << 31}, std::nullopt));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "schema mismatch: V08 fixed binary length does not fit Arrow");
}

// A missing segment and the wrong layout become StreamingUnsupported with a short fixed reason.
// The other errors checked here become SchemaMismatch; the two in the table keep the columnar
// error's own text after a prefix.
TEST(ColumnarStreamErrorTest, ColumnarErrorsMapToStableReasonsOrTheirMessage) {
  struct Case {
    ColumnarError error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {ColumnarError::RequiresV08ChunkedLayout{},
       "streaming unsupported for columnar_segment_scan: requires_v08_chunked_layout"},
      {ColumnarError::NotFound{}, "streaming unsupported for columnar_segment_scan: v08_segment_not_found"},
      {ColumnarError::ChecksumMismatch{}, "schema mismatch: V08 columnar segment error: checksum mismatch"},
      {ColumnarError::InvalidFormat{"V08 schema exceeds metadata limit"},
       "schema mismatch: V08 columnar segment error: invalid format: V08 schema exceeds metadata limit"},
  };
  for (const Case& c : cases) {
    const DataFrameError mapped = map_v08_error(c.error);
    EXPECT_EQ(mapped.message(), c.message);
  }
  EXPECT_TRUE(map_v08_error(ColumnarError::NotFound{}).is<DataFrameError::StreamingUnsupported>());
  // A transaction conflict has no reason of its own and lands in the same group as damaged data.
  EXPECT_TRUE(map_v08_error(ColumnarError::TransactionConflict{}).is<DataFrameError::SchemaMismatch>());
}

}  // namespace
}  // namespace quivel_embedded::columnar_api
