// Grouped aggregation over batch lists: group order, null and float keys,
// the aggregate functions and their output types, naming, and every
// refusal, as one table of inputs and expected batches or error texts.

#include "dataframe/physical/aggregate.h"

#include <arrow/api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "test_arrow.h"

namespace quivel_dataframe::operators {
namespace {

using Batches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

using testing::array_of;

using I64 = std::vector<std::optional<std::int64_t>>;
using I32 = std::vector<std::optional<std::int32_t>>;
using I8 = std::vector<std::optional<std::int8_t>>;
using U64 = std::vector<std::optional<std::uint64_t>>;
using F64 = std::vector<std::optional<double>>;
using F32 = std::vector<std::optional<float>>;
using Str = std::vector<std::optional<std::string>>;

std::shared_ptr<arrow::Array> i64(I64 v) { return array_of<arrow::Int64Builder>(v); }
std::shared_ptr<arrow::Array> i32(I32 v) { return array_of<arrow::Int32Builder>(v); }
std::shared_ptr<arrow::Array> i8(I8 v) { return array_of<arrow::Int8Builder>(v); }
std::shared_ptr<arrow::Array> u64(U64 v) { return array_of<arrow::UInt64Builder>(v); }
std::shared_ptr<arrow::Array> f64(F64 v) { return array_of<arrow::DoubleBuilder>(v); }
std::shared_ptr<arrow::Array> f32(F32 v) { return array_of<arrow::FloatBuilder>(v); }
std::shared_ptr<arrow::Array> str(Str v) { return array_of<arrow::StringBuilder>(v); }
std::shared_ptr<arrow::Array> date32(std::vector<std::optional<std::int32_t>> v) {
  return array_of<arrow::Date32Builder>(v);
}

std::shared_ptr<arrow::RecordBatch> batch(std::vector<testing::NamedColumn> columns) {
  return testing::batch_of(std::move(columns));
}

Expr col(std::string name) { return Expr::column(std::move(name)); }
Expr agg(AggFunc func, Expr input) { return Expr::Agg{func, Expr::Box(std::move(input))}; }
Expr lit_i64(std::int64_t v) { return Expr::literal(Scalar::Int64{v}); }

struct Case {
  std::string name;
  std::function<Batches()> input;
  std::vector<Expr> keys;
  std::vector<Expr> aggs;
  // The expected batch, or the expected error text.
  std::variant<std::function<std::shared_ptr<arrow::RecordBatch>()>, std::string> expected;
};

std::vector<Case> cases() {
  const auto kab = [] {
    return Batches{batch({{"k", str({"b", "a"})}, {"v", i64({1, 2})}}),
                   batch({{"k", str({"b", "c"})}, {"v", i64({3, std::nullopt})}})};
  };
  std::vector<Case> c;
  c.push_back({"groups in order of first appearance across batches", kab, {col("k")},
               {agg(AggFunc::Sum, col("v")), agg(AggFunc::Count, col("v")), agg(AggFunc::Mean, col("v"))},
               [] {
                 return batch({{"k", str({"b", "a", "c"})},
                               {"Sum(Column(\"v\"))", i64({4, 2, std::nullopt})},
                               {"Count(Column(\"v\"))", i64({2, 1, 0})},
                               {"Mean(Column(\"v\"))", f64({2.0, 2.0, std::nullopt})}});
               }});
  c.push_back({"null keys form one group; 0.0 and -0.0 two",
               [] { return Batches{batch({{"k", f64({std::nullopt, 0.0, -0.0, std::nullopt, 0.0})}})}; },
               {col("k")},
               {agg(AggFunc::Count, lit_i64(1)), agg(AggFunc::Sum, lit_i64(1))},
               [] {
                 return batch({{"k", f64({std::nullopt, 0.0, -0.0})},
                               {"Count(Literal(Int64(1)))", i64({2, 2, 1})},
                               {"Sum(Literal(Int64(1)))", i64({2, 2, 1})}});
               }});
  c.push_back({"Sum over Int32 stays Int32, Mean is Float64",
               [] { return Batches{batch({{"k", i64({1, 1})}, {"v", i32({2, 3})}})}; }, {col("k")},
               {agg(AggFunc::Sum, col("v")).alias("s"), agg(AggFunc::Mean, col("v")).alias("m")},
               [] { return batch({{"k", i64({1})}, {"s", i32({5})}, {"m", f64({2.5})}}); }});
  c.push_back({"an all-null group: Sum and Mean null, Count 0",
               [] { return Batches{batch({{"k", i64({1, 1})}, {"v", i64({std::nullopt, std::nullopt})}})}; },
               {col("k")},
               {agg(AggFunc::Sum, col("v")).alias("s"), agg(AggFunc::Count, col("v")).alias("c"),
                agg(AggFunc::Mean, col("v")).alias("m"), agg(AggFunc::Min, col("v")).alias("lo")},
               [] {
                 return batch({{"k", i64({1})}, {"s", i64({std::nullopt})}, {"c", i64({0})},
                               {"m", f64({std::nullopt})}, {"lo", i64({std::nullopt})}});
               }});
  c.push_back({"Int8 sum saturates", [] { return Batches{batch({{"k", i64({1, 1, 1})}, {"v", i8({100, 100, 100})}})}; },
               {col("k")}, {agg(AggFunc::Sum, col("v")).alias("s"), agg(AggFunc::Mean, col("v")).alias("m")},
               [] { return batch({{"k", i64({1})}, {"s", i8({127})}, {"m", f64({100.0})}}); }});
  c.push_back({"Min and Max keep a first NaN and pass over a later one",
               [] {
                 const double nan = std::nan("");
                 return Batches{batch({{"k", i64({1, 1, 1, 2, 2})}, {"v", f64({3.0, nan, 1.0, nan, 3.0})}})};
               },
               {col("k")}, {agg(AggFunc::Min, col("v")).alias("lo"), agg(AggFunc::Max, col("v")).alias("hi")},
               [] {
                 const double nan = std::nan("");
                 return batch({{"k", i64({1, 2})}, {"lo", f64({1.0, nan})}, {"hi", f64({3.0, nan})}});
               }});
  c.push_back({"integer Min, Max and Sum are exact beyond 2^53",
               [] {
                 return Batches{batch({{"k", i64({1, 1})}, {"v", i64({9007199254740993, 9007199254740995})}}),
                                batch({{"k", i64({2, 2})}, {"v", i64({9007199254740993, 2})}})};
               },
               {col("k")},
               {agg(AggFunc::Min, col("v")).alias("lo"), agg(AggFunc::Max, col("v")).alias("hi"),
                agg(AggFunc::Sum, col("v")).alias("s")},
               [] {
                 return batch({{"k", i64({1, 2})},
                               {"lo", i64({9007199254740993, 2})},
                               {"hi", i64({9007199254740995, 9007199254740993})},
                               {"s", i64({18014398509481988, 9007199254740995})}});
               }});
  c.push_back({"a Float32 key round-trips exactly",
               [] { return Batches{batch({{"k", f32({0.1f, 0.1f, 3.3f})}})}; }, {col("k")},
               {agg(AggFunc::Count, lit_i64(0)).alias("n")},
               [] { return batch({{"k", f32({0.1f, 3.3f})}, {"n", i64({2, 1})}}); }});
  c.push_back({"a key aliased twice takes the outer alias; an aliased input names the output after the column",
               [] { return Batches{batch({{"k", i64({7})}, {"price", i64({5})}})}; },
               {col("k").alias("inner").alias("outer")}, {agg(AggFunc::Sum, col("price").alias("p"))},
               [] { return batch({{"outer", i64({7})}, {"Sum(Column(\"price\"))", i64({5})}}); }});
  c.push_back({"all zero-row batches give one zero-row batch",
               [] { return Batches{batch({{"k", str({})}, {"v", str({})}})}; }, {col("k")},
               {agg(AggFunc::Mean, col("v")).alias("m"), agg(AggFunc::Count, col("v")).alias("c")},
               [] { return batch({{"k", str({})}, {"m", f64({})}, {"c", i64({})}}); }});
  // Refusals, in the order the operator meets them.
  c.push_back({"no key, even without input", [] { return Batches{}; }, {}, {},
               std::string("invalid operation: group_by expressions must be non-empty")});
  c.push_back({"a computed key", kab, {col("k").eq(col("k"))}, {},
               std::string("invalid operation: group_by only supports column expressions (with optional alias)")});
  c.push_back({"an aggregate that is no Agg", kab, {col("k")}, {col("v")},
               std::string("invalid operation: aggregation expression must be Agg or Alias(Agg)")});
  c.push_back({"an aggregate over an expression", kab, {col("k")}, {agg(AggFunc::Sum, col("v").eq(col("v")))},
               std::string("invalid operation: aggregation input must be a column or literal (optionally aliased)")});
  c.push_back({"a missing column", kab, {col("k")}, {agg(AggFunc::Sum, col("x"))},
               std::string("column not found: x")});
  c.push_back({"Sum over Utf8 at the first group", kab, {col("k")}, {agg(AggFunc::Sum, col("k"))},
               std::string("type mismatch: expected numeric type, got Utf8")});
  c.push_back({"Mean over Utf8 at the first value", kab, {col("k")}, {agg(AggFunc::Mean, col("k"))},
               std::string("type mismatch: expected numeric, got Utf8")});
  c.push_back({"Count over a non-null Date32",
               [] { return Batches{batch({{"k", i64({1})}, {"d", date32({5})}})}; }, {col("k")},
               {agg(AggFunc::Count, col("d"))},
               std::string("type mismatch: expected scalar extraction supported type, got Date32")});
  c.push_back({"a UInt64 input beyond Int64",
               [] { return Batches{batch({{"k", i64({1})}, {"u", u64({18446744073709551615ULL})}})}; }, {col("k")},
               {agg(AggFunc::Count, col("u"))},
               std::string("type mismatch: expected UInt64 within i64 range, got 18446744073709551615")});
  c.push_back({"a Date32 key value", [] { return Batches{batch({{"k", date32({1})}})}; }, {col("k")}, {},
               std::string("type mismatch: expected group-by key type supported, got Date32")});
  c.push_back({"zero rows: Sum over Utf8 has no output form",
               [] { return Batches{batch({{"k", i64({})}, {"s", str({})}})}; }, {col("k")},
               {agg(AggFunc::Sum, col("s"))},
               std::string("type mismatch: expected aggregation output supported type (input dtype Utf8), got Utf8")});
  c.push_back({"zero rows: a Date32 key has no output form", [] { return Batches{batch({{"k", date32({})}})}; },
               {col("k")}, {}, std::string("type mismatch: expected group-by key output supported type, got Date32")});
  return c;
}

TEST(DataFrameAggregateTest, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto out = aggregate_batches(c.input(), c.keys, c.aggs);
    if (const auto* message = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().message(), *message);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_EQ(out->size(), 1u);
    const auto expected = std::get<0>(c.expected)();
    const auto& got = out->front();
    EXPECT_TRUE(got->schema()->Equals(*expected->schema())) << got->schema()->ToString();
    EXPECT_TRUE(got->Equals(*expected, /*check_metadata=*/false, arrow::EqualOptions().nans_equal(true)))
        << got->ToString();
  }
}

TEST(DataFrameAggregateTest, EmptyInputGivesAnEmptyList) {
  auto out = aggregate_batches({}, {col("k")}, {agg(AggFunc::Sum, col("v"))});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
}

TEST(DataFrameAggregateTest, ExactSumBeyondTwoToTheFiftyThree) {
  const std::int64_t big = (std::int64_t{1} << 53) + 1;
  auto out = aggregate_batches({batch({{"k", i64({1, 1})}, {"v", i64({big, 2})}})}, {col("k")},
                               {agg(AggFunc::Sum, col("v")).alias("s")});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const auto& sums = static_cast<const arrow::Int64Array&>(*out->front()->column(1));
  EXPECT_EQ(sums.Value(0), (std::int64_t{1} << 53) + 3);
}

// Every aggregation function over x (Float64) and n (Int64), as the
// differential tests below run them.
std::vector<Expr> every_aggregation_of_x_and_n() {
  std::vector<Expr> aggs;
  for (AggFunc func : {AggFunc::Sum, AggFunc::Mean, AggFunc::Count, AggFunc::Min, AggFunc::Max}) {
    aggs.push_back(agg(func, col("x")));
    aggs.push_back(agg(func, col("n")));
  }
  return aggs;
}

// The direct road's batch against the general road's: the same number of
// groups, and columns `from` on equal, floats to the sign of a zero; the
// general road's columns past the direct one's are left out. The two
// first batches, or none where neither made one.
std::optional<std::pair<std::shared_ptr<arrow::RecordBatch>, std::shared_ptr<arrow::RecordBatch>>> expect_same_groups(
    const Result<Batches>& direct, const Result<Batches>& general, int from) {
  EXPECT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_TRUE(general.has_value()) << general.error().message();
  if (!direct || !general) return std::nullopt;
  EXPECT_EQ(direct->size(), general->size());
  if (direct->empty() || general->empty()) return std::nullopt;
  const auto& a = direct->front();
  const auto& b = general->front();
  EXPECT_LE(a->num_columns(), b->num_columns());
  EXPECT_EQ(a->num_rows(), b->num_rows());
  if (a->num_columns() > b->num_columns() || a->num_rows() != b->num_rows()) return std::nullopt;
  const auto exact = arrow::EqualOptions().nans_equal(true).signed_zeros_equal(false);
  for (int j = from; j < a->num_columns(); ++j) {
    EXPECT_TRUE(a->column(j)->Equals(*b->column(j), exact)) << a->schema()->field(j)->name();
  }
  return std::pair{a, b};
}

// Inputs with nulls, NaN, signed zeros, infinities and integers whose
// sums pass 64 bits.
const double kValues[] = {0.0, -0.0, std::nan(""), 1.5, -2.25, std::numeric_limits<double>::infinity(), 1e308};
const std::int64_t kIntegers[] = {0, -1, 7, std::numeric_limits<std::int64_t>::max(),
                                  std::numeric_limits<std::int64_t>::min()};

// One batch of `rows` generated rows over `keys` keys (one in fifty null),
// twice: for the direct road with Int64 keys (or Utf8 texts made of them),
// for the general road with the same keys as Int32 (or the same texts).
std::pair<std::shared_ptr<arrow::RecordBatch>, std::shared_ptr<arrow::RecordBatch>> generated_rows(
    std::mt19937_64& rng, int keys, std::size_t rows, bool text) {
  I64 wide;
  I32 narrow;
  Str words;
  F64 x;
  I64 n;
  for (std::size_t r = 0; r < rows; ++r) {
    const bool null_key = rng() % 50 == 0;
    const auto k = static_cast<std::int32_t>(rng() % static_cast<std::uint64_t>(keys)) - keys / 2;
    wide.push_back(null_key ? std::nullopt : std::optional<std::int64_t>(k));
    narrow.push_back(null_key ? std::nullopt : std::optional<std::int32_t>(k));
    words.push_back(null_key ? std::nullopt
                             : std::optional<std::string>(std::string(static_cast<std::size_t>(k & 31), 'w') +
                                                          std::to_string(k)));
    x.push_back(rng() % 9 == 0 ? std::nullopt : std::optional<double>(kValues[rng() % 7]));
    n.push_back(rng() % 9 == 0 ? std::nullopt : std::optional<std::int64_t>(kIntegers[rng() % 5]));
  }
  return {batch({{"k", text ? str(words) : i64(wide)}, {"x", f64(x)}, {"n", i64(n)}}),
          batch({{"k", text ? str(words) : i32(narrow)}, {"x", f64(x)}, {"n", i64(n)}})};
}

// The Int64 keys of the direct road's groups against the Int32 ones of
// the general road's, group by group.
void expect_same_keys(const arrow::RecordBatch& direct, const arrow::RecordBatch& general) {
  const auto& keys_a = static_cast<const arrow::Int64Array&>(*direct.column(0));
  const auto& keys_b = static_cast<const arrow::Int32Array&>(*general.column(0));
  for (std::int64_t g = 0; g < direct.num_rows(); ++g) {
    ASSERT_EQ(keys_a.IsNull(g), keys_b.IsNull(g)) << g;
    if (!keys_a.IsNull(g)) {
      ASSERT_EQ(keys_a.Value(g), keys_b.Value(g)) << g;
    }
  }
}

TEST(DataFrameAggregateTest, TheDirectTextGroupingMatchesTheGeneralOneOnGeneratedBatches) {
  // A Utf8 key, texts empty, short and longer than a string keeps in
  // place; an aggregation of a literal sends the same rows down the
  // general road, and its column is left out of the comparison.
  std::mt19937_64 rng(2027);
  const std::vector<Expr> aggs = every_aggregation_of_x_and_n();
  std::vector<Expr> general_aggs = aggs;
  general_aggs.push_back(agg(AggFunc::Count, lit_i64(1)).alias("literal"));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int keys = 1 + static_cast<int>(rng() % 2000);
    Batches input;
    for (int b = static_cast<int>(rng() % 4); b >= 0; --b) {
      const auto rows = static_cast<std::size_t>(rng() % 3 == 0 ? 0 : rng() % 4000);
      Str k;
      F64 x;
      I64 n;
      for (std::size_t r = 0; r < rows; ++r) {
        const auto v = static_cast<int>(rng() % static_cast<std::uint64_t>(keys));
        if (rng() % 40 == 0) {
          k.push_back(std::nullopt);
        } else {
          k.push_back(v == 0 ? std::string() : std::string(static_cast<std::size_t>(v % 40), 'a') + std::to_string(v));
        }
        x.push_back(rng() % 9 == 0 ? std::nullopt : std::optional<double>(static_cast<double>(v % 7) - 2.5));
        n.push_back(rng() % 9 == 0 ? std::nullopt : std::optional<std::int64_t>(v));
      }
      input.push_back(batch({{"k", str(k)}, {"x", f64(x)}, {"n", i64(n)}}));
    }
    const auto compared = expect_same_groups(aggregate_batches(input, {col("k")}, aggs),
                                             aggregate_batches(input, {col("k")}, general_aggs), 0);
    if (compared) {
      EXPECT_EQ(compared->first->num_columns() + 1, compared->second->num_columns());
    }
  }
}

