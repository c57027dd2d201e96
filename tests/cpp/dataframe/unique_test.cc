// The eager duplicate-row removal: which rows stay (the first of each key,
// in input order) with and without a subset, how key values match (nulls,
// float bit patterns), the kept schema, and the refusals.

#include "dataframe/ops/unique.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/hash_table.h"
#include "dataframe/ops/join_key.h"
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


// The two NaN constants differ only in their bits. Both compare unequal to everything, including
// themselves, so tests that use them must look at bit patterns and not at values.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// Setting the lowest fraction bit leaves the exponent bits all ones and the fraction nonzero, so
// the result is still a NaN but a second, distinct key.
const double kOtherNaN = std::bit_cast<double>(std::bit_cast<std::uint64_t>(kNaN) | 1);

// One row of the table test. Input and expected batch are held as functions, so the arrays are
// built only when the case runs; the alternative held in `expected` decides whether the case wants
// a batch or a refusal.
struct Case {
  std::string name;
  std::function<Batches()> input;
  Subset subset;
  // The expected batch, or the expected error text.
  std::variant<std::function<std::shared_ptr<arrow::RecordBatch>()>, std::string> expected;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  // Shared by several cases: rows (1,x), (2,y), (1,x), (1,z). Row 2 repeats row 0 in full, while
  // row 3 repeats it in column a alone, so the kept rows show which columns formed the key.
  const auto ab = [] {
    return Batches{batch_of({{"a", int64s({1, 2, 1, 1})}, {"b", utf8s({"x", "y", "x", "z"})}})};
  };
  // With no subset both columns form the key: row 2 is dropped as a second (1,x), and row 3 stays
  // because z differs from x.
  c.push_back({"no subset keeps rows 0, 1 and 3", ab, std::nullopt,
               [] { return batch_of({{"a", int64s({1, 2, 1})}, {"b", utf8s({"x", "y", "z"})}}); }});
  // Column a reads 1, 2, 1, 1, so rows 2 and 3 are dropped. Column b is not part of the key but is
  // still returned, with the values of the kept rows.
  c.push_back({"the subset a keeps rows 0 and 1", ab, Subset{{"a"}},
               [] { return batch_of({{"a", int64s({1, 2})}, {"b", utf8s({"x", "y"})}}); }});
  c.push_back({"a name repeated in the subset changes nothing", ab, Subset{{"a", "a"}},
               [] { return batch_of({{"a", int64s({1, 2})}, {"b", utf8s({"x", "y"})}}); }});
  // A null counts as a key value of its own: row 0 is kept for it and row 2 is dropped as its
  // repeat.
  c.push_back({"nulls match nulls", [] { return Batches{batch_of({{"a", int64s({std::nullopt, 1, std::nullopt})}})}; },
               std::nullopt, [] { return batch_of({{"a", int64s({std::nullopt, 1})}}); }});
  // Seen keys carry over from one batch to the next. The second batch's a=2 row is dropped because
  // the first batch already gave that key, and its a=1 row follows, all in one output batch.
  c.push_back({"rows of earlier batches come first",
               [] {
                 return Batches{batch_of({{"a", int64s({2})}, {"b", utf8s({"first"})}}),
                                batch_of({{"a", int64s({1, 2})}, {"b", utf8s({"x", "second"})}})};
               },
               Subset{{"a"}}, [] { return batch_of({{"a", int64s({2, 1})}, {"b", utf8s({"first", "x"})}}); }});
  // The column type alone does not cause a refusal. Both dates are null, so the rows have equal
  // keys (1, null) and the first is kept; the refusal case below needs a date that is set.
  c.push_back({"Date32 keys that are all null", [] {
                 return Batches{batch_of({{"a", int64s({1, 1})}, {"d", date32s({std::nullopt, std::nullopt})}})};
               },
               std::nullopt, [] { return batch_of({{"a", int64s({1})}, {"d", date32s({std::nullopt})}}); }});
  // Both dates are set, which a key would refuse, yet the call succeeds because only a is in the
  // key. The date 4 of the kept row is passed through.
  c.push_back({"a Date32 column outside the subset is not looked at",
               [] { return Batches{batch_of({{"a", int64s({1, 1})}, {"d", date32s({4, 5})}})}; }, Subset{{"a"}},
               [] { return batch_of({{"a", int64s({1})}, {"d", date32s({4})}}); }});

