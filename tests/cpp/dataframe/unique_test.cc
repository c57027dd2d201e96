// The eager duplicate-row removal: which rows stay (the first of each key,
// in input order) with and without a subset, how key values match (nulls,
// float bit patterns), the kept schema, and the refusals.

#include "dataframe/ops/unique.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "test_arrow.h"

namespace quivel_dataframe {
namespace {

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;
using Subset = std::optional<std::vector<std::string>>;
using testing::batch_of;
using testing::date32s;
using testing::float64s;
using testing::int64s;
using testing::utf8s;


const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kOtherNaN = std::bit_cast<double>(std::bit_cast<std::uint64_t>(kNaN) | 1);

struct Case {
  std::string name;
  std::function<Batches()> input;
  Subset subset;
  // The expected batch, or the expected error text.
  std::variant<std::function<std::shared_ptr<arrow::RecordBatch>()>, std::string> expected;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  const auto ab = [] {
    return Batches{batch_of({{"a", int64s({1, 2, 1, 1})}, {"b", utf8s({"x", "y", "x", "z"})}})};
  };
  c.push_back({"no subset keeps rows 0, 1 and 3", ab, std::nullopt,
               [] { return batch_of({{"a", int64s({1, 2, 1})}, {"b", utf8s({"x", "y", "z"})}}); }});
  c.push_back({"the subset a keeps rows 0 and 1", ab, Subset{{"a"}},
               [] { return batch_of({{"a", int64s({1, 2})}, {"b", utf8s({"x", "y"})}}); }});
  c.push_back({"a name repeated in the subset changes nothing", ab, Subset{{"a", "a"}},
               [] { return batch_of({{"a", int64s({1, 2})}, {"b", utf8s({"x", "y"})}}); }});
  c.push_back({"nulls match nulls", [] { return Batches{batch_of({{"a", int64s({std::nullopt, 1, std::nullopt})}})}; },
               std::nullopt, [] { return batch_of({{"a", int64s({std::nullopt, 1})}}); }});
  c.push_back({"rows of earlier batches come first",
               [] {
                 return Batches{batch_of({{"a", int64s({2})}, {"b", utf8s({"first"})}}),
                                batch_of({{"a", int64s({1, 2})}, {"b", utf8s({"x", "second"})}})};
               },
               Subset{{"a"}}, [] { return batch_of({{"a", int64s({2, 1})}, {"b", utf8s({"first", "x"})}}); }});
  c.push_back({"Date32 keys that are all null", [] {
                 return Batches{batch_of({{"a", int64s({1, 1})}, {"d", date32s({std::nullopt, std::nullopt})}})};
               },
               std::nullopt, [] { return batch_of({{"a", int64s({1})}, {"d", date32s({std::nullopt})}}); }});
  c.push_back({"a Date32 column outside the subset is not looked at",
               [] { return Batches{batch_of({{"a", int64s({1, 1})}, {"d", date32s({4, 5})}})}; }, Subset{{"a"}},
               [] { return batch_of({{"a", int64s({1})}, {"d", date32s({4})}}); }});

  // Refusals.
  c.push_back({"an empty subset", ab, Subset{std::vector<std::string>{}},
               std::string("invalid operation: unique subset must be non-empty")});
  c.push_back({"a missing name", ab, Subset{{"a", "missing"}}, std::string("column not found: missing")});
  c.push_back({"names are case-sensitive", ab, Subset{{"A"}}, std::string("column not found: A")});
  c.push_back({"a non-null Date32 key",
               [] { return Batches{batch_of({{"a", int64s({1, 1})}, {"d", date32s({std::nullopt, 3})}})}; },
               std::nullopt, std::string("invalid operation: unsupported unique key type Date32")});
  c.push_back({"rows without columns cannot form a batch",
               [] { return Batches{testing::rows_without_columns(3)}; },
               std::nullopt,
               std::string("schema mismatch: failed to build RecordBatch: must either specify a row count or at least "
                           "one column")});
  return c;
}

TEST(DataFrameUniqueTest, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto got = testing::single_batch(unique_batches(c.input(), c.subset), std::get_if<std::string>(&c.expected));
    if (!got) continue;
    EXPECT_TRUE(got->Equals(*std::get<0>(c.expected)())) << got->ToString();
  }
}

TEST(DataFrameUniqueTest, FloatsAreKeyedByBitPattern) {
  auto out = unique_batches({batch_of({{"f", float64s({0.0, -0.0, kNaN, 0.0, kNaN, kOtherNaN})}})}, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto& f = static_cast<const arrow::DoubleArray&>(*out->front()->column(0));
  std::vector<std::uint64_t> bits;
  for (std::int64_t i = 0; i < f.length(); ++i) bits.push_back(std::bit_cast<std::uint64_t>(f.Value(i)));
  EXPECT_EQ(bits, (std::vector<std::uint64_t>{std::bit_cast<std::uint64_t>(0.0), std::bit_cast<std::uint64_t>(-0.0),
                                              std::bit_cast<std::uint64_t>(kNaN),
                                              std::bit_cast<std::uint64_t>(kOtherNaN)}));
}

TEST(DataFrameUniqueTest, NoRowsAreReturnedBeforeTheSubsetIsChecked) {
  auto empty = unique_batches({}, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(empty->front()->num_columns(), 0);
  EXPECT_EQ(empty->front()->num_rows(), 0);

  for (const Subset& subset : {Subset{std::vector<std::string>{}}, Subset{{"missing"}}}) {
    auto out = unique_batches({batch_of({{"a", int64s({})}})}, subset);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->front()->num_rows(), 0);
  }
}

TEST(DataFrameUniqueTest, TheInputSchemaIsKept) {
  auto meta = arrow::key_value_metadata({"k"}, {"v"});
  auto schema =
      arrow::schema({arrow::field("a", arrow::int64(), false, meta)}, arrow::key_value_metadata({"s"}, {"t"}));
  auto out = unique_batches({arrow::RecordBatch::Make(schema, 3, {int64s({4, 4, 5})})}, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->front()->schema()->Equals(*schema, /*check_metadata=*/true));
  EXPECT_TRUE(out->front()->column(0)->Equals(*int64s({4, 5})));
}

}  // namespace
}  // namespace quivel_dataframe
