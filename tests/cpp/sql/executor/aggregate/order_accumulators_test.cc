/*
 * Pins down aggregates whose answer depends on row order or on which row is picked: percentiles,
 * mode, first and last, any_value, and the arg_min and arg_max pair. In the table tests a call
 * written as SQL becomes an AggregateExpr, rows of arguments and sort keys are run through it, and
 * the rendered result is compared as text. The row builders decide what goes in as argument and
 * what as key. The later tests hold an accumulator themselves, to reach partial state, merging,
 * repeated finalize and the byte count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "accumulator_fixture.h"

namespace quivel_sql::aggregate {
namespace {

using namespace testing;

// Rows of WITHIN GROUP (ORDER BY v): the value is its own sort key.
std::vector<Row> sorted_by_self(std::vector<SqlValue> values) {
  // Despite the name, nothing is sorted here: rows keep the order given, so any ordering in a
  // result comes from the accumulator. A NULL value also becomes a NULL key.
  std::vector<Row> rows;
  for (auto& v : values) rows.push_back(Row{{v}, {v}});
  return rows;
}

std::vector<Row> ints(std::vector<std::int32_t> vs) {
  std::vector<SqlValue> values;
  for (auto v : vs) values.push_back(i32(v));
  return sorted_by_self(values);
}

std::vector<Row> reals(std::vector<double> vs) {
  std::vector<SqlValue> values;
  for (auto v : vs) values.push_back(f64(v));
  return sorted_by_self(values);
}

// (x, sort key) rows of an ordered one-argument call.
std::vector<Row> with_keys(std::vector<std::pair<SqlValue, SqlValue>> ps) {
  std::vector<Row> rows;
  for (auto& [v, k] : ps) rows.push_back(Row{{v}, {k}});
  return rows;
}

// Both values are arguments and the row gets no sort key, since for arg_min and arg_max the second
// argument does the comparing.
std::vector<Row> two_args(std::vector<std::pair<SqlValue, SqlValue>> ps) {
  std::vector<Row> rows;
  for (auto& [x, y] : ps) rows.push_back(Row{{x, y}});
  return rows;
}

// The expected result is rendered text that names the kind as well as the value, so Integer(2) and
// Double(2.0) do not match each other.
struct Case {
  std::string call;
  std::vector<Row> rows;
  std::string result;
};

void run(const std::vector<Case>& cases) {
  Calls calls;
  // An evaluation error is rendered as text too, so a failing call can sit in the same table as
  // the others. The SQL is appended to the message because the rows share one assertion.
  for (const auto& c : cases) EXPECT_EQ(result_text(calls.call(c.call), c.rows), c.result) << c.call;
}

TEST(AccumulatorOrderTest, DiscretePercentile) {
  // The pick is the value at rank ceil(p * n), counted from 1 in the requested order, with p = 0
  // giving the first. Over 4, 3, 2, 1 (DESC), 0.25 * 4 = 1 picks 4, while 0.26 * 4 = 1.04 rounds
  // up to rank 2 and picks 3. No interpolation takes place, so text and timestamps work, and empty
  // input gives Null.
  run({
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY a)", ints({4, 1, 3, 2}), "Integer(2)"},
      {"percentile_disc(0) WITHIN GROUP (ORDER BY a)", ints({4, 1, 3, 2}), "Integer(1)"},
      {"percentile_disc(1) WITHIN GROUP (ORDER BY a)", ints({4, 1, 3, 2}), "Integer(4)"},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY a)", ints({1, 2, 3}), "Integer(2)"},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY a)", {}, "Null"},
      {"percentile_disc(0.25) WITHIN GROUP (ORDER BY a DESC)", ints({1, 2, 3, 4}), "Integer(4)"},
      {"percentile_disc(0.26) WITHIN GROUP (ORDER BY a DESC)", ints({1, 2, 3, 4}), "Integer(3)"},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY s)", sorted_by_self({txt("b"), txt("c"), null(), txt("a")}),
       "Text(\"b\")"},
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY ts)", sorted_by_self({V::Timestamp{9}, V::Timestamp{-1}}),
       "Timestamp(-1)"},
  });
}

TEST(AccumulatorOrderTest, ContinuousPercentile) {
  // The position is p * (n - 1) from 0, interpolated between neighbours: for 1, 2, 3, 4 at 0.25 it
  // is 0.75, so 1 + 0.75 * (2 - 1) = 1.75. NULLs do not count towards n, and integer input still
  // yields a Double. With infinities on both sides, an exact position must return the value
  // itself, because 0 times an infinite gap is NaN.
  run({
      {"percentile_cont(0.25) WITHIN GROUP (ORDER BY x)", reals({4, 2, 1, 3}), "Double(1.75)"},
      {"percentile_cont(0.25) WITHIN GROUP (ORDER BY x DESC)", reals({1, 2, 3, 4}), "Double(3.25)"},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY a)", ints({1, 2, 3, 4}), "Double(2.5)"},
      {"percentile_cont(1) WITHIN GROUP (ORDER BY x)", reals({3, 1}), "Double(3.0)"},
      {"median(x)", rows_of({f64(5)}), "Double(5.0)"},
      {"median(x)", rows_of({f64(4), null(), f64(1), f64(3), f64(2)}), "Double(2.5)"},
      {"median(x)", rows_of({null()}), "Null"},
      {"median(a)", rows_of({i32(1), i64(2), V::float32(6.0f)}), "Double(2.0)"},
      {"quantile_cont(x, 0.9)", rows_of({f64(1), f64(2), f64(3), f64(4), f64(5), f64(6), f64(7), f64(8), f64(9),
                                         f64(10)}),
       "Double(9.1)"},
      // IEEE total order: −0.0 before +0.0, NaN after +∞.
      {"percentile_cont(0) WITHIN GROUP (ORDER BY x)", reals({0.0, -0.0}), "Double(-0.0)"},
      {"percentile_cont(1) WITHIN GROUP (ORDER BY x)", reals({INFINITY, std::nan(""), 1}), "Double(NaN)"},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY x)", reals({-INFINITY, 1, INFINITY}), "Double(1.0)"},
      {"median(x)", rows_of({txt("1")}), "evaluation error: type mismatch: expected numeric, got Text"},
  });
}

TEST(AccumulatorOrderTest, Mode) {
  // Equal counts go to the value that comes first in the requested order: 2 and 3 both occur
  // twice, so ascending gives 2 and DESC gives 3. A higher count wins regardless of order, as 5
  // does with three against two.
  run({
      {"mode() WITHIN GROUP (ORDER BY a)", ints({3, 1, 2, 3, 2}), "Integer(2)"},
      {"mode() WITHIN GROUP (ORDER BY a DESC)", ints({3, 1, 2, 3, 2}), "Integer(3)"},
      {"mode() WITHIN GROUP (ORDER BY a)", ints({5, 1, 1, 5, 5}), "Integer(5)"},
      {"mode(a)", rows_of({i32(7), null(), i32(8), i32(8)}), "Integer(8)"},
      {"mode() WITHIN GROUP (ORDER BY s)", sorted_by_self({txt("b"), null(), txt("a")}), "Text(\"a\")"},
      {"mode() WITHIN GROUP (ORDER BY a)", {}, "Null"},
  });
  // Frequency is counted on the keys: values under one key count as one.
  Calls calls;
  AggregateExpr call = calls.call("mode() WITHIN GROUP (ORDER BY a)");
  // Key 2 occurs twice and wins, and the value returned is the first one fed under it, "p" rather
  // than "r".
  EXPECT_EQ(result_text(call, with_keys({{txt("p"), i32(2)}, {txt("q"), i32(1)}, {txt("r"), i32(2)}})),
            "Text(\"p\")");
}

TEST(AccumulatorOrderTest, ValuePicks) {
  // NULL values are treated differently by kind: any_value skips them, first and last keep them as
  // real answers, and arg_min and arg_max pass over a row whose value or key is NULL. On equal
  // keys the earlier row wins, even for last, which is why keys 2 and 2 give "a".
  run({
      {"any_value(a)", rows_of({null(), i32(5), i32(6)}), "Integer(5)"},
      {"any_value(a)", rows_of({null()}), "Null"},
      {"first(a)", rows_of({null(), i32(5)}), "Null"},
      {"last(a)", rows_of({null(), i32(5)}), "Integer(5)"},
      {"last(a)", rows_of({i32(5), null()}), "Null"},
      {"first(s ORDER BY a)", with_keys({{txt("a"), i32(2)}, {txt("b"), i32(1)}, {txt("c"), i32(1)}}),
       "Text(\"b\")"},
      {"last(s ORDER BY a)", with_keys({{txt("a"), i32(2)}, {txt("b"), i32(1)}, {txt("c"), i32(1)}}),
       "Text(\"a\")"},
      {"last(s ORDER BY a)", with_keys({{txt("a"), i32(2)}, {txt("b"), i32(2)}}), "Text(\"a\")"},
      {"first(s ORDER BY a DESC)", with_keys({{txt("a"), i32(2)}, {txt("b"), i32(3)}}), "Text(\"b\")"},
      // NULL keys sort last.
      {"first(s ORDER BY a)", with_keys({{txt("n"), null()}, {txt("k"), i32(9)}}), "Text(\"k\")"},
      {"first(s ORDER BY a NULLS FIRST)", with_keys({{txt("k"), i32(9)}, {txt("n"), null()}}), "Text(\"n\")"},
      {"first(s ORDER BY a)", with_keys({{null(), i32(0)}, {txt("k"), i32(1)}}), "Null"},
      {"arg_min(s, a)", two_args({{txt("a"), i32(3)}, {txt("b"), i32(1)}, {txt("c"), i32(1)}}), "Text(\"b\")"},
      {"arg_max(s, a)", two_args({{txt("a"), i32(3)}, {txt("b"), i32(1)}, {txt("c"), i32(3)}}), "Text(\"a\")"},
      {"min_by(s, a)", two_args({{null(), i32(0)}, {txt("b"), null()}, {txt("c"), i32(5)}}), "Text(\"c\")"},
      {"arg_max(s, a)", two_args({{null(), i32(1)}}), "Null"},
      // Keys of different numeric kinds compare by value.
      {"arg_min(s, a)", two_args({{txt("x"), i32(1)}, {txt("y"), i64(0)}}), "Text(\"y\")"},
      {"arg_min(s, s)", two_args({{txt("x"), txt("b")}, {txt("y"), txt("a")}}), "Text(\"y\")"},
  });
}

// ARG_MIN and ARG_MAX ignore an ORDER BY: the second argument decides.
TEST(AccumulatorOrderTest, ArgMinIgnoresOrderBy) {
  Calls calls;
  for (const auto& [sql, want] : std::vector<std::pair<std::string, std::string>>{
           {"arg_min(s, a)", "Text(\"b\")"}, {"arg_max(s, a)", "Text(\"a\")"}}) {
    AggregateExpr call = calls.call(sql);
    // The parsed max(b) serves only to supply an argument expression for the sort entry, which is
    // added to the finished call.
    call.order_by.push_back(SortExpr{*calls.call("max(b)").arg, false, true});
    std::vector<Row> rows = two_args({{txt("a"), i32(3)}, {txt("b"), i32(1)}, {txt("c"), i32(1)}});
    // Keys follow the row index, so the arg_min answer "b" has the middle key 1 and neither end of
    // the key order could produce it.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].keys = {i32(static_cast<std::int32_t>(i))};
    EXPECT_EQ(result_text(call, rows), want) << sql;
  }
}

TEST(AccumulatorOrderTest, RefusedStatesAndInputs) {
  Calls calls;
  // Both expected texts leave out the "invalid operation: " prefix, which the loop adds.
  struct Refusal {
    std::string call;
    std::string state;
    std::string merge;
  };
  const std::string cont_state = "ordered aggregation cannot produce partial state";
  const std::string cont_merge = "ordered aggregation cannot merge partial state";
  // quantile_cont and median report themselves as percentile_cont, so their messages carry that
  // name and not the one in the SQL. percentile_disc has its own wording, "ordered-set
  // aggregation".
  const std::vector<Refusal> cases = {
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY a)",
       "percentile_disc - ordered-set aggregation cannot produce partial state",
       "percentile_disc - ordered-set aggregation cannot merge partial state"},
      {"percentile_cont(0.5) WITHIN GROUP (ORDER BY x)", "percentile_cont - " + cont_state,
       "percentile_cont - " + cont_merge},
      {"quantile_cont(x, 0.5)", "percentile_cont - " + cont_state, "percentile_cont - " + cont_merge},
      {"median(x)", "percentile_cont - " + cont_state, "percentile_cont - " + cont_merge},
      {"mode() WITHIN GROUP (ORDER BY a)", "mode - " + cont_state, "mode - " + cont_merge},
  };
  for (const auto& c : cases) {
    auto acc = calls.make(c.call);
    EXPECT_EQ(error_text(acc->state()), "invalid operation: " + c.state) << c.call;
    EXPECT_EQ(error_text(acc->merge(std::vector<SqlValue>{i32(1)})), "invalid operation: " + c.merge) << c.call;
  }
  // The input count must be exactly two; one too few and one too many are both refused, with the
  // actual count in the message.
  auto arg_min = calls.make("arg_min(s, a)");
  EXPECT_EQ(error_text(arg_min->update_values(std::vector<SqlValue>{txt("x")})),
            "invalid operation: arg_min/max - expected two inputs, got 1");
  EXPECT_EQ(error_text(arg_min->update_values(std::vector<SqlValue>{txt("x"), i32(1), i32(2)})),
            "invalid operation: arg_min/max - expected two inputs, got 3");
  EXPECT_EQ(error_text(calls.make("first(a)")->merge({})),
            "invalid operation: value aggregate - expected 1 state value(s), got 0");
}

// The value kinds export the value they hold; merging keeps the first
// state's value, except LAST, which takes each later one.
TEST(AccumulatorOrderTest, ValueStates) {
  Calls calls;
  struct StateCase {
    std::string call;
    std::vector<SqlValue> states;
    std::string result;
  };
  // A NULL state is passed over by any_value but is a held value for first and last. The arg_min
  // and arg_max states carry just the picked value without its key, so a merge has nothing to
  // compare and "b" stays although "a" follows.
  const std::vector<StateCase> cases = {
      {"any_value(a)", {null(), i32(1), i32(2)}, "Integer(1)"},
      {"first(a)", {null(), i32(1), i32(2)}, "Null"},
      {"last(a)", {i32(1), i32(2), null()}, "Null"},
      {"last(a)", {i32(1), i32(2)}, "Integer(2)"},
      {"arg_min(s, a)", {txt("b"), txt("a")}, "Text(\"b\")"},
      {"arg_max(s, a)", {txt("b"), txt("a")}, "Text(\"b\")"},
  };
  for (const auto& c : cases) {
    auto acc = calls.make(c.call);
    for (const auto& s : c.states) ASSERT_TRUE(acc->merge(std::vector<SqlValue>{s}).has_value()) << c.call;
    EXPECT_EQ(show(*acc->finalize()), c.result) << c.call;
    // Reading the state after finalize requires finalize to leave the held value in place.
    EXPECT_EQ(show(acc->state()->front()), c.result) << c.call;
  }
}

TEST(AccumulatorOrderTest, FinalizeIsRepeatable) {
  Calls calls;
  const AggregateExpr call = calls.call("percentile_disc(0.5) WITHIN GROUP (ORDER BY a)");
  auto acc = create_accumulator_for_aggregate(call);
  ASSERT_TRUE(feed(*acc, call, ints({3, 1})).has_value());
  EXPECT_EQ(show(*acc->finalize()), "Integer(1)");
  EXPECT_EQ(show(*acc->finalize()), "Integer(1)");
  // Rows may still arrive after a finalize and must be ordered together with the earlier ones: 0,
  // 1, 2, 3 has rank 2 at 1, whereas 0 and 2 merely appended to 1, 3 would put 3 there.
  ASSERT_TRUE(feed(*acc, call, ints({0, 2})).has_value());
  EXPECT_EQ(show(*acc->finalize()), "Integer(1)");
  // Five values now, so 0.5 * 5 = 2.5 rounds up to rank 3 of -1, 0, 1, 2, 3, which is again 1.
  ASSERT_TRUE(feed(*acc, call, ints({-1})).has_value());
  EXPECT_EQ(show(*acc->finalize()), "Integer(1)");
}

TEST(AccumulatorOrderTest, RetainedBytes) {
  Calls calls;
  const AggregateExpr disc = calls.call("percentile_disc(0.5) WITHIN GROUP (ORDER BY s)");
  auto d = create_accumulator_for_aggregate(disc);
  ASSERT_TRUE(feed(*d, disc, sorted_by_self({txt("abc"), txt("de")})).has_value());
  EXPECT_EQ(d->retained_bytes(), 10u);  // each text as key and as value
  auto cont = calls.make("median(x)");
  const SqlValue one = f64(1);
  ASSERT_TRUE(cont->update(&one).has_value());
  // Only a lower bound and a multiple of 8, the size of a double, are required, so the count need
  // not equal the number of values fed.
  EXPECT_GE(cont->retained_bytes(), 8u);
  EXPECT_EQ(cont->retained_bytes() % 8, 0u);
  const AggregateExpr first = calls.call("first(s ORDER BY a)");
  auto f = create_accumulator_for_aggregate(first);
  ASSERT_TRUE(feed(*f, first, with_keys({{txt("abcd"), i64(1)}})).has_value());
  // Four bytes of text plus eight for the 64-bit key.
  EXPECT_EQ(f->retained_bytes(), 12u);
}

}  // namespace
}  // namespace quivel_sql::aggregate