  // Refusals.
  c.push_back({"an empty subset", ab, Subset{std::vector<std::string>{}},
               std::string("invalid operation: unique subset must be non-empty")});
  // The name a exists, so the error has to pick out the absent one rather than the whole subset.
  c.push_back({"a missing name", ab, Subset{{"a", "missing"}}, std::string("column not found: missing")});
  c.push_back({"names are case-sensitive", ab, Subset{{"A"}}, std::string("column not found: A")});
  // Row 0 holds a null date and is accepted; the value 3 in row 1 is what brings the refusal.
  c.push_back({"a non-null Date32 key",
               [] { return Batches{batch_of({{"a", int64s({1, 1})}, {"d", date32s({std::nullopt, 3})}})}; },
               std::nullopt, std::string("invalid operation: unsupported unique key type Date32")});
  // Three rows without columns are not the same as no input: an empty list of batches gives an
  // empty batch in a later test, while here there are rows that no column can carry.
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
    // get_if gives a null pointer when the case expects a batch, so the helper receives an error
    // text only for the refusal cases.
    const auto got = testing::single_batch(unique_batches(c.input(), c.subset), std::get_if<std::string>(&c.expected));
    // A refused case has no batch to compare. Going on would call std::get<0> on a variant that
    // holds a text, which throws.
    if (!got) continue;
    EXPECT_TRUE(got->Equals(*std::get<0>(c.expected)())) << got->ToString();
  }
}

