/*
 * Plans aggregate calls from SQL text and checks what the factory makes of them: the accumulator
 * class, the types of its partial state, whether the call can be split and what it returns before
 * any row. The later tests call the shared helpers directly: numeric conversion, the DISTINCT set,
 * the state readers, sort-key comparison and byte counting. Values and failures are compared as
 * text, so a changed debug form or error message shows up here as a failed test. Rows go in
 * through feed, which picks the plain or the ordered update from the call's ORDER BY. Tests share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "accumulator_fixture.h"
#include "sql/executor/aggregate/collect_accumulators.h"
#include "sql/executor/aggregate/fold_accumulators.h"
#include "sql/executor/aggregate/order_accumulators.h"
#include "sql/executor/aggregate/statistics_accumulator.h"

namespace quivel_sql::aggregate {
namespace {

using namespace testing;

// Names the concrete class behind the interface by trying casts in turn. The first match wins, so
// a class derived from another one in the chain would have to be tried before its base. A class
// that is not in the chain yields "?", which equals no expected kind and so fails the comparison
// instead of slipping through.
std::string kind_name(const Accumulator& a) {
  if (dynamic_cast<const CountAccumulator*>(&a)) return "Count";
  if (dynamic_cast<const SumAccumulator*>(&a)) return "Sum";
  if (dynamic_cast<const TotalAccumulator*>(&a)) return "Total";
  if (dynamic_cast<const AvgAccumulator*>(&a)) return "Avg";
  if (dynamic_cast<const MinMaxAccumulator*>(&a)) return "MinMax";
  if (dynamic_cast<const BitAccumulator*>(&a)) return "Bit";
  if (dynamic_cast<const BoolAccumulator*>(&a)) return "Bool";
  if (dynamic_cast<const StatisticsAccumulator*>(&a)) return "Statistics";
  if (dynamic_cast<const ConcatAccumulator*>(&a)) return "Concat";
  if (dynamic_cast<const ArrayAccumulator*>(&a)) return "Array";
  if (dynamic_cast<const JsonArrayAccumulator*>(&a)) return "JsonArray";
  if (dynamic_cast<const JsonObjectAccumulator*>(&a)) return "JsonObject";
  if (dynamic_cast<const PercentileDiscAccumulator*>(&a)) return "PercentileDisc";
  if (dynamic_cast<const PercentileContAccumulator*>(&a)) return "PercentileCont";
  if (dynamic_cast<const ModeAccumulator*>(&a)) return "Mode";
  if (dynamic_cast<const ValueAccumulator*>(&a)) return "Value";
  return "?";
}

// The separator is chosen by whether anything was written yet, so DOUBLE and BIGINT give "DOUBLE,
// BIGINT" and an empty list gives an empty text. The comma inside DECIMAL(38,6) has no space after
// it, which keeps it apart from the separator.
std::string types_text(const std::vector<ResolvedType>& types) {
  std::string out;
  for (const auto& t : types) out += (out.empty() ? "" : ", ") + t.to_string();
  return out;
}

// Every function, as SQL: the kind made, the state's types, the result of
// an accumulator that saw nothing, and whether the call can be split.
TEST(AccumulatorFactoryTest, EveryFunction) {
  // The function and kind fields differ on purpose: many planned functions share one accumulator
  // class. Median and quantile_cont both end in PercentileCont, and var_samp through regr_r2 end
  // in Statistics.
  struct Case {
    std::string call;
    std::string function;  // the planned kind, to show the table covers all 41
    std::string kind;
    std::string state_types;
    std::string empty_result;
    bool splittable;
  };
  // Most calls return NULL when they saw no row. The exceptions are the counts with 0, total with
  // 0.0 and the array and object builders with an empty container. The Statistics rows all carry
  // the same six state columns, whichever of them the final formula needs. The second TEXT of the
  // two concatenations is the separator, which travels with the state so that a merge can compare
  // it.
  const std::vector<Case> cases = {
      {"count(a)", "Count", "Count", "BIGINT", "BigInt(0)", true},
      {"sum(a)", "Sum", "Sum", "BIGINT", "Null", true},
      {"total(a)", "Total", "Total", "DOUBLE", "Double(0.0)", true},
      {"avg(a)", "Avg", "Avg", "DOUBLE, BIGINT", "Null", true},
      {"min(a)", "Min", "MinMax", "INTEGER", "Null", true},
      {"max(s)", "Max", "MinMax", "TEXT", "Null", true},
      {"group_concat(s)", "GroupConcat", "Concat", "TEXT, TEXT", "Null", true},
      {"string_agg(s, ';')", "StringAgg", "Concat", "TEXT, TEXT", "Null", true},
      {"array_agg(a)", "ArrayAgg", "Array", "ARRAY<INTEGER>", "Array([])", true},
      {"json_group_array(a)", "JsonGroupArray", "JsonArray", "TEXT", "Text(\"[]\")", false},
      {"json_group_object(s, a)", "JsonGroupObject", "JsonObject", "TEXT", "Text(\"{}\")", true},
      {"jsonb_agg(a)", "JsonbAgg", "JsonArray", "TEXT", "Json([])", false},
      {"jsonb_object_agg(s, a)", "JsonbObjectAgg", "JsonObject", "TEXT", "Json({})", true},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY a)", "PercentileDisc", "PercentileDisc", "INTEGER", "Null",
       false},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY x)", "PercentileCont", "PercentileCont", "DOUBLE", "Null",
       false},
      {"quantile_cont(x, 0.9)", "QuantileCont", "PercentileCont", "DOUBLE", "Null", false},
      {"var_samp(x)", "Variance", "Statistics", "BIGINT, DOUBLE, DOUBLE, DOUBLE, DOUBLE, DOUBLE", "Null", true},
      {"stddev_pop(x)", "Stddev", "Statistics", "BIGINT, DOUBLE, DOUBLE, DOUBLE, DOUBLE, DOUBLE", "Null", true},
      {"covar_samp(y, x)", "Covariance", "Statistics", "BIGINT, DOUBLE, DOUBLE, DOUBLE, DOUBLE, DOUBLE", "Null",
       true},
      {"corr(y, x)", "Corr", "Statistics", "BIGINT, DOUBLE, DOUBLE, DOUBLE, DOUBLE, DOUBLE", "Null", true},
      {"median(x)", "Median", "PercentileCont", "DOUBLE", "Null", false},
      {"mode() WITHIN GROUP (ORDER BY a)", "Mode", "Mode", "INTEGER", "Null", false},
      {"regr_count(y, x)", "RegrCount", "Statistics", "BIGINT, DOUBLE, DOUBLE, DOUBLE, DOUBLE, DOUBLE",
       "BigInt(0)", true},
      {"regr_avgx(y, x)", "RegrAvgX", "Statistics", "BIGINT, DOUBLE, DOUBLE, DOUBLE, DOUBLE, DOUBLE", "Null", true},
      {"regr_avgy(y, x)", "RegrAvgY", "Statistics", "BIGINT, DOUBLE, DOUBLE, DOUBLE, DOUBLE, DOUBLE", "Null", true},
      {"regr_sxx(y, x)", "RegrSxx", "Statistics", "BIGINT, DOUBLE, DOUBLE, DOUBLE, DOUBLE, DOUBLE", "Null", true},
      {"regr_syy(y, x)", "RegrSyy", "Statistics", "BIGINT, DOUBLE, DOUBLE, DOUBLE, DOUBLE, DOUBLE", "Null", true},
      {"regr_sxy(y, x)", "RegrSxy", "Statistics", "BIGINT, DOUBLE, DOUBLE, DOUBLE, DOUBLE, DOUBLE", "Null", true},
      {"regr_slope(y, x)", "RegrSlope", "Statistics", "BIGINT, DOUBLE, DOUBLE, DOUBLE, DOUBLE, DOUBLE", "Null",
       true},
      {"regr_intercept(y, x)", "RegrIntercept", "Statistics", "BIGINT, DOUBLE, DOUBLE, DOUBLE, DOUBLE, DOUBLE",
       "Null", true},
      {"regr_r2(y, x)", "RegrR2", "Statistics", "BIGINT, DOUBLE, DOUBLE, DOUBLE, DOUBLE, DOUBLE", "Null", true},
      {"any_value(a)", "AnyValue", "Value", "INTEGER", "Null", false},
      {"first(a)", "First", "Value", "INTEGER", "Null", false},
      {"last(s)", "Last", "Value", "TEXT", "Null", false},
      {"arg_min(s, a)", "ArgMin", "Value", "TEXT", "Null", false},
      {"arg_max(s, a)", "ArgMax", "Value", "TEXT", "Null", false},
      {"bit_and(a)", "BitAnd", "Bit", "INTEGER", "Null", true},
      {"bit_or(big)", "BitOr", "Bit", "BIGINT", "Null", true},
      {"bit_xor(a)", "BitXor", "Bit", "INTEGER", "Null", true},
      {"bool_and(bo)", "BoolAnd", "Bool", "BOOLEAN", "Null", true},
      {"bool_or(bo)", "BoolOr", "Bool", "BOOLEAN", "Null", true},
  };
  Calls calls;
  // One flag per alternative of the function variant. A new alternative makes this vector longer
  // by itself, and its flag stays false until the table gains a call for it.
  std::vector<bool> covered(std::variant_size_v<AggregateFunction>, false);
  for (const auto& c : cases) {
    const AggregateExpr call = calls.call(c.call);
    const std::string function = ast::debug_string(call.function);
    // The debug string of a function with parameters goes on after a space, so just the leading
    // word is compared. Without a space, find returns npos and substr keeps the whole string.
    EXPECT_EQ(function.substr(0, function.find(' ')), c.function) << c.call;
    covered[call.function.index()] = true;
    // A new accumulator for each row of the table, never fed, so that finalize below gives the
    // result of an empty group.
    const auto acc = create_accumulator_for_aggregate(call);
    EXPECT_EQ(kind_name(*acc), c.kind) << c.call;
    // The state types are computed from the planned call, not read from the accumulator, so this
    // test does not show that state() produces values of these types.
    EXPECT_EQ(types_text(aggregate_state_types(call)), c.state_types) << c.call;
    const auto result = acc->finalize();
    // This has to be an ASSERT because the result is dereferenced next. It leaves the whole test
    // at the first failure, so the remaining cases and the coverage check at the end are then not
    // reached.
    ASSERT_TRUE(result.has_value()) << c.call << ": " << result.error().message();
    EXPECT_EQ(show(*result), c.empty_result) << c.call;
    EXPECT_EQ(is_splittable(call), c.splittable) << c.call;
    // A fresh accumulator holds nothing beyond its fixed part.
    EXPECT_EQ(acc->retained_bytes(), 0u) << c.call;
  }
  // The number in the message is the position of the alternative in the variant, which leads
  // straight to the function that lacks a row.
  for (std::size_t k = 0; k < covered.size(); ++k) EXPECT_TRUE(covered[k]) << "kind " << k << " not in the table";
}

// DISTINCT and ORDER BY make any call unsplittable; the planned DISTINCT
// of a percentile or value call is moot, they are never split anyway.
TEST(AccumulatorFactoryTest, DistinctAndOrderByAreNeverSplit) {
  Calls calls;
  // Apart from first, these functions are splittable in their plain form, as the table of the
  // first test shows, so it is the DISTINCT or the ORDER BY that turns the answer to false.
  for (const char* sql : {"count(DISTINCT a)", "sum(DISTINCT a)", "string_agg(s, ',' ORDER BY a)",
                          "array_agg(a ORDER BY b)", "json_group_object(DISTINCT s, a)", "first(a ORDER BY b)"}) {
    EXPECT_FALSE(is_splittable(calls.call(sql))) << sql;
  }
  // Neither a missing argument, a decimal input, an explicit separator nor a JSON value stands in
  // the way of splitting.
  for (const char* sql : {"count(*)", "sum(d)", "stddev(x)", "group_concat(s, '-')", "json_group_object(s, j)"}) {
    EXPECT_TRUE(is_splittable(calls.call(sql))) << sql;
  }
}

// The state follows the types of the arguments. An average keeps a running sum and a row count,
// and the sum is DOUBLE for x but DECIMAL(38,6) for the DECIMAL(10,2) column d. The sum of d keeps
// its scale of 2 and widens the precision to 20. For arg_max(ts, a) the state type is that of the
// returned value ts, not of the compared column a.
TEST(AccumulatorFactoryTest, StateTypesFollowTheResultType) {
  Calls calls;
  EXPECT_EQ(types_text(aggregate_state_types(calls.call("avg(x)"))), "DOUBLE, BIGINT");
  EXPECT_EQ(types_text(aggregate_state_types(calls.call("avg(d)"))), "DECIMAL(38,6), BIGINT");
  EXPECT_EQ(types_text(aggregate_state_types(calls.call("sum(d)"))), "DECIMAL(20,2)");
  EXPECT_EQ(types_text(aggregate_state_types(calls.call("arg_max(ts, a)"))), "TIMESTAMP");
}

// A Partial or Merge group folds each row it is given: DISTINCT was
// applied, if at all, where the rows were split.
TEST(AccumulatorFactoryTest, GroupAccumulatorsKeepDistinctOnlyInCompleteMode) {
  Calls calls;
  const auto node = calls.node("count(DISTINCT a), sum(DISTINCT a), avg(DISTINCT a), count(a)");
  // The results are looked up by position below, so the node must hold exactly the four calls, in
  // the order of the select list.
  ASSERT_EQ(node.aggregates.size(), 4u);
  // The repeated 1 is what tells the modes apart.
  const std::vector<Row> rows = rows_of({i32(1), i32(1), i32(2)});
  struct Case {
    AggregateMode mode;
    std::vector<std::string> results;
  };
  // Complete mode drops the second 1, which gives a count of 2, a sum of 1 + 2 = 3 and an average
  // of 3 / 2 = 1.5. The other two modes fold it in again: count 3, sum 4 and average 4 / 3. The
  // last call has no DISTINCT and stays at 3 throughout, as a control.
  const std::vector<Case> cases = {
      {AggregateMode::Complete, {"BigInt(2)", "BigInt(3)", "Double(1.5)", "BigInt(3)"}},
      {AggregateMode::Partial, {"BigInt(3)", "BigInt(4)", "Double(1.3333333333333333)", "BigInt(3)"}},
      {AggregateMode::Merge, {"BigInt(3)", "BigInt(4)", "Double(1.3333333333333333)", "BigInt(3)"}},
  };
  for (const auto& c : cases) {
    // New accumulators for each mode, in the order of the aggregates, so index i selects a call,
    // its accumulator and its expected result alike.
    auto accs = create_group_accumulators(node.aggregates, c.mode);
    ASSERT_EQ(accs.size(), 4u);
    for (std::size_t i = 0; i < accs.size(); ++i) {
      ASSERT_TRUE(feed(*accs[i], node.aggregates[i], rows).has_value());
      EXPECT_EQ(show(*accs[i]->finalize()), c.results[i]) << i;
    }
  }
}

// clone_box copies everything: the copy goes on on its own, with the
// DISTINCT set and the buffered inputs it was given.
TEST(AccumulatorFactoryTest, CloneIsDeep) {
  Calls calls;
  // The rows in before reach the original ahead of the cloning, those in after reach the copy
  // alone.
  struct Case {
    std::string call;
    std::vector<Row> before;
    std::vector<Row> after;
    std::string original;
    std::string copy;
  };
  // In the first case the copy inherits the set {1, 2}, refuses the 1 and admits the 3, which
  // makes 3 values, while the original stays at 2. In the second, y arrives later but has the
  // lower sort key, so the copy must sort the inherited x behind it. In the third, the copy
  // interpolates halfway between 1 and 3.
  const std::vector<Case> cases = {
      {"count(DISTINCT a)", rows_of({i32(1), i32(2)}), rows_of({i32(1), i32(3)}), "BigInt(2)", "BigInt(3)"},
      {"string_agg(s, ',' ORDER BY a)", {{{txt("x")}, {i32(2)}}}, {{{txt("y")}, {i32(1)}}}, "Text(\"x\")",
       "Text(\"y,x\")"},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY x)", rows_of({f64(1)}), rows_of({f64(3)}), "Double(1.0)",
       "Double(2.0)"},
      {"json_group_object(s, a)", {{{txt("k"), i32(1)}}}, {{{txt("l"), i32(2)}}}, "Text(\"{\\\"k\\\":1}\")",
       "Text(\"{\\\"k\\\":1,\\\"l\\\":2}\")"},
  };
  for (const auto& c : cases) {
    const AggregateExpr call = calls.call(c.call);
    auto acc = create_accumulator_for_aggregate(call);
    ASSERT_TRUE(feed(*acc, call, c.before).has_value()) << c.call;
    auto copy = acc->clone_box();
    ASSERT_TRUE(feed(*copy, call, c.after).has_value()) << c.call;
    // The original is finalized after the copy took its rows. If the two shared a set or a buffer,
    // the rows meant for the copy would appear in this result.
    EXPECT_EQ(show(*acc->finalize()), c.original) << c.call;
    EXPECT_EQ(show(*copy->finalize()), c.copy) << c.call;
  }
}

// Integers and floats convert, rounding where a double cannot hold the value. Decimals are refused
// although they are numbers, text is not parsed, and NULL is an error rather than an empty result,
// so a caller has to deal with NULL before it converts.
TEST(AccumulatorHelpersTest, NumericToDouble) {
  EXPECT_EQ(*numeric_to_f64(i32(-7)), -7.0);
  EXPECT_EQ(*numeric_to_f64(i64(9007199254740993)), 9007199254740992.0);  // nearest double
  // Widening keeps the float's own value, about 0.10000000149, so the expected side is the widened
  // float and not the literal 0.1.
  EXPECT_EQ(*numeric_to_f64(V::float32(0.1f)), static_cast<double>(0.1f));
  // NaN is unequal to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(*numeric_to_f64(f64(std::nan("")))));
  EXPECT_EQ(error_text(numeric_to_f64(dec("1.5"))), "evaluation error: type mismatch: expected numeric, got Decimal");
  EXPECT_EQ(error_text(numeric_to_f64(txt("1"))), "evaluation error: type mismatch: expected numeric, got Text");
  EXPECT_EQ(error_text(numeric_to_f64(null())), "evaluation error: type mismatch: expected numeric, got Null");
}

// Identity is the group-key bytes: kinds and decimal scales are never
// merged, NULL is never admitted.
TEST(AccumulatorHelpersTest, DistinctAllows) {
  // An empty optional means that the call has no DISTINCT: repeats pass, but NULL is still turned
  // away.
  std::optional<DistinctSet> none;
  EXPECT_TRUE(*distinct_allows(none, i32(1)));
  EXPECT_TRUE(*distinct_allows(none, i32(1)));
  EXPECT_FALSE(*distinct_allows(none, null()));

  // The in_place tag builds an empty set inside the optional. Default construction would give the
  // case without DISTINCT again.
  std::optional<DistinctSet> set(std::in_place);
  // The order matters, since each admitted value stays in the set for the cases after it. The
  // number one gets in five times, as Integer, BigInt, Double and two decimal scales, and the
  // second 1.0 is then refused. Empty text and empty blob are separate values, and so are 0.0 and
  // -0.0, although the last two compare equal as doubles.
  const std::vector<std::pair<SqlValue, bool>> cases = {
      {i32(1), true},  {i32(1), false},    {i64(1), true},       {f64(1.0), true},   {dec("1.0"), true},
      {dec("1.00"), true}, {dec("1.0"), false}, {null(), false},  {null(), false},    {txt(""), true},
      {V::blob(""), true}, {f64(0.0), true},   {f64(-0.0), true}, {txt(""), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(*distinct_allows(set, cases[i].first), cases[i].second) << i << ": " << show(cases[i].first);
  }
}

// The readers demand the exact kind: an Integer is not widened to BigInt, and NULL is refused. The
// name and the position passed in serve the error message. The text reader takes no position and
// reports value 1, which is where a concatenation state holds its separator.
TEST(AccumulatorHelpersTest, StateReaders) {
  EXPECT_EQ(*state_bigint("sum", i64(-3), 0), -3);
  EXPECT_EQ(error_text(state_bigint("avg", i32(3), 1)),
            "invalid operation: avg - state value 1 expected BigInt, got Integer");
  EXPECT_EQ(*state_double("total", f64(2.5), 0), 2.5);
  EXPECT_EQ(error_text(state_double("statistics", null(), 4)),
            "invalid operation: statistics - state value 4 expected Double, got Null");
  EXPECT_EQ(*state_text("string_agg", txt(";")), ";");
  EXPECT_EQ(error_text(state_text("group_concat", i32(1))),
            "invalid operation: group_concat - state value 1 expected Text, got Integer");
  EXPECT_EQ(sum_type_mismatch("Decimal", SqlValue::Kind::Double).message(),
            "evaluation error: type mismatch: expected Decimal, got Double");
  const std::vector<SqlValue> two{i32(1), i32(2)};
  EXPECT_TRUE(check_state_length("avg", two, 2).has_value());
  EXPECT_EQ(error_text(check_state_length("count", two, 1)),
            "invalid operation: count - expected 1 state value(s), got 2");
}

TEST(AccumulatorHelpersTest, SortKeysCompareOverTheDirections) {
  // The first flag of a pair means ascending, the second NULLS FIRST.
  const SortDirections asc_desc{{true, false}, {false, false}};
  const std::vector<SqlValue> a{i32(1), i32(5)};
  const std::vector<SqlValue> b{i32(1), i32(7)};
  const std::vector<SqlValue> shorter{i32(1)};
  // The first keys tie at 1, so the second pair decides: 5 is less than 7, and the descending
  // direction turns that into a positive result.
  EXPECT_TRUE(compare_sort_keys(a, b, asc_desc) > 0);  // the second key descends
  EXPECT_TRUE(compare_sort_keys(b, a, asc_desc) < 0);
  // A missing key is NULL, which goes last unless NULLS FIRST.
  EXPECT_TRUE(compare_sort_keys(shorter, a, asc_desc) > 0);
  // The second key descends in this call and in the one before it. Only the NULLS FIRST flag
  // differs, so it alone places the NULL, whatever the sort direction.
  EXPECT_TRUE(compare_sort_keys(shorter, a, {{true, false}, {false, true}}) < 0);
  // Positions beyond the directions are not read.
  EXPECT_TRUE(compare_sort_keys(a, b, {{true, false}}) == 0);
}

// Totals stick at the largest 64-bit value. With wrapping arithmetic the first sum would come out
// as 3, and a huge accumulator would look almost empty.
TEST(AccumulatorHelpersTest, RetainedBytesSaturate) {
  RetainedBytes bytes;
  bytes.add(std::numeric_limits<std::uint64_t>::max() - 1).add(5);
  EXPECT_EQ(bytes.total(), std::numeric_limits<std::uint64_t>::max());
  // Here the product of slot count and slot size overflows by itself, before anything is added to
  // a total.
  EXPECT_EQ(RetainedBytes().slots(std::numeric_limits<std::size_t>::max(), 24).total(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(RetainedBytes().text("short").total(), 0u);  // inside the string's own buffer
  const std::string long_text(100, 'x');
  // A text too long for the string's own buffer is charged for its allocation: the capacity, which
  // may exceed 100, plus the terminator.
  EXPECT_EQ(RetainedBytes().text(long_text).total(), long_text.capacity() + 1);
  // Four bytes for the 32-bit integer and three for the characters of the text. This sum counts
  // text by its length, unlike the call for a single text above, which gave 0 for "short".
  EXPECT_EQ(RetainedBytes().values(std::vector<SqlValue>{i32(1), txt("abc")}).total(), 7u);
}

TEST(AccumulatorHelpersTest, DistinctSetBytesCountCapacityAndKeys) {
  DistinctSet set;
  EXPECT_EQ(set.retained_bytes(), 0u);
  ASSERT_TRUE(set.insert(i32(1)).has_value());
  // Kept so that the second insert can be measured as growth. A key for 64 characters does not fit
  // inside its string object, so the total has to rise by more than those 64 bytes.
  const std::uint64_t one = set.retained_bytes();
  EXPECT_GT(one, 0u);
  EXPECT_EQ(one % 33, 0u);  // five-byte keys live inside their strings
  ASSERT_TRUE(set.insert(txt(std::string(64, 'k'))).has_value());
  EXPECT_GT(set.retained_bytes(), one + 64);
}

}  // namespace
}  // namespace quivel_sql::aggregate
