/*
 * Checks that an accumulator can be stopped, exported and resumed without changing its result. A
 * table pairs SQL aggregate calls with small inputs; each call text becomes an AggregateExpr, and
 * the reference value comes from a single accumulator fed all the rows. One test cuts each input
 * in two and merges the exported states, another compares those states with their declared types,
 * and the last finalizes between updates. The table also drives a coverage check over the kinds of
 * aggregate function, so what is listed in it matters beyond its own results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "accumulator_fixture.h"

namespace quivel_sql::aggregate {
namespace {

using namespace testing;

// One aggregate call as SQL text, with the rows to feed it in order. Order counts: array_agg and
// string_agg give another result when rows or halves are swapped.
struct Case {
  std::string call;
  std::vector<Row> rows;
};

// Makes one row per value, so NULLs stay in as rows of their own and can land on either side of a
// split.
std::vector<Row> one_arg(std::vector<SqlValue> vs) { return rows_of(std::move(vs)); }

// The first of each pair is the call's first argument: for regr_slope(y, x) it is y, for
// json_group_object(s, d) the key.
std::vector<Row> two_arg(std::vector<std::pair<SqlValue, SqlValue>> ps) {
  std::vector<Row> rows;
  for (auto& [a, b] : ps) rows.push_back(Row{{std::move(a), std::move(b)}});
  return rows;
}

// Eight pairs, of which six have both sides. The third lacks its first value and the fifth its
// second, so a two-argument call has to drop the whole pair and not just the missing half.
std::vector<Row> statistics_rows() {
  return two_arg({{f64(1.5), f64(2)},
                  {f64(-3), f64(0.1)},
                  {null(), f64(4)},
                  {f64(10), f64(7.25)},
                  {f64(2.25), null()},
                  {f64(0.125), f64(-1)},
                  {f64(7), f64(3)},
                  {f64(1e3), f64(1e-3)}});
}

// The splittable calls, each over an input with NULLs and repeats.
std::vector<Case> splittable_cases() {
  // Five values and two NULLs, with 5 twice: the sum is 27 and the average 27 / 5 = 5.4.
  const auto ints = one_arg({i32(5), null(), i32(-2), i32(5), i32(12), null(), i32(7)});
  const auto reals = one_arg({f64(0.1), f64(2.5), null(), f64(-7.25), f64(1e10), f64(3)});
  const auto decimals = one_arg({dec("12.50"), null(), dec("-0.01"), dec("3.33"), dec("99999.99")});
  const auto texts = one_arg({txt("b"), null(), txt("a"), txt(""), txt("b"), txt("c")});
  const auto stats = statistics_rows();
  // Magnitudes from 1e-9 to 9e9, so that merging variances has to cope with halves whose means lie
  // far apart.
  const auto spread = one_arg({f64(2), f64(4), null(), f64(4), f64(4.5), f64(-5), f64(7), f64(9e9), f64(1e-9)});
  // Some inputs are chosen for one call. The rows of count(*) have no arguments. Those of sum(big)
  // reach 9e18, near the end of the 64-bit range, then cancel to leave 3. min(d) has ties that
  // differ only in scale, such as -2 and -2.0, and both object aggregates repeat a key, so a merge
  // must settle duplicates as a single run does.
  return {
      {"count(*)", {Row{{}}, Row{{}}, Row{{}}, Row{{}}}},
      {"count(a)", ints},
      {"sum(a)", ints},
      {"sum(big)", one_arg({i64(9000000000000000000), i64(-9000000000000000000), i64(1), null(), i64(2)})},
      {"sum(d)", decimals},
      {"sum(x)", reals},
      {"total(a)", ints},
      {"total(x)", reals},
      {"avg(a)", ints},
      {"avg(d)", decimals},
      {"avg(x)", reals},
      {"min(a)", ints},
      {"max(s)", texts},
      {"min(d)", one_arg({dec("1.0"), dec("1.00"), dec("-2"), dec("-2.0")})},
      {"group_concat(s)", texts},
      {"string_agg(s, ';')", texts},
      {"array_agg(a)", ints},
      {"array_agg(j)", one_arg({json("{\"a\":1}"), null(), json("[1.50]")})},
      {"json_group_object(s, d)", two_arg({{txt("a"), dec("12.50")}, {null(), dec("1")}, {txt("b"), null()},
                                           {txt("a"), dec("-0.10")}})},
      {"jsonb_object_agg(s, j)", two_arg({{txt("k"), json("{\"z\":[1,2.50]}")}, {txt("l"), json("\"s\"")},
                                          {txt("k"), null()}})},
      {"var_samp(x)", spread},
      {"var_pop(x)", spread},
      {"stddev_samp(x)", spread},
      {"stddev_pop(x)", spread},
      {"covar_samp(y, x)", stats},
      {"covar_pop(y, x)", stats},
      {"corr(y, x)", stats},
      {"regr_count(y, x)", stats},
      {"regr_avgx(y, x)", stats},
      {"regr_avgy(y, x)", stats},
      {"regr_sxx(y, x)", stats},
      {"regr_syy(y, x)", stats},
      {"regr_sxy(y, x)", stats},
      {"regr_slope(y, x)", stats},
      {"regr_intercept(y, x)", stats},
      {"regr_r2(y, x)", stats},
      {"bit_and(a)", ints},
      {"bit_or(big)", one_arg({i64(1), i64(4), null(), i64(1024)})},
      {"bit_xor(a)", ints},
      {"bool_and(bo)", one_arg({boolean(true), null(), boolean(true), boolean(false)})},
      {"bool_or(bo)", one_arg({boolean(false), null(), boolean(true)})},
  };
}

// Exactly equal, or both doubles within 1e-12 relative.
void expect_same(const SqlValue& got, const SqlValue& want, const std::string& label) {
  // Doubles get a tolerance because merging groups the additions differently and floating-point
  // addition is not associative. A double against NULL or another type goes to the exact
  // comparison.
  const auto* g = got.get_if<V::Double>();
  const auto* w = want.get_if<V::Double>();
  if (g != nullptr && w != nullptr) {
    // The max makes the tolerance absolute for small results: 1e-12 when the expected value is
    // 0.001, but 0.01 when it is 1e10.
    EXPECT_NEAR(g->value, w->value, 1e-12 * std::max(1.0, std::fabs(w->value))) << label;
  } else {
    EXPECT_EQ(show(got), show(want)) << label;
  }
}

// Gives the reference result from one accumulator. It uses EXPECT because ASSERT needs a function
// returning void; after a failed finalize the caller goes on with a default value, in a test
// already marked as failed.
SqlValue whole_result(const AggregateExpr& call, const std::vector<Row>& rows) {
  auto acc = create_accumulator_for_aggregate(call);
  EXPECT_TRUE(feed(*acc, call, rows).has_value());
  auto r = acc->finalize();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : SqlValue();
}

// At every split point, the two halves' states merged in order into a
// fresh accumulator give what one accumulator over all rows gives.
TEST(AccumulatorSplitTest, MergedHalvesEqualTheWhole) {
  Calls calls;
  // One flag per alternative of the AggregateFunction variant, set by its index. Calls of the same
  // kind share a flag.
  std::vector<bool> covered(std::variant_size_v<AggregateFunction>, false);
  for (const auto& c : splittable_cases()) {
    const AggregateExpr call = calls.call(c.call);
    ASSERT_TRUE(is_splittable(call)) << c.call;
    covered[call.function.index()] = true;
    const SqlValue whole = whole_result(call, c.rows);
    // Both ends are included, so seven rows give eight splits. At split 0 the first half is empty
    // and at the last one the second is: the state of an accumulator that saw no rows must merge
    // without effect.
    for (std::size_t split = 0; split <= c.rows.size(); ++split) {
      const std::vector<Row> first(c.rows.begin(), c.rows.begin() + static_cast<std::ptrdiff_t>(split));
      const std::vector<Row> second(c.rows.begin() + static_cast<std::ptrdiff_t>(split), c.rows.end());
      // For avg(a) at split 1 the halves average 5 and 5.5. Averaging those would give 5.25 and
      // not 5.4, so the state has to carry more than the finished result.
      auto a = create_accumulator_for_aggregate(call);
      auto b = create_accumulator_for_aggregate(call);
      ASSERT_TRUE(feed(*a, call, first).has_value());
      ASSERT_TRUE(feed(*b, call, second).has_value());
      const auto state_a = a->state();
      const auto state_b = b->state();
      ASSERT_TRUE(state_a.has_value() && state_b.has_value()) << c.call;
      ASSERT_EQ(state_a->size(), aggregate_state_types(call).size()) << c.call;
      // Both states go into a third accumulator, so merging into an empty one is exercised too.
      // The first half must go in first, or the ordered results would come out reversed.
      auto merged = create_accumulator_for_aggregate(call);
      ASSERT_TRUE(merged->merge(*state_a).has_value()) << c.call << " split " << split;
      ASSERT_TRUE(merged->merge(*state_b).has_value()) << c.call << " split " << split;
      const auto result = merged->finalize();
      ASSERT_TRUE(result.has_value()) << c.call;
      expect_same(*result, whole, c.call + " split " + std::to_string(split));
    }
  }
  // Every kind that can be split is in the table.
  for (const auto& k : {"percentile_disc(0.5) WITHIN GROUP (ORDER BY a)", "percentile_cont(0.5) WITHIN GROUP (ORDER BY x)",
                        "quantile_cont(x, 0.5)", "median(x)", "mode(a)", "any_value(a)", "first(a)", "last(a)",
                        "arg_min(s, a)", "arg_max(s, a)", "json_group_array(a)", "jsonb_agg(a)"}) {
    // These kinds must be refused by is_splittable. They set their flags as well, so the check
    // below accepts a kind from either list.
    const AggregateExpr call = calls.call(k);
    EXPECT_FALSE(is_splittable(call)) << k;
    covered[call.function.index()] = true;
  }
  // A kind added to the variant fails here until a call of it is put in one of the two lists. The
  // number printed is its index in the variant.
  for (std::size_t k = 0; k < covered.size(); ++k) EXPECT_TRUE(covered[k]) << "kind " << k << " not covered";
}

// The exported state carries values of the declared state types.
TEST(AccumulatorSplitTest, StatesHaveTheirDeclaredTypes) {
  Calls calls;
  for (const auto& c : splittable_cases()) {
    const AggregateExpr call = calls.call(c.call);
    auto acc = create_accumulator_for_aggregate(call);
    ASSERT_TRUE(feed(*acc, call, c.rows).has_value());
    const auto state = acc->state();
    ASSERT_TRUE(state.has_value()) << c.call;
    const auto types = aggregate_state_types(call);
    // Sizes must agree before the loop, which indexes the state by the position of the declared
    // types.
    ASSERT_EQ(state->size(), types.size()) << c.call;
    for (std::size_t i = 0; i < types.size(); ++i) {
      // A NULL is accepted in a slot of any declared type.
      if ((*state)[i].is_null()) continue;
      EXPECT_EQ((*state)[i].resolved_type().type_name(), types[i].type_name()) << c.call << " state " << i;
    }
  }
}

// Window evaluation finalizes after every peer group and goes on: each
// result equals that of a fresh accumulator over the rows so far.
TEST(AccumulatorSplitTest, FinalizeAgreesAfterFurtherUpdates) {
  Calls calls;
  std::vector<Case> cases = splittable_cases();
  // The first braces hold the argument, the second the ORDER BY key. Keys arrive unsorted: the
  // last row, with key 1, belongs before the "r" with key 2 that an earlier finalize has already
  // put last.
  const std::vector<Row> keyed = {Row{{txt("p")}, {i32(3)}}, Row{{txt("q")}, {i32(1)}}, Row{{null()}, {i32(0)}},
                                  Row{{txt("r")}, {i32(2)}}, Row{{txt("p")}, {i32(1)}}};
  // The argument is its own sort key here. Without the NULL the values are 2, 4, 4, 9: the 0.5
  // discrete percentile is 4, and the 0.3 continuous one in descending order is 9 + 0.9 * (4 - 9)
  // = 4.5.
  const std::vector<Row> self_keyed = {Row{{i32(4)}, {i32(4)}}, Row{{i32(2)}, {i32(2)}}, Row{{null()}, {null()}},
                                       Row{{i32(4)}, {i32(4)}}, Row{{i32(9)}, {i32(9)}}};
  // Calls that are ordered, DISTINCT or not splittable can still be finalized midway. In the
  // arg_max rows "b" and "c" tie at 5, and the running accumulator must pick the same one as a
  // fresh one.
  const std::vector<Case> more = {
      {"percentile_disc(0.5) WITHIN GROUP (ORDER BY a)", self_keyed},
      {"percentile_cont(0.3) WITHIN GROUP (ORDER BY a DESC)", self_keyed},
      {"median(x)", one_arg({f64(3), f64(1), null(), f64(2)})},
      {"mode() WITHIN GROUP (ORDER BY a)", self_keyed},
      {"string_agg(s, ',' ORDER BY a)", keyed},
      {"first(s ORDER BY a)", keyed},
      {"last(s ORDER BY a DESC)", keyed},
      {"any_value(a)", one_arg({null(), i32(3), i32(4)})},
      {"arg_max(s, a)", two_arg({{txt("a"), i32(1)}, {txt("b"), i32(5)}, {txt("c"), i32(5)}})},
      {"json_group_array(s)", one_arg({txt("a"), null(), txt("b")})},
      {"count(DISTINCT a)", one_arg({i32(1), i32(1), i32(2)})},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& c : cases) {
    const AggregateExpr call = calls.call(c.call);
    auto running = create_accumulator_for_aggregate(call);
    // Starts at one row, so a finalize before any update is not covered here. The median of 3, 1,
    // NULL, 2 runs 3, 2, 2, 2.
    for (std::size_t n = 1; n <= c.rows.size(); ++n) {
      ASSERT_TRUE(feed(*running, call, {c.rows[n - 1]}).has_value()) << c.call;
      const std::vector<Row> prefix(c.rows.begin(), c.rows.begin() + static_cast<std::ptrdiff_t>(n));
      const auto first = running->finalize();
      // Finalizing twice with no update between shows that the call leaves the state intact: one
      // that moved its values out would differ the second time. This comparison is exact, with no
      // tolerance for doubles.
      const auto again = running->finalize();
      ASSERT_TRUE(first.has_value() && again.has_value()) << c.call;
      EXPECT_EQ(show(*first), show(*again)) << c.call;
      expect_same(*first, whole_result(call, prefix), c.call + " after " + std::to_string(n) + " rows");
    }
  }
}

}  // namespace
}  // namespace quivel_sql::aggregate