TEST(DataFrameUniqueTest, FloatsAreKeyedByBitPattern) {
  // Rows 3 and 4 repeat the patterns of rows 0 and 2, so rows 0, 1, 2 and 5 are left. Keys
  // compared with == would instead merge 0.0 with -0.0 and never match a NaN.
  auto out = unique_batches({batch_of({{"f", float64s({0.0, -0.0, kNaN, 0.0, kNaN, kOtherNaN})}})}, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto& f = static_cast<const arrow::DoubleArray&>(*out->front()->column(0));
  std::vector<std::uint64_t> bits;
  // The values are turned into integers before the comparison, since as doubles the NaN entries
  // would fail against themselves and the two zeros could not be told apart.
  for (std::int64_t i = 0; i < f.length(); ++i) bits.push_back(std::bit_cast<std::uint64_t>(f.Value(i)));
  EXPECT_EQ(bits, (std::vector<std::uint64_t>{std::bit_cast<std::uint64_t>(0.0), std::bit_cast<std::uint64_t>(-0.0),
                                              std::bit_cast<std::uint64_t>(kNaN),
                                              std::bit_cast<std::uint64_t>(kOtherNaN)}));
}

TEST(DataFrameUniqueTest, NoRowsAreReturnedBeforeTheSubsetIsChecked) {
  // No input batches still give one output batch, without columns or rows, so a caller may use
  // front() without checking for an empty vector.
  auto empty = unique_batches({}, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(empty->front()->num_columns(), 0);
  EXPECT_EQ(empty->front()->num_rows(), 0);

  // Both subsets are refused in the table test, where the input has rows. With zero rows the same
  // subsets are accepted, which fixes the order: the row count is looked at first.
  for (const Subset& subset : {Subset{std::vector<std::string>{}}, Subset{{"missing"}}}) {
    auto out = unique_batches({batch_of({{"a", int64s({})}})}, subset);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->front()->num_rows(), 0);
  }
}

TEST(DataFrameUniqueTest, TheInputSchemaIsKept) {
  // Metadata is set on the field and on the schema, and the field is not nullable, so a schema
  // rebuilt from names and types alone would differ.
  auto meta = arrow::key_value_metadata({"k"}, {"v"});
  auto schema =
      arrow::schema({arrow::field("a", arrow::int64(), false, meta)}, arrow::key_value_metadata({"s"}, {"t"}));
  auto out = unique_batches({arrow::RecordBatch::Make(schema, 3, {int64s({4, 4, 5})})}, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Schema equality ignores metadata unless asked, so without the flag lost metadata would go
  // unnoticed.
  EXPECT_TRUE(out->front()->schema()->Equals(*schema, /*check_metadata=*/true));
  EXPECT_TRUE(out->front()->column(0)->Equals(*int64s({4, 5})));
}


// The rows a set of key objects keeps, one object a row built by the
// join's key: what unique kept before it hashed rows in place.
std::shared_ptr<arrow::RecordBatch> kept_by_key_objects(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                        const std::vector<int>& positions) {
  // Only the columns at `positions` form the key, in that order, but all columns are returned
  // further down.
  const join::KeyColumns keys(batch->columns(), positions, "unique");
  quivel_core::FlatHashSet<join::JoinKey, join::JoinKeyHash> seen;
  std::vector<std::int64_t> kept;
  for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
    auto key = join::build_join_key(keys, row);
    EXPECT_TRUE(key.has_value());
    // insert reports true only for a key not seen before, so `kept` holds the first row of each
    // key in ascending order. A key that failed to build has already failed the expectation above
    // and is skipped here.
    if (key && seen.insert(*std::move(key)).second) kept.push_back(row);
  }
  arrow::Int64Builder indices;
  EXPECT_TRUE(indices.AppendValues(kept).ok());
  std::shared_ptr<arrow::Array> taken;
  EXPECT_TRUE(indices.Finish(&taken).ok());
  arrow::ArrayVector columns;
  for (const auto& column : batch->columns()) {
    // Take gathers the kept rows of each column by index, a separate path to the expected batch
    // that does not go through unique_batches.
    auto result = arrow::compute::Take(*column, *taken);
    EXPECT_TRUE(result.ok());
    columns.push_back(*result);
  }
  return arrow::RecordBatch::Make(batch->schema(), static_cast<std::int64_t>(kept.size()), columns);
}

// A column of `rows` values drawn from few enough that rows repeat (at
// most 12, or `values` where given), a share of them null.
std::shared_ptr<arrow::Array> generated_column(const std::shared_ptr<arrow::DataType>& type, std::int64_t rows,
                                               std::mt19937_64& rng, std::optional<int> many = std::nullopt) {
  // Without `many` the count is 1 to 12; a count of 1 makes a constant column, in which all rows
  // that are not null share one key.
  const int values = many ? *many : 1 + static_cast<int>(rng() % 12);
  // The result is 0 to 3 and is compared with a draw from 16 per row, so the expected share runs
  // from none to 3 in 16.
  const int nulls = static_cast<int>(rng() % 4);  // a quarter at most
  std::unique_ptr<arrow::ArrayBuilder> builder;
  EXPECT_TRUE(arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder).ok());
  // Indexed by v % 7, so v = 7 gives 0.0 again just as v = 0 does. A float column thus has few
  // distinct values even when more are asked for.
  const double floats[] = {0.0, -0.0, kNaN, kOtherNaN, 1.5, -7.25, 1e300};
  for (std::int64_t i = 0; i < rows; ++i) {
    if (nulls > 0 && static_cast<int>(rng() % 16) < nulls) {
      EXPECT_TRUE(builder->AppendNull().ok());
      continue;
    }
    const auto v = static_cast<int>(rng() % values);
    arrow::Status status;
    switch (type->id()) {
      case arrow::Type::BOOL: status = static_cast<arrow::BooleanBuilder&>(*builder).Append(v % 2 == 0); break;
      // With at most 12 values this covers -6 to 5, so both signs occur.
      case arrow::Type::INT8: status = static_cast<arrow::Int8Builder&>(*builder).Append(static_cast<std::int8_t>(v - 6)); break;
      case arrow::Type::INT32: status = static_cast<arrow::Int32Builder&>(*builder).Append(v * 1000 - 4000); break;
      case arrow::Type::INT64:
        // The values start at the smallest Int64, and the UInt64 branch counts down from the
        // largest, so keys at the ends of the range are covered.
        status = static_cast<arrow::Int64Builder&>(*builder).Append(std::numeric_limits<std::int64_t>::min() + v);
        break;
      case arrow::Type::UINT16: status = static_cast<arrow::UInt16Builder&>(*builder).Append(static_cast<std::uint16_t>(v)); break;
      case arrow::Type::UINT64:
        status = static_cast<arrow::UInt64Builder&>(*builder).Append(std::numeric_limits<std::uint64_t>::max() - v);
        break;
      case arrow::Type::FLOAT:
        status = static_cast<arrow::FloatBuilder&>(*builder).Append(static_cast<float>(floats[v % 7]));
        break;
      case arrow::Type::DOUBLE: status = static_cast<arrow::DoubleBuilder&>(*builder).Append(floats[v % 7]); break;
      // Each v has its own text: 0 is empty, 5 is fifteen letters f, 12 is just "12", and 17 is
      // fifteen f followed by "17". Without the number, 5 and 17 would be the same key.
      default:
        // Texts short and long, the empty one among them.
        status = static_cast<arrow::StringBuilder&>(*builder).Append(
            v == 0 ? std::string()
                   : std::string((v % 12) * 3, static_cast<char>('a' + v % 12)) + (v >= 12 ? std::to_string(v) : ""));
        break;
    }
    EXPECT_TRUE(status.ok());
  }
  std::shared_ptr<arrow::Array> out;
  EXPECT_TRUE(builder->Finish(&out).ok());
  return out;
}