TEST(DataFrameAggregateTest, TheDirectGroupingMatchesTheGeneralOneOnGeneratedBatches) {
  // Many groups over batches of every size, empty ones among them; inputs
  // with nulls, NaN, signed zeros, infinities and integers whose sums pass
  // 64 bits. An Int32 key takes the general road, row by row.
  std::mt19937_64 rng(1127);
  const std::vector<Expr> aggs = every_aggregation_of_x_and_n();
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const int keys = 1 + static_cast<int>(rng() % 3000);
    Batches direct_input;
    Batches general_input;
    for (int b = static_cast<int>(rng() % 5); b >= 0; --b) {
      const auto rows = static_cast<std::size_t>(rng() % 3 == 0 ? 0 : rng() % 5000);
      auto [direct, general] = generated_rows(rng, keys, rows, false);
      direct_input.push_back(std::move(direct));
      general_input.push_back(std::move(general));
    }
    // The keys differ in type: compared value by value after the rest.
    const auto compared = expect_same_groups(aggregate_batches(direct_input, {col("k")}, aggs),
                                             aggregate_batches(general_input, {col("k")}, aggs), 1);
    if (!compared) continue;
    const auto& [a, b] = *compared;
    ASSERT_EQ(a->num_columns(), b->num_columns());
    expect_same_keys(*a, *b);
  }
}

