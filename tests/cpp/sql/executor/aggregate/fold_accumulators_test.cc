/*
 * Feeds hand-made rows or exported states to aggregate accumulators and compares the resulting
 * value or error message as text. Table cases go through run, which plans a call, may replace its
 * result type and hands it with its rows to result_text. Tests that watch an accumulator between
 * steps create one and call update, merge, state or finalize themselves. The result type has to be
 * set on the call before its accumulator is created, since it decides when sums overflow and how
 * averages round.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "accumulator_fixture.h"
#include "sql/executor/aggregate/fold_accumulators.h"

namespace quivel_sql::aggregate {
namespace {

using namespace testing;

// The whole message with its prefix, since errors are compared by equality and not by a part of
// the text.
const std::string kOverflow = "evaluation error: integer overflow";

// The two names can be the same: max over a NaN is refused with expected Double, got Double,
// because the values have no order even though their kinds agree.
std::string mismatch(std::string_view expected, std::string_view got) {
  return "evaluation error: type mismatch: expected " + std::string(expected) + ", got " + std::string(got);
}

// A planned call fed rows; `result_type` replaces the planned result type
// where the planner never gives the one a case needs.
struct Case {
  std::string call;
  std::vector<Row> rows;
  // Holds either the text of the final value or the text of the error, so a case that must fail is
  // written in the same field.
  std::string result;
  // Left empty, the planned type stands: sum(a) over 2147483647 and 1 gives BigInt(2147483648),
  // while RT::Integer{} here makes the same rows overflow.
  std::optional<ResolvedType> result_type = std::nullopt;
};

// A failed case is reported with its call's text and the loop goes on, as EXPECT_EQ does not stop
// the test.
void run(const std::vector<Case>& cases) {
  Calls calls;
  for (const auto& c : cases) {
    AggregateExpr call = calls.call(c.call);
    // Replaced before the call is evaluated, because the call is what carries the type to the
    // accumulator.
    if (c.result_type) call.result_type = *c.result_type;
    EXPECT_EQ(result_text(call, c.rows), c.result) << c.call;
  }
}

TEST(AccumulatorFoldTest, Count) {
  // An empty text is a value and is counted, unlike NULL. DISTINCT also looks at a decimal's
  // scale, so 1.0 and 1.00 make two values.
  run({
      // count(*): every row, NULL or not, is counted.
      {"count(*)", {Row{{}}, Row{{}}, Row{{}}}, "BigInt(3)"},
      {"count(a)", rows_of({i32(1), null(), i32(3)}), "BigInt(2)"},
      {"count(DISTINCT a)", rows_of({i32(1), i32(1), null(), i32(2)}), "BigInt(2)"},
      // Values of different kinds are different values.
      {"count(DISTINCT a)", rows_of({i32(1), f64(1.0), i64(1), i32(1)}), "BigInt(3)"},
      {"count(DISTINCT d)", rows_of({dec("1.0"), dec("1.00"), dec("1.0")}), "BigInt(2)"},
      {"count(s)", rows_of({txt(""), null()}), "BigInt(1)"},
  });
}

TEST(AccumulatorFoldTest, Sum) {
  // The result type sets both the bound and the inputs admitted: a BigInt sum takes Integer values
  // too, but an Integer sum refuses a BigInt. For DECIMAL(10,1), 1.25 becomes 1.3 and -1.25
  // becomes -1.3 before they are added, giving 0.0. NULLs are skipped, and a sum that met nothing
  // else is Null. The lowest Integer is written as -2147483647 - 1 because 2147483648 does not fit
  // a 32-bit int.
  run({
      {"sum(a)", rows_of({i32(2147483647), i32(1)}), kOverflow, RT::Integer{}},
      {"sum(a)", rows_of({i32(2147483647), i32(1)}), "BigInt(2147483648)"},
      {"sum(a)", rows_of({i32(-2147483647 - 1), i32(-1)}), kOverflow, RT::Integer{}},
      {"sum(big)", rows_of({i64(9223372036854775807), i64(1)}), kOverflow},
      {"sum(big)", rows_of({i64(-9223372036854775807), i32(-1)}), "BigInt(-9223372036854775808)"},
      {"sum(a)", rows_of({i32(1), null(), i32(2)}), "BigInt(3)"},
      {"sum(DISTINCT a)", rows_of({i32(2), i32(2), i32(3)}), "BigInt(5)"},
      // 10000 has five digits: beyond DECIMAL(4,2).
      {"sum(d)", rows_of({dec("99.99"), dec("0.01")}), kOverflow, RT::Decimal{4, 2}},
      {"sum(d)", rows_of({dec("1.5"), dec("2.25")}), "Decimal(3.75)", RT::Decimal{4, 2}},
      {"sum(d)", rows_of({dec("99.99"), dec("0.01")}), "Decimal(100.00)"},
      // Inputs are brought to the result's scale, rounding half away from zero.
      {"sum(d)", rows_of({dec("1.25"), dec("-1.25")}), "Decimal(0.0)", RT::Decimal{10, 1}},
      {"sum(d)", rows_of({dec("1.25"), dec("1.24")}), "Decimal(2.5)", RT::Decimal{10, 1}},
      // A first value already too wide fails too.
      {"sum(d)", rows_of({dec("123.45")}), kOverflow, RT::Decimal{4, 2}},
      {"sum(x)", rows_of({f64(0.5), i32(1), V::float32(0.25f), i64(2)}), "Double(3.75)"},
      {"sum(x)", rows_of({f64(INFINITY), f64(-INFINITY)}), "Double(NaN)"},
      {"sum(a)", rows_of({null(), null()}), "Null"},
      {"sum(big)", rows_of({i64(1), f64(1.0)}), mismatch("BigInt", "Double")},
      {"sum(a)", rows_of({i32(1), i64(1)}), mismatch("Integer", "BigInt"), RT::Integer{}},
      {"sum(d)", rows_of({dec("1.00"), i32(1)}), mismatch("Decimal", "Integer")},
      {"sum(x)", rows_of({f64(1), txt("1")}), mismatch("numeric", "Text")},
  });
}

// A failed addition leaves the sum as it was.
TEST(AccumulatorFoldTest, FailedAdditionKeepsTheSum) {
  // One accumulator is kept across the failure, which a table case cannot do. finalize is called
  // between feeds, so it must read the sum without ending or resetting it: 2147483647 is still
  // there after the refused 1, and -7 then brings it to 2147483640.
  Calls calls;
  AggregateExpr call = calls.call("sum(a)");
  call.result_type = RT::Integer{};
  auto acc = create_accumulator_for_aggregate(call);
  ASSERT_TRUE(feed(*acc, call, rows_of({i32(2147483647)})).has_value());
  EXPECT_EQ(error_text(feed(*acc, call, rows_of({i32(1)}))), kOverflow);
  EXPECT_EQ(show(*acc->finalize()), "Integer(2147483647)");
  ASSERT_TRUE(feed(*acc, call, rows_of({i32(-7)})).has_value());
  EXPECT_EQ(show(*acc->finalize()), "Integer(2147483640)");
}

TEST(AccumulatorFoldTest, TotalAndAverage) {
  // NULLs enter neither the sum nor the divisor, so 1, 2, NULL, 2 averages 5 / 3. total starts
  // from 0.0 and has a result over NULLs alone, where avg gives Null. At scale 0, 5 / 2 becomes 3
  // and 4 / 3 becomes 1.
  run({
      {"total(a)", rows_of({i32(1), null(), i64(2), f64(0.5)}), "Double(3.5)"},
      {"total(a)", rows_of({null()}), "Double(0.0)"},
      {"total(a)", rows_of({i32(1), txt("1")}), mismatch("numeric", "Text")},
      {"avg(x)", rows_of({f64(1.0), f64(2.0)}), "Double(1.5)"},
      {"avg(a)", rows_of({i32(1), i32(2), null(), i32(2)}), "Double(1.6666666666666667)"},
      {"avg(DISTINCT a)", rows_of({i32(1), i32(2), i32(2)}), "Double(1.5)"},
      // −2.5 rounds half away from zero.
      {"avg(d)", rows_of({dec("-3"), dec("-2")}), "Decimal(-3)", RT::Decimal{38, 0}},
      {"avg(d)", rows_of({dec("3"), dec("2")}), "Decimal(3)", RT::Decimal{38, 0}},
      {"avg(d)", rows_of({dec("1"), dec("1"), dec("2")}), "Decimal(1)", RT::Decimal{38, 0}},
      // The planned decimal average keeps six fractional digits.
      {"avg(d)", rows_of({dec("1.00"), dec("2.00"), dec("2.00")}), "Decimal(1.666667)"},
      {"avg(d)", rows_of({dec("-1.00"), dec("-2.00"), dec("-2.00")}), "Decimal(-1.666667)"},
      {"avg(d)", rows_of({null()}), "Null"},
      // A result type with no division is refused when the result is asked for.
      {"avg(a)", rows_of({i32(1)}), mismatch("BigInt", "BigInt"), RT::BigInt{}},
  });
}

TEST(AccumulatorFoldTest, MinAndMax) {
  // A text sorts before its own extensions, so b followed by the byte 1 is greater than b. Values
  // without an order are refused, as with a NaN or two unequal JSON values, but two equal JSON
  // values pass.
  run({
      {"min(a)", rows_of({i32(3), null(), i32(-1), i32(2)}), "Integer(-1)"},
      {"max(s)", rows_of({txt("b"), txt("ab"), txt("b\x01")}), "Text(\"b\\u{1}\")"},
      // Equal numbers keep the earlier value.
      {"min(d)", rows_of({dec("1.0"), dec("1.00"), dec("2")}), "Decimal(1.0)"},
      {"max(d)", rows_of({dec("1.00"), dec("1.0")}), "Decimal(1.00)"},
      {"max(DISTINCT a)", rows_of({i32(1), i32(5), i32(5)}), "Integer(5)"},
      {"max(x)", rows_of({f64(1.0), f64(std::nan(""))}), mismatch("Double", "Double")},
      {"min(a)", rows_of({i32(1), txt("x")}), mismatch("Integer", "Text")},
      {"max(j)", rows_of({json("{\"a\":1}"), json("{\"a\":1}")}), "Json({\"a\":1})"},
      {"max(j)", rows_of({json("{\"a\":1}"), json("{\"a\":2}")}), mismatch("Json", "Json")},
  });
}

TEST(AccumulatorFoldTest, BitAndBoolean) {
  // The bit aggregates check kinds from the second value on: one text alone is the result, and two
  // texts are refused although their kinds match. The boolean aggregates check the first value
  // too. 12 and 10 share just the bit 8, and -1 xor 1 clears the lowest bit, giving -2.
  run({
      {"bit_and(a)", rows_of({i32(12), i32(10)}), "Integer(8)"},
      {"bit_or(a)", rows_of({i32(12), null(), i32(3)}), "Integer(15)"},
      {"bit_xor(a)", rows_of({i32(5), i32(5)}), "Integer(0)"},
      {"bit_xor(big)", rows_of({i64(-1), i64(1)}), "BigInt(-2)"},
      // The first value is taken as it comes.
      {"bit_or(a)", rows_of({txt("x")}), "Text(\"x\")"},
      {"bit_and(a)", rows_of({i32(1), i64(1)}), mismatch("matching integer types", "Integer vs BigInt")},
      {"bit_and(a)", rows_of({txt("x"), txt("y")}), mismatch("matching integer types", "Text vs Text")},
      {"bool_and(bo)", rows_of({boolean(true), null(), boolean(false)}), "Boolean(false)"},
      {"bool_and(bo)", rows_of({boolean(true), boolean(true)}), "Boolean(true)"},
      {"bool_or(bo)", rows_of({null(), null()}), "Null"},
      {"bool_or(bo)", rows_of({boolean(false), boolean(true), boolean(false)}), "Boolean(true)"},
      {"bool_or(bo)", rows_of({i32(1)}), mismatch("Boolean", "Integer")},
  });
}

TEST(AccumulatorFoldTest, StatesAndTheirRefusals) {
  // merge checks a state's length, kinds and range, each with its own message. avg takes two
  // values, the sum and then the count; the other calls here take one. A wrong kind in avg's sum
  // is reported as a plain type mismatch, while one in its count names the position.
  Calls calls;
  struct StateCase {
    std::string call;
    std::vector<SqlValue> state;
    std::string error;
  };
  const std::vector<StateCase> cases = {
      {"count(a)", {i64(-1)}, "invalid operation: count - state count must be non-negative"},
      {"count(a)", {i32(1)}, "invalid operation: count - state value 0 expected BigInt, got Integer"},
      {"count(a)", {}, "invalid operation: count - expected 1 state value(s), got 0"},
      {"sum(a)", {i64(1), i64(2)}, "invalid operation: sum - expected 1 state value(s), got 2"},
      {"sum(a)", {f64(1)}, mismatch("BigInt", "Double")},
      {"total(a)", {i64(1)}, "invalid operation: total - state value 0 expected Double, got BigInt"},
      {"avg(a)", {f64(1)}, "invalid operation: avg - expected 2 state value(s), got 1"},
      {"avg(a)", {f64(1), i64(-2)}, "invalid operation: avg - state count must be non-negative"},
      {"avg(a)", {f64(1), i32(2)}, "invalid operation: avg - state value 1 expected BigInt, got Integer"},
      {"avg(a)", {txt("1"), i64(2)}, mismatch("numeric", "Text")},
      {"min(a)", {}, "invalid operation: min - expected 1 state value(s), got 0"},
      {"max(a)", {i32(1), i32(2)}, "invalid operation: max - expected 1 state value(s), got 2"},
      {"bit_or(a)", {}, "invalid operation: bit aggregate - expected 1 state value(s), got 0"},
      {"bool_or(bo)", {}, "invalid operation: boolean aggregate - expected 1 state value(s), got 0"},
      {"bool_or(bo)", {i32(1)}, mismatch("Boolean", "Integer")},
  };
  for (const auto& c : cases) {
    // A fresh accumulator for each state keeps a refused merge from touching the next case.
    auto acc = calls.make(c.call);
    EXPECT_EQ(error_text(acc->merge(c.state)), c.error) << c.call;
  }
}

TEST(AccumulatorFoldTest, StatesOfNoInput) {
  // What an accumulator exports before any input. count, total and avg export zeros, while the
  // others export Null to say that no value came. avg's count of 0 is what tells its zero sum from
  // a real average of 0, and its decimal zero already has the six fractional digits of the planned
  // result.
  Calls calls;
  struct StateCase {
    std::string call;
    std::string state;
  };
  const std::vector<StateCase> cases = {
      {"count(a)", "BigInt(0)"},
      {"sum(d)", "Null"},
      {"total(a)", "Double(0.0)"},
      {"avg(x)", "Double(0.0) BigInt(0)"},
      {"avg(d)", "Decimal(0.000000) BigInt(0)"},
      {"min(a)", "Null"},
      {"bit_and(a)", "Null"},
      {"bool_and(bo)", "Null"},
  };
  for (const auto& c : cases) {
    auto state = calls.make(c.call)->state();
    ASSERT_TRUE(state.has_value()) << c.call;
    std::string text;
    // Joins the values in state order with a space, so that one string covers avg's sum and count.
    for (const auto& v : *state) {
      if (!text.empty()) text += ' ';
      text += show(v);
    }
    EXPECT_EQ(text, c.state) << c.call;
  }
}

// The empty average's state merges into another average without moving it.
TEST(AccumulatorFoldTest, EmptyAverageStateMergesAsNothing) {
  Calls calls;
  // Both kinds of average are run, since their empty states hold zeros of different kinds.
  for (const char* sql : {"avg(x)", "avg(d)"}) {
    const AggregateExpr call = calls.call(sql);
    auto acc = create_accumulator_for_aggregate(call);
    const SqlValue input = call.result_type.is<RT::Double>() ? f64(2.5) : dec("2.50");
    ASSERT_TRUE(acc->update(&input).has_value());
    const std::string before = show(*acc->finalize());
    const auto empty = create_accumulator_for_aggregate(call)->state();
    ASSERT_TRUE(empty.has_value());
    ASSERT_TRUE(acc->merge(*empty).has_value()) << sql;
    EXPECT_EQ(show(*acc->finalize()), before) << sql;
    // And an empty accumulator that merged it still has no result.
    auto fresh = create_accumulator_for_aggregate(call);
    ASSERT_TRUE(fresh->merge(*empty).has_value());
    // The merged zero sum must not turn into an average of 0: while the count is 0, the result is
    // Null.
    EXPECT_EQ(show(*fresh->finalize()), "Null") << sql;
  }
}

// A merge that fails on its sum adds nothing of its count.
TEST(AccumulatorFoldTest, FailedAverageMergeAddsNoCount) {
  Calls calls;
  AggregateExpr call = calls.call("avg(d)");
  // DECIMAL(4,2) leaves two digits before the point, so 1.00 + 99.99 = 100.99 does not fit and the
  // merge fails at its sum.
  call.result_type = RT::Decimal{4, 2};
  auto acc = create_accumulator_for_aggregate(call);
  const SqlValue one = dec("1.00");
  ASSERT_TRUE(acc->update(&one).has_value());
  const std::vector<SqlValue> state{dec("99.99"), i64(5)};
  EXPECT_EQ(error_text(acc->merge(state)), kOverflow);
  // Had the count of 5 been added before the failure, the average would now be 1.00 / 6, or 0.17.
  EXPECT_EQ(show(*acc->finalize()), "Decimal(1.00)");
}

TEST(AccumulatorFoldTest, RetainedBytes) {
  // The size follows the value held and not the input: an Integer fed to sum is kept as an 8-byte
  // BigInt, and a six-letter text costs 6. The DISTINCT case asserts a lower bound alone, so the
  // exact cost of remembering a value may change.
  Calls calls;
  auto sum = calls.make("sum(a)");
  const SqlValue one = i32(1);
  ASSERT_TRUE(sum->update(&one).has_value());
  EXPECT_EQ(sum->retained_bytes(), 8u);  // a BigInt sum
  auto max = calls.make("max(s)");
  const SqlValue text = txt("abcdef");
  ASSERT_TRUE(max->update(&text).has_value());
  EXPECT_EQ(max->retained_bytes(), 6u);
  auto count = calls.make("count(DISTINCT a)");
  ASSERT_TRUE(count->update(&one).has_value());
  EXPECT_GE(count->retained_bytes(), 33u);
  EXPECT_EQ(calls.make("total(a)")->retained_bytes(), 0u);
}

}  // namespace
}  // namespace quivel_sql::aggregate
