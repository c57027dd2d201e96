/*
 * Feeds rows of one or two arguments into the variance, deviation, covariance, correlation and
 * regression aggregates and compares what they finalize to with values worked out by hand. A call
 * written as SQL text becomes an AggregateExpr, an accumulator is created from it, the rows are
 * fed, and the result must be NULL, a Double or a BigInt. The later tests drive an accumulator
 * directly to pin the exact refusal texts of its inputs and merged states. They also show that a
 * state of six values, count first, can be carried from one accumulator into another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "accumulator_fixture.h"

namespace quivel_sql::aggregate {
namespace {

using namespace testing;

// (y, x) rows of a two-argument call.
std::vector<Row> pairs(std::vector<std::pair<SqlValue, SqlValue>> ps) {
  std::vector<Row> rows;
  // The vector is taken by value, so its elements can be moved out. The order in the row is y then
  // x, the order in which the SQL calls name them.
  for (auto& [y, x] : ps) rows.push_back(Row{{std::move(y), std::move(x)}});
  return rows;
}

std::vector<Row> doubles(std::vector<double> xs) {
  std::vector<Row> rows;
  for (double x : xs) rows.push_back(Row{{f64(x)}});
  return rows;
}

// A result: NULL, or a double within 1e-12 of the expected value
// (relative), or the BigInt of REGR_COUNT.
struct Expected {
  // No value means NULL is expected, which is why kNull is a default Expected and needs no flag.
  std::optional<double> value;
  bool bigint = false;
};
Expected is(double v) { return {v}; }
Expected count(double v) { return {v, true}; }
const Expected kNull{};

void expect_result(const AggregateExpr& call, const std::vector<Row>& rows, const Expected& want,
                   const std::string& label) {
  auto acc = create_accumulator_for_aggregate(call);
  // ASSERT leaves this helper and not the calling test, so the remaining cases in the table still
  // run after one fails.
  ASSERT_TRUE(feed(*acc, call, rows).has_value()) << label;
  auto got = acc->finalize();
  ASSERT_TRUE(got.has_value()) << label;
  if (!want.value) {
    EXPECT_TRUE(got->is_null()) << label << ": " << show(*got);
  } else if (want.bigint) {
    ASSERT_TRUE(got->is<V::BigInt>()) << label << ": " << show(*got);
    // The count is compared as a double so that one Expected type serves both kinds of result;
    // counts this small convert exactly.
    EXPECT_EQ(static_cast<double>(got->get_if<V::BigInt>()->value), *want.value) << label;
  } else {
    ASSERT_TRUE(got->is<V::Double>()) << label << ": " << show(*got);
    const double g = got->get_if<V::Double>()->value;
    // The bound is relative above 1 and absolute below it, so an expected 0.0 still has a
    // tolerance of 1e-12, while an expected 8.0 allows 8e-12.
    EXPECT_NEAR(g, *want.value, 1e-12 * std::max(1.0, std::fabs(*want.value))) << label;
  }
}

struct Case {
  std::string call;
  std::vector<Row> rows;
  Expected result;
};

TEST(AccumulatorStatisticsTest, Statistics) {
  // The points lie on y = 2x + 1. With means x = 2 and y = 5 the sums of squares are sxx = 2, syy
  // = 8 and sxy = 4, so the slope is 4 / 2 = 2, the intercept 5 - 2 * 2 = 1, and r2 is 16 / (2 *
  // 8) = 1.
  const auto line = pairs({{f64(3), f64(1)}, {f64(5), f64(2)}, {f64(7), f64(3)}});
  // The mean is 5 and the squared deviations add up to 32, so the population deviation is sqrt(32
  // / 8) = 2 and the sample one sqrt(32 / 7).
  const auto spread = doubles({2, 4, 4, 4, 5, 5, 7, 9});
  // The sample forms divide by n - 1 and so are NULL for a single row, where the population forms
  // give 0. For 1, 2, 3, 4 the squared deviations sum to 5, which gives 5 / 4 = 1.25 and 5 / 3.
  const std::vector<Case> cases = {
      {"var_samp(x)", doubles({3}), kNull},
      {"var_pop(x)", doubles({3}), is(0.0)},
      {"var_pop(x)", doubles({1, 2, 3, 4}), is(1.25)},
      {"variance(x)", doubles({1, 2, 3, 4}), is(5.0 / 3.0)},
      {"stddev(x)", spread, is(std::sqrt(32.0 / 7.0))},  // about 2.138
      {"stddev_samp(x)", spread, is(2.1380899352993950)},
      {"stddev_pop(x)", spread, is(2.0)},
      {"stddev_pop(x)", {}, kNull},
      {"regr_slope(y, x)", line, is(2.0)},
      {"regr_intercept(y, x)", line, is(1.0)},
      {"regr_count(y, x)", line, count(3)},
      {"regr_avgx(y, x)", line, is(2.0)},
      {"regr_avgy(y, x)", line, is(5.0)},
      {"regr_sxx(y, x)", line, is(2.0)},
      {"regr_syy(y, x)", line, is(8.0)},
      {"regr_sxy(y, x)", line, is(4.0)},
      {"regr_r2(y, x)", line, is(1.0)},
      {"corr(y, x)", line, is(1.0)},
      {"covar_pop(y, x)", line, is(4.0 / 3.0)},
      {"covar_samp(y, x)", line, is(2.0)},
      {"covar_samp(y, x)", pairs({{f64(1), f64(2)}}), kNull},
      {"covar_pop(y, x)", pairs({{f64(1), f64(2)}}), is(0.0)},
      // x constant: no slope, no correlation.
      {"corr(y, x)", pairs({{f64(1), f64(4)}, {f64(2), f64(4)}}), kNull},
      {"regr_slope(y, x)", pairs({{f64(1), f64(4)}, {f64(2), f64(4)}}), kNull},
      {"regr_r2(y, x)", pairs({{f64(1), f64(4)}, {f64(2), f64(4)}}), kNull},
      // y constant while x varies: a perfect (flat) fit.
      {"regr_r2(y, x)", pairs({{f64(5), f64(1)}, {f64(5), f64(2)}, {f64(5), f64(7)}}), is(1.0)},
      {"corr(y, x)", pairs({{f64(5), f64(1)}, {f64(5), f64(2)}}), kNull},
      // A NULL in either argument drops the row.
      {"regr_count(y, x)", pairs({{f64(1), f64(1)}, {null(), f64(2)}, {f64(3), null()}, {f64(4), f64(4)}}),
       count(2)},
      {"regr_count(y, x)", {}, count(0)},
      {"regr_avgx(y, x)", pairs({{null(), f64(2)}}), kNull},
      // Integers and floats are numbers like doubles.
      {"var_pop(x)", {Row{{i32(1)}}, Row{{i64(3)}}, Row{{V::float32(5.0f)}}}, is(8.0 / 3.0)},
      {"var_pop(x)", doubles({1, 3}), is(1.0)},
      // NaN passes through.
      {"var_pop(x)", doubles({1, std::nan("")}), Expected{std::nan("")}},
  };
  Calls calls;
  for (const auto& c : cases) {
    const AggregateExpr call = calls.call(c.call);
    // NaN lies within no distance of any number, itself included, so EXPECT_NEAR would fail; this
    // case asks isnan instead.
    if (c.result.value && std::isnan(*c.result.value)) {
      auto acc = create_accumulator_for_aggregate(call);
      ASSERT_TRUE(feed(*acc, call, c.rows).has_value());
      const auto got = acc->finalize();
      ASSERT_TRUE(got.has_value() && got->is<V::Double>()) << c.call;
      EXPECT_TRUE(std::isnan(got->get_if<V::Double>()->value)) << c.call;
      continue;
    }
    expect_result(call, c.rows, c.result, c.call);
  }
}

// The planner drops an ORDER BY of these calls; one handed in is ignored.
TEST(AccumulatorStatisticsTest, OrderByIsIgnored) {
  Calls calls;
  AggregateExpr ordered = calls.call("regr_slope(y, x)");
  ASSERT_TRUE(ordered.order_by.empty());
  ordered.order_by.push_back(SortExpr{*calls.call("max(a)").arg, false, false});
  std::vector<Row> rows = pairs({{f64(3), f64(1)}, {f64(5), f64(2)}, {f64(7), f64(3)}});
  // The keys run 3, 2, 1 against the row order. The index stays below 3, so the unsigned
  // subtraction does not wrap.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].keys = {i32(static_cast<std::int32_t>(3 - i))};
  expect_result(ordered, rows, is(2.0), "ordered regr_slope");

  auto acc = calls.make("stddev_pop(x)");
  const std::vector<SqlValue> keys{i32(1)};
  for (double v : {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}) {
    const SqlValue x = f64(v);
    // Every row carries the same key through the ordered entry point, and the result must still be
    // that of the plain one.
    ASSERT_TRUE(acc->update_ordered(&x, keys).has_value());
  }
  EXPECT_EQ(show(*acc->finalize()), "Double(2.0)");
}

TEST(AccumulatorStatisticsTest, InputRefusals) {
  Calls calls;
  auto acc = calls.make("corr(y, x)");
  const std::vector<SqlValue> three{f64(1), f64(2), f64(3)};
  EXPECT_EQ(error_text(acc->update_values(three)),
            "invalid operation: statistics - expected one or two inputs, got 3");
  EXPECT_EQ(error_text(acc->update_values({})), "invalid operation: statistics - expected one or two inputs, got 0");
  // y is read before x.
  const std::vector<SqlValue> both_text{txt("y"), V::blob("x")};
  EXPECT_EQ(error_text(acc->update_values(both_text)),
            "evaluation error: type mismatch: expected numeric, got Text");
  // y is a valid double here, so the error comes from x. Decimal is refused although Integer,
  // BigInt and Float inputs are accepted.
  const std::vector<SqlValue> bad_x{f64(1), dec("2")};
  EXPECT_EQ(error_text(acc->update_values(bad_x)),
            "evaluation error: type mismatch: expected numeric, got Decimal");
  const SqlValue text = txt("1");
  EXPECT_EQ(error_text(calls.make("var_pop(x)")->update(&text)),
            "evaluation error: type mismatch: expected numeric, got Text");
  // An absent or NULL single input is no row.
  auto var = calls.make("var_pop(x)");
  ASSERT_TRUE(var->update(nullptr).has_value());
  const SqlValue none;
  ASSERT_TRUE(var->update(&none).has_value());
  // Had either call counted as a row, one value would have given a variance of 0.0 instead of
  // Null.
  EXPECT_EQ(show(*var->finalize()), "Null");
}

TEST(AccumulatorStatisticsTest, MergeRefusals) {
  Calls calls;
  struct MergeCase {
    std::vector<SqlValue> state;
    std::string error;
  };
  // A state is a BigInt count followed by five Doubles. Each case breaks one rule: the length, the
  // sign of the count, the type of the count, or the type of a later value, which the error names
  // by its zero-based position.
  const std::vector<MergeCase> cases = {
      {{i64(1), f64(0), f64(0), f64(0), f64(0)}, "invalid operation: statistics - expected 6 state value(s), got 5"},
      {{i64(-1), f64(0), f64(0), f64(0), f64(0), f64(0)},
       "invalid operation: statistics - state count must be non-negative"},
      {{f64(1), f64(0), f64(0), f64(0), f64(0), f64(0)},
       "invalid operation: statistics - state value 0 expected BigInt, got Double"},
      {{i64(2), f64(0), f64(0), i32(0), f64(0), f64(0)},
       "invalid operation: statistics - state value 3 expected Double, got Integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(calls.make("corr(y, x)")->merge(c.state)), c.error);
}

// A summary of no rows carries nothing: its other values are not read.
TEST(AccumulatorStatisticsTest, EmptyStateMergesAsNothing) {
  Calls calls;
  const AggregateExpr call = calls.call("regr_slope(y, x)");
  auto acc = create_accumulator_for_aggregate(call);
  ASSERT_TRUE(feed(*acc, call, pairs({{f64(3), f64(1)}, {f64(5), f64(2)}, {f64(7), f64(3)}})).has_value());
  // The state has the right length and a count of 0, so the wrongly typed values behind the count
  // must not be refused.
  const std::vector<SqlValue> junk{i64(0), txt("a"), null(), i32(1), V::blob(""), boolean(true)};
  ASSERT_TRUE(acc->merge(junk).has_value());
  EXPECT_EQ(show(*acc->finalize()), "Double(2.0)");
  // An empty accumulator takes a state as it is.
  auto fresh = create_accumulator_for_aggregate(call);
  // The state is taken after finalize, so finalizing must leave the accumulator's sums intact.
  ASSERT_TRUE(fresh->merge(*acc->state()).has_value());
  EXPECT_EQ(show(*fresh->finalize()), "Double(2.0)");
  // Three rows were fed and the merged empty state added none, so the count carried over is 3.
  EXPECT_EQ(show(fresh->state()->front()), "BigInt(3)");
}

}  // namespace
}  // namespace quivel_sql::aggregate