// Enough rows, and enough keys among the first of them, for the direct
// grouping to cut its rows into partitions grouped side by side; the
// general road groups the same rows one by one. Int64 keys (against an
// Int32 copy) and Utf8 keys (beside an aggregation of a literal, which
// sends them down the general road), null keys, inputs with nulls, NaN,
// signed zeros, infinities and integers whose sums pass 64 bits, batches
// of every size and one without rows.
TEST(DataFrameAggregateTest, ThePartitionedGroupingMatchesTheGeneralOne) {
  std::mt19937_64 rng(4242);
  const std::vector<Expr> aggs = every_aggregation_of_x_and_n();
  std::vector<Expr> general_aggs = aggs;
  general_aggs.push_back(agg(AggFunc::Count, lit_i64(1)).alias("literal"));
  for (const int keys : {6'000, 150'000}) {
    for (const bool text : {false, true}) {
      SCOPED_TRACE(std::to_string(keys) + (text ? " text keys" : " Int64 keys"));
      Batches direct_input;
      Batches general_input;
      for (const std::size_t rows : {70'000, 0, 90'000, 1, 40'000}) {
        auto [direct, general] = generated_rows(rng, keys, rows, text);
        direct_input.push_back(std::move(direct));
        general_input.push_back(std::move(general));
      }
      const auto compared = expect_same_groups(aggregate_batches(direct_input, {col("k")}, aggs),
                                               aggregate_batches(general_input, {col("k")}, text ? general_aggs : aggs),
                                               text ? 0 : 1);
      ASSERT_TRUE(compared.has_value());
      const auto& [a, b] = *compared;
      EXPECT_GT(a->num_rows(), 4'096);
      if (!text) expect_same_keys(*a, *b);
    }
  }
}

}  // namespace
}  // namespace quivel_dataframe::operators