// Equal batches, floats to the bit: a NaN equals only its own pattern,
// and 0.0 is not -0.0.
bool same_values(const arrow::RecordBatch& a, const arrow::RecordBatch& b) {
  // NaNs must count as equal here, or a batch with a NaN would differ from itself. That also lets
  // different NaN patterns through, which the loop below catches. Passing this check means that
  // types, lengths and null positions agree, so the loop may index and cast both sides alike.
  if (!a.Equals(b, arrow::EqualOptions::Defaults().nans_equal(true).signed_zeros_equal(false))) return false;
  for (int c = 0; c < a.num_columns(); ++c) {
    const arrow::Array& x = *a.column(c);
    const arrow::Array& y = *b.column(c);
    for (std::int64_t row = 0; row < x.length(); ++row) {
      // The slot under a null holds no meaningful value, so its bits must not be compared.
      if (x.IsNull(row)) continue;
      if (x.type_id() == arrow::Type::DOUBLE &&
          std::bit_cast<std::uint64_t>(static_cast<const arrow::DoubleArray&>(x).Value(row)) !=
              std::bit_cast<std::uint64_t>(static_cast<const arrow::DoubleArray&>(y).Value(row))) {
        return false;
      }
      if (x.type_id() == arrow::Type::FLOAT &&
          std::bit_cast<std::uint32_t>(static_cast<const arrow::FloatArray&>(x).Value(row)) !=
              std::bit_cast<std::uint32_t>(static_cast<const arrow::FloatArray&>(y).Value(row))) {
        return false;
      }
    }
  }
  return true;
}

TEST(DataFrameUniqueTest, KeepsTheRowsThatKeyObjectsKeepOnGeneratedFrames) {
  const std::vector<std::shared_ptr<arrow::DataType>> types = {
      arrow::boolean(), arrow::int8(),    arrow::int32(),  arrow::int64(), arrow::uint16(),
      arrow::uint64(),  arrow::float32(), arrow::float64(), arrow::utf8()};
  // The fixed seed gives the same draws in each run, so a round named in a failure trace can be
  // run again.
  std::mt19937_64 rng(20270102);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Every tenth round has a single row; the others have 0 to 399, so empty frames can come up as
    // well.
    const auto rows = static_cast<std::int64_t>(round % 10 == 0 ? 1 : rng() % 400);
    arrow::FieldVector fields;
    arrow::ArrayVector columns;
    const int width = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < width; ++c) {
      const auto& type = types[rng() % types.size()];
      fields.push_back(arrow::field("c" + std::to_string(c), type));
      columns.push_back(generated_column(type, rows, rng));
    }
    const auto batch = arrow::RecordBatch::Make(arrow::schema(fields), rows, columns);
    std::vector<int> positions(static_cast<std::size_t>(width));
    std::iota(positions.begin(), positions.end(), 0);
    Subset subset;
    // Even rounds leave the subset unset and key on all columns. Odd rounds name a subset, and
    // `positions` is changed along with it so that the reference keys on the same columns.
    if (round % 2 == 1) {
      // The cut comes before the shuffle, so the key is made of the leading columns in mixed
      // order: with four columns and a draw of 2 it is c0 and c1, either way round. At least one
      // always stays, as an empty subset is refused.
      positions.resize(1 + rng() % positions.size());
      std::shuffle(positions.begin(), positions.end(), rng);
      subset.emplace();
      for (int p : positions) subset->push_back("c" + std::to_string(p));
    }
    auto got = unique_batches({batch}, subset);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const auto expected = kept_by_key_objects(batch, positions);
    EXPECT_TRUE(same_values(*got->front(), *expected)) << got->front()->ToString() << expected->ToString();
  }
}

