// Null counts over batch lists: totals by column position from the stored
// counts, the UInt64 output schema, empty inputs, and the refusals (a first
// batch without columns, a later batch with more columns than the first).

#include "dataframe/ops/null_count.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_arrow.h"

namespace quivel_dataframe {
namespace {

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;
using testing::batch_of;
using testing::int64s;
using testing::utf8s;

constexpr auto null = std::nullopt;

std::shared_ptr<arrow::RecordBatch> counted(Batches batches) {
  auto out = null_count_batches(std::move(batches));
  EXPECT_TRUE(out.has_value()) << out.error().message();
  if (!out) return nullptr;
  EXPECT_EQ(out->size(), 1u);
  return out->front();
}

std::shared_ptr<arrow::Array> counts(const testing::Values<std::uint64_t>& v) { return testing::uint64s(v); }

std::shared_ptr<arrow::Schema> counts_schema(const std::vector<std::string>& names) {
  arrow::FieldVector fields;
  for (const auto& name : names) fields.push_back(arrow::field(name, arrow::uint64(), /*nullable=*/false));
  return arrow::schema(fields);
}

TEST(DataFrameNullCountTest, CountsAddUpOverBatchesByPosition) {
  // b is built without a bitmap: its count is 0 without looking.
  auto b = std::make_shared<arrow::Int64Array>(2, int64s({7, 8})->data()->buffers[1]);
  ASSERT_EQ(b->null_bitmap_data(), nullptr);
  auto first = batch_of({{"a", int64s({null, 1})}, {"b", b}});
  first = arrow::RecordBatch::Make(first->schema(), 2, {int64s({null, null}), b});
  auto second = arrow::RecordBatch::Make(first->schema(), 3, {int64s({null, null, null}), int64s({1, 2, 3})});
  auto out = counted({first, second});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->schema()->Equals(*counts_schema({"a", "b"}), /*check_metadata=*/true));
  EXPECT_TRUE(out->column(0)->Equals(*counts({5})));
  EXPECT_TRUE(out->column(1)->Equals(*counts({0})));
}

TEST(DataFrameNullCountTest, NamesAndOrderStayTypesAndMetadataGo) {
  auto meta = arrow::key_value_metadata({"k"}, {"v"});
  auto schema = arrow::schema({arrow::field("s", arrow::utf8(), true, meta), arrow::field("n", arrow::int64(), false)},
                              meta);
  auto out = counted({arrow::RecordBatch::Make(schema, 2, {utf8s({null, "x"}), int64s({1, 2})})});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->schema()->Equals(*counts_schema({"s", "n"}), /*check_metadata=*/true))
      << out->schema()->ToString(true);
  EXPECT_TRUE(out->column(0)->Equals(*counts({1})));
  EXPECT_TRUE(out->column(1)->Equals(*counts({0})));
}

TEST(DataFrameNullCountTest, EdgeInputs) {
  const auto empty = [] { return batch_of({{"a", int64s({})}, {"b", utf8s({})}}); };
  auto zero_rows = counted({empty(), empty()});
  ASSERT_TRUE(zero_rows);
  EXPECT_EQ(zero_rows->num_rows(), 1);
  EXPECT_TRUE(zero_rows->column(0)->Equals(*counts({0})));
  EXPECT_TRUE(zero_rows->column(1)->Equals(*counts({0})));

  auto nothing = counted({});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->num_columns(), 0);
  EXPECT_EQ(nothing->num_rows(), 0);

  // A Null-typed column has no bitmap, so it counts no nulls.
  auto null_typed = counted({batch_of({{"z", std::make_shared<arrow::NullArray>(3)}})});
  ASSERT_TRUE(null_typed);
  EXPECT_TRUE(null_typed->column(0)->Equals(*counts({0})));

  // A later batch with fewer columns adds to its own positions.
  auto fewer = counted({batch_of({{"a", int64s({null})}, {"b", int64s({null})}}), batch_of({{"a", int64s({null})}})});
  ASSERT_TRUE(fewer);
  EXPECT_TRUE(fewer->column(0)->Equals(*counts({2})));
  EXPECT_TRUE(fewer->column(1)->Equals(*counts({1})));
}

TEST(DataFrameNullCountTest, Refusals) {
  auto empty_first = null_count_batches({testing::rows_without_columns(2)});
  ASSERT_FALSE(empty_first.has_value());
  EXPECT_EQ(empty_first.error().message(),
            "schema mismatch: failed to build RecordBatch: must either specify a row count or at least one column");

  // More columns than the first batch would leave some uncounted.
  const auto one = batch_of({{"a", int64s({null})}});
  const auto two = batch_of({{"a", int64s({null})}, {"b", int64s({null})}});
  auto more = null_count_batches({one, one, two});
  ASSERT_FALSE(more.has_value());
  EXPECT_EQ(more.error().message(), "schema mismatch: schema mismatch between batches: batch 0 != batch 2");
}

}  // namespace
}  // namespace quivel_dataframe