namespace quivel_dataframe::operators {
namespace {

// One Int64 key is grouped by reading its arrays directly; an Int32 key
// takes the general road. Both must give the same groups in the same
// order with the same values: null keys, nulls in the inputs, NaN, several
// batches and a batch without rows included.
TEST(DataFrameAggregateTest, TheDirectInt64GroupingMatchesTheGeneralOne) {
  const double nan = std::nan("");
  const auto input = [&](bool wide_key) {
    const auto key = [&](I32 values) {
      if (!wide_key) return i32(values);
      I64 wide;
      for (const auto& v : values) wide.push_back(v ? std::optional<std::int64_t>(*v) : std::nullopt);
      return i64(wide);
    };
    return Batches{batch({{"k", key({3, std::nullopt, 1, 3})}, {"x", f64({1.5, 2.0, nan, std::nullopt})},
                          {"n", i64({7, std::nullopt, -2, 9})}}),
                   batch({{"k", key({})}, {"x", f64({})}, {"n", i64({})}}),
                   batch({{"k", key({1, std::nullopt, 5})}, {"x", f64({0.5, std::nullopt, -1.0})},
                          {"n", i64({1, 4, std::nullopt})}})};
  };
  std::vector<Expr> aggs;
  for (AggFunc func : {AggFunc::Sum, AggFunc::Mean, AggFunc::Count, AggFunc::Min, AggFunc::Max}) {
    aggs.push_back(agg(func, col("x")));
    aggs.push_back(agg(func, col("n")));
  }
  auto direct = aggregate_batches(input(true), {col("k")}, aggs);
  auto general = aggregate_batches(input(false), {col("k")}, aggs);
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  ASSERT_TRUE(general.has_value()) << general.error().message();
  const auto& a = direct->front();
  const auto& b = general->front();
  ASSERT_EQ(a->num_columns(), b->num_columns());
  EXPECT_EQ(a->num_rows(), 4);
  for (int j = 1; j < a->num_columns(); ++j) {
    EXPECT_TRUE(a->column(j)->Equals(*b->column(j), arrow::EqualOptions().nans_equal(true)))
        << a->schema()->field(j)->name() << ": " << a->column(j)->ToString() << " vs " << b->column(j)->ToString();
  }
  EXPECT_EQ(a->column(0)->ToString(), b->column(0)->ToString());
}

}  // namespace
}  // namespace quivel_dataframe::operators
