// Explode of list-of-strings columns and implode of string columns over
// batch lists: row and item order, null and empty lists, kept fields and
// dropped schema metadata, and the refusals.

#include "dataframe/physical/explode.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_arrow.h"

namespace quivel_dataframe::operators {
namespace {

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;
using Items = std::optional<std::vector<std::optional<std::string>>>;
using testing::int64s;
using testing::utf8s;

// The string builder is the list builder's child, so `Append()` opens a list and the items added
// to `items` afterwards fall into it. A disengaged row becomes a null list, an engaged but empty
// vector an empty list, and a disengaged item a null inside its list.
std::shared_ptr<arrow::Array> lists(const std::vector<Items>& rows) {
  auto items = std::make_shared<arrow::StringBuilder>();
  arrow::ListBuilder builder(arrow::default_memory_pool(), items);
  for (const Items& row : rows) {
    if (!row) {
      EXPECT_TRUE(builder.AppendNull().ok());
      continue;
    }
    EXPECT_TRUE(builder.Append().ok());
    for (const auto& item : *row) EXPECT_TRUE((item ? items->Append(*item) : items->AppendNull()).ok());
  }
  return builder.Finish().ValueOrDie();
}

// The row count comes from the first array, so at least one array is required. It is read in its
// own statement because `arrays` is moved away in the next one.
std::shared_ptr<arrow::RecordBatch> batch(arrow::FieldVector fields, arrow::ArrayVector arrays,
                                          std::shared_ptr<const arrow::KeyValueMetadata> metadata = nullptr) {
  const std::int64_t rows = arrays.front()->length();
  return arrow::RecordBatch::Make(arrow::schema(std::move(fields), std::move(metadata)), rows, std::move(arrays));
}

// The cast is unchecked, so the caller must pass a Utf8 array. Each view is copied into a string,
// so the result does not depend on the array's lifetime.
std::vector<std::optional<std::string>> strings_of(const arrow::Array& array) {
  std::vector<std::optional<std::string>> out;
  const auto& s = static_cast<const arrow::StringArray&>(array);
  for (std::int64_t i = 0; i < s.length(); ++i) {
    out.push_back(s.IsNull(i) ? std::nullopt : std::optional<std::string>(std::string(s.GetView(i))));
  }
  return out;
}

// Row 1 holds three items and gives three rows. The empty list of row 2 and the null list of row 3
// give one null row each, so 3 + 1 + 1 = 5 and the ids read 1, 1, 1, 2, 3.
TEST(DataFrameExplodeTest, ItemsNullsAndEmptyListsBecomeRows) {
  auto meta = arrow::key_value_metadata({"origin"}, {"test"});
  auto id_field = arrow::field("id", arrow::int64(), false, meta);
  auto tags_field = arrow::field("tags", arrow::list(arrow::utf8()), false);
  auto in = batch({id_field, tags_field},
                  {int64s({1, 2, 3}), lists({std::vector<std::optional<std::string>>{"a", std::nullopt, "b"},
                                             std::vector<std::optional<std::string>>{}, std::nullopt})},
                  arrow::key_value_metadata({"schema"}, {"meta"}));
  auto out = explode_batches({in}, "tags");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  const auto& b = out->front();
  EXPECT_EQ(b->num_rows(), 5);
  EXPECT_TRUE(b->column(0)->Equals(*int64s({1, 1, 1, 2, 3})));
  using S = std::optional<std::string>;
  EXPECT_EQ(strings_of(*b->column(1)), (std::vector<S>{"a", std::nullopt, "b", std::nullopt, std::nullopt}));
  // The other field kept exactly, the exploded one Utf8 and nullable in place, no schema metadata.
  EXPECT_TRUE(b->schema()->field(0)->Equals(*id_field, /*check_metadata=*/true));
  // The input field was declared non-nullable, yet exploding puts nulls into the column, so the
  // output field has to be nullable.
  EXPECT_TRUE(b->schema()->field(1)->Equals(*arrow::field("tags", arrow::utf8(), true)));
  EXPECT_EQ(b->schema()->metadata(), nullptr);
}

// Without batches the result is empty too. A batch with zero rows still gives a batch, and its
// column already has the item type instead of the list type.
TEST(DataFrameExplodeTest, ZeroRowsAndEmptyInput) {
  auto out = explode_batches({}, "tags");
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
  auto empty = batch({arrow::field("tags", arrow::list(arrow::utf8()))}, {lists({})});
  out = explode_batches({empty}, "tags");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->front()->num_rows(), 0);
  EXPECT_EQ(out->front()->schema()->field(0)->type()->id(), arrow::Type::STRING);
}

TEST(DataFrameExplodeTest, Refusals) {
  // The only value is null, which shows that the column's type decides and not its contents: a
  // large list is refused even when there is nothing to unpack.
  auto large = arrow::MakeArrayOfNull(arrow::large_list(arrow::utf8()), 1).ValueOrDie();
  struct Case {
    std::shared_ptr<arrow::Array> column;
    std::string message;
  };
  const std::vector<Case> cases = {
      {utf8s({"a"}), "type mismatch: expected List<Utf8>, got Utf8"},
      {int64s({1}), "type mismatch: expected List<Utf8>, got Int64"},
      {large, "type mismatch: expected List<Utf8>, got LargeList(Utf8)"},
  };
  for (const Case& c : cases) {
    auto out = explode_batches({batch({arrow::field("c", c.column->type())}, {c.column})}, "c");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.message);
  }
  // Only a later batch lacks the column.
  auto good = batch({arrow::field("c", arrow::list(arrow::utf8()))}, {lists({std::nullopt})});
  auto other = batch({arrow::field("d", arrow::int64())}, {int64s({1})});
  // The first batch could be exploded on its own, since a null list is valid input. The missing
  // column in the second still fails the whole call, so no partial result comes back.
  auto out = explode_batches({good, other}, "c");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "column not found: c");
}