// Enough rows, and enough keys among the first of them, for the rows to
// be partitioned by their hashes: Int64 and Utf8 keys of many values, a
// Float64 column of few (NaN, signed zeros), nulls in each.
TEST(DataFrameUniqueTest, PartitionedRowsKeepWhatKeyObjectsKeep) {
  std::mt19937_64 rng(7);
  constexpr std::int64_t kRows = 200'000;
  const auto batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("k", arrow::int64()), arrow::field("s", arrow::utf8()),
                     arrow::field("x", arrow::float64())}),
      kRows,
      {generated_column(arrow::int64(), kRows, rng, 60'000), generated_column(arrow::utf8(), kRows, rng, 30'000),
       generated_column(arrow::float64(), kRows, rng)});
  // The same data is keyed four ways: integers alone, text alone, text with floats, and all three,
  // so single and combined keys are both covered.
  for (const std::vector<int>& positions : {std::vector<int>{0}, std::vector<int>{1}, std::vector<int>{1, 2},
                                            std::vector<int>{0, 1, 2}}) {
    // The subset starts as an empty list and not as nullopt, because the loop appends through the
    // optional, which must hold a vector.
    Subset subset{std::vector<std::string>{}};
    for (int p : positions) subset->push_back(batch->schema()->field(p)->name());
    SCOPED_TRACE(subset->size());
    auto got = unique_batches({batch}, subset);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    const auto expected = kept_by_key_objects(batch, positions);
    // Each kept row stands for one distinct key, so this confirms that the generated data really
    // has many keys; otherwise the comparison would pass without testing much.
    EXPECT_GT(expected->num_rows(), 4'096);
    EXPECT_TRUE(same_values(*got->front(), *expected));
  }
}

TEST(DataFrameUniqueTest, TheFirstRefusedRowNamesItsColumn) {
  // Two columns no key takes: the row met first decides, then the column
  // first in the key at that row.
  const auto timestamps = [] {
    // The column reads null, 3, 4, so its first value that is set is in row 1, one row before the
    // first set date in d.
    arrow::TimestampBuilder b(arrow::timestamp(arrow::TimeUnit::SECOND), arrow::default_memory_pool());
    EXPECT_TRUE(b.AppendNull().ok());
    EXPECT_TRUE(b.Append(3).ok());
    EXPECT_TRUE(b.Append(4).ok());
    std::shared_ptr<arrow::Array> out;
    EXPECT_TRUE(b.Finish(&out).ok());
    return out;
  };
  const auto batch = [&] {
    return Batches{batch_of({{"a", int64s({1, 1, 1})}, {"d", date32s({std::nullopt, std::nullopt, 5})},
                             {"t", timestamps()}})};
  };
  // Reduces a result to its error text, with a fixed word for success so that the outcomes can be
  // compared as strings.
  const auto error = [](Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> out) {
    return out ? std::string("no error") : out.error().message();
  };
  const std::string t = error(unique_batches(batch(), Subset{{"t"}}));
  // Without this check the comparisons below would also hold if every call succeeded, since all
  // would give the same word.
  EXPECT_NE(t, "no error");
  EXPECT_EQ(error(unique_batches(batch(), std::nullopt)), t);
  // Although d comes first in the key, it is null in row 1, where t already holds 3. The error
  // therefore names t; d would be refused only at row 2.
  EXPECT_EQ(error(unique_batches(batch(), Subset{{"d", "t"}})), t);
  EXPECT_EQ(error(unique_batches(batch(), Subset{{"d"}})), "invalid operation: unsupported unique key type Date32");
}

}  // namespace
}  // namespace quivel_dataframe