// The three rows of the first batch and the two of the second end up in one list of five, in batch
// order. The null keeps its place as an item.
TEST(DataFrameImplodeTest, RowsOfEveryBatchInOrder) {
  auto first = batch({arrow::field("s", arrow::utf8())}, {utf8s({"a", std::nullopt, "c"})});
  auto second = batch({arrow::field("s", arrow::utf8())}, {utf8s({"d", "e"})});
  auto out = implode_batches({first, second});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  const auto& b = out->front();
  EXPECT_EQ(b->num_rows(), 1);
  // The column keeps its name and becomes a nullable list whose items are nullable as well.
  EXPECT_TRUE(b->schema()->field(0)->Equals(
      *arrow::field("s", arrow::list(arrow::field("item", arrow::utf8(), true)), true)));
  const auto& list = static_cast<const arrow::ListArray&>(*b->column(0));
  using S = std::optional<std::string>;
  // `value_slice(0)` covers just the items of the first list, and `strings_of` reads them with
  // indexes relative to that slice.
  EXPECT_EQ(strings_of(*list.value_slice(0)), (std::vector<S>{"a", std::nullopt, "c", "d", "e"}));
}

// No batches give no output at all, while batches without rows still collapse into one row. That
// row holds an empty list and not a null one, hence the separate checks for validity and length.
TEST(DataFrameImplodeTest, ZeroRowsGiveEmptyListsAndNoBatchesNone) {
  auto out = implode_batches({});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
  auto empty = batch({arrow::field("s", arrow::utf8())}, {utf8s({})});
  out = implode_batches({empty, empty});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto& list = static_cast<const arrow::ListArray&>(*out->front()->column(0));
  EXPECT_EQ(list.length(), 1);
  EXPECT_FALSE(list.IsNull(0));
  EXPECT_EQ(list.value_length(0), 0);
}

TEST(DataFrameImplodeTest, Refusals) {
  auto ints = batch({arrow::field("i", arrow::int64())}, {int64s({1})});
  auto out = implode_batches({ints});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "type mismatch: expected Utf8, got Int64");

  auto s = batch({arrow::field("s", arrow::utf8())}, {utf8s({"a"})});
  auto t = batch({arrow::field("t", arrow::utf8())}, {utf8s({"a"})});
  // The batches are compared with the first one: the repeated `s` passes at index 1, and `t` is
  // reported as batch 2. Its column has the same type and value, so the name alone makes the
  // schemas differ.
  out = implode_batches({s, s, t});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "schema mismatch: schema mismatch between batches: batch 0 != batch 2");

  // A batch with three rows and no columns is made directly, because the `batch` helper reads the
  // length of the first array.
  auto none = arrow::RecordBatch::Make(arrow::schema({}), 3, arrow::ArrayVector{});
  out = implode_batches({none});
  ASSERT_FALSE(out.has_value());
  // Just the start of the message is compared; the whole text is printed if the check fails.
  EXPECT_TRUE(out.error().message().starts_with("schema mismatch: failed to build RecordBatch: ")) << out.error().message();
}

}  // namespace
}  // namespace quivel_dataframe::operators
