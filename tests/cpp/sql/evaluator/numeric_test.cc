/*
 * Pins the numeric functions' values, result kinds and error texts, which are compared as rendered
 * strings so that Integer(3) and Double(3.0) differ. The SQL cases run whole expressions, with the
 * planner's typing included. The value cases call numeric::eval_named and preserve_numeric
 * directly, to pass argument counts and kinds the planner would otherwise settle first. A last
 * case evaluates one planned random() many times.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "evaluator_fixture.h"
#include "sql/evaluator/numeric.h"

namespace quivel_sql::evaluator {
namespace {

using namespace testing;

// Halves round away from zero, and integers are rounded as integers and clamped to their type. At
// -19 places the unit is 10^19: 4999999999999999999 is under half and gives 0, while
// 5000000000000000000 rounds up past BIGINT and stops at its maximum. 9007199254740993 is 2^53 +
// 1, which no double can hold, so it exposes any detour through floating point. The -1.5 row does
// take that detour: 1234 * 10^-1.5 is about 39.02, rounds to 39, and scales back to about 1233.3.
TEST(NumericFunctionsSqlTest, RoundingAndKinds) {
  expect_sql({
      {"round(CAST(2.5 AS DOUBLE))", "Double(3.0)"},
      {"round(CAST(-2.5 AS DOUBLE))", "Double(-3.0)"},
      // 1.005 * 100 is 100.49999999999999 in binary floating point.
      {"round(CAST(1.005 AS DOUBLE), 2)", "Double(1.0)"},
      {"round(CAST(1234.5 AS DOUBLE), -2)", "Double(1200.0)"},
      {"round(7)", "Integer(7)"},
      {"round(1250, -2)", "Integer(1300)"},
      {"round(-1250, -2)", "Integer(-1300)"},
      {"round(1249, -2)", "Integer(1200)"},
      {"round(7, 2)", "Integer(7)"},
      {"round(7, 400)", "Integer(7)"},
      {"round(9223372036854775807, -1)", "BigInt(9223372036854775807)"},
      {"round(2147483647, -1)", "Integer(2147483647)"},
      {"round(4999999999999999999, -19)", "BigInt(0)"},
      {"round(5000000000000000000, -19)", "BigInt(9223372036854775807)"},
      {"round(5, -40)", "Integer(0)"},
      {"trunc(CAST(-2.7 AS DOUBLE))", "Double(-2.0)"},
      {"trunc(-1299, -2)", "Integer(-1200)"},
      {"trunc(CAST(3.14159 AS DOUBLE), 2)", "Double(3.14)"},
      {"floor(CAST(-2.5 AS DOUBLE))", "Double(-3.0)"},
      {"ceil(CAST(2.1 AS FLOAT))", "Float(3.0)"},
      {"ceiling(CAST(-2.1 AS DOUBLE))", "Double(-2.0)"},
      {"floor(9007199254740993)", "BigInt(9007199254740993)"},
      {"ceil(9007199254740993)", "BigInt(9007199254740993)"},
      {"trunc(9007199254740993)", "BigInt(9007199254740993)"},
      {"round(9007199254740993)", "BigInt(9007199254740993)"},
      // A fractional place count goes through floating point.
      {"round(1234, CAST(-1.5 AS DOUBLE))", "Integer(1233)"},
  });
}

// The smallest integer has no positive counterpart, so abs clamps to the maximum. In C++ the
// smallest BIGINT % -1 is undefined, hence the row that demands 0. mod takes the dividend's sign,
// and a zero divisor gives NULL for integers and doubles alike. 1e308 * 10 overflows to infinity
// and 0.0 times that is NaN, whose sign is 0.
TEST(NumericFunctionsSqlTest, ExactIntegersAndSaturation) {
  expect_sql({
      {"abs(CAST(-2147483648 AS INTEGER))", "Integer(2147483647)"},
      {"abs(CAST(-5 AS BIGINT))", "BigInt(5)"},
      {"abs(9007199254740993)", "BigInt(9007199254740993)"},
      {"abs(-9223372036854775807 - 1)", "BigInt(9223372036854775807)"},
      {"abs(CAST(-1.5 AS DOUBLE))", "Double(1.5)"},
      {"sign(-9007199254740993)", "Integer(-1)"},
      {"sign(0)", "Integer(0)"},
      {"sign(0.0 * (CAST('1e308' AS DOUBLE) * 10))", "Integer(0)"},
      {"sign(CAST('-0.0' AS DOUBLE))", "Integer(0)"},
      {"sign(CAST(0.5 AS DOUBLE))", "Integer(1)"},
      {"mod(7, 0)", "Null"},
      {"mod(-7, 2)", "Integer(-1)"},
      {"mod(CAST(7.5 AS DOUBLE), 2)", "Double(1.5)"},
      {"mod(7, NULL)", "Null"},
      {"mod(9007199254740993, 2)", "BigInt(1)"},
      {"mod(-9223372036854775807 - 1, -1)", "BigInt(0)"},
      {"mod(CAST(7 AS DOUBLE), CAST(0.0 AS DOUBLE))", "Null"},
      // The result takes the call's type, the wider of the two.
      {"mod(7, CAST(4 AS BIGINT))", "BigInt(3)"},
      {"mod(7, CAST(4 AS DOUBLE))", "Double(3.0)"},
      {"mod(CAST(7 AS FLOAT), 4)", "Float(3.0)"},
  });
}

// Most arguments outside a function's domain give NULL, but power(-8, 0.5) stays NaN, and cot(0)
// and atanh(-1) are infinite. log takes the base first, so log(2, 8) is 3; base 1 gives NULL
// because its logarithm is 0. The atan2 row can compare with = because multiplying by 4 is exact
// in binary.
TEST(NumericFunctionsSqlTest, DomainsAndTranscendentals) {
  expect_sql({
      {"sqrt(-1)", "Null"},
      {"sqrt(4)", "Double(2.0)"},
      {"ln(0)", "Null"},
      {"log(1, 10)", "Null"},
      {"log(2, 8)", "Double(3.0)"},
      {"log(100)", "Double(2.0)"},
      {"log10(1000)", "Double(3.0)"},
      {"log2(8)", "Double(3.0)"},
      {"log2(0)", "Null"},
      {"asin(2)", "Null"},
      {"acos(1)", "Double(0.0)"},
      {"acosh(1)", "Double(0.0)"},
      {"acosh(0)", "Null"},
      {"atanh(1)", "Null"},
      {"atanh(-1)", "Double(-inf)"},
      {"atanh(-2)", "Null"},
      {"atanh(0)", "Double(0.0)"},
      {"sqrt(0.0 * (CAST('1e308' AS DOUBLE) * 10))", "Null"},
      {"cbrt(-8)", "Double(-2.0)"},
      {"power(2, 10)", "Double(1024.0)"},
      {"pow(0, 0)", "Double(1.0)"},
      {"power(-8, CAST(0.5 AS DOUBLE))", "Double(NaN)"},
      {"exp(0)", "Double(1.0)"},
      {"sin(0)", "Double(0.0)"},
      {"cot(0)", "Double(inf)"},
      {"atan2(1, 1) * 4 = pi()", "Boolean(true)"},
      {"degrees(pi())", "Double(180.0)"},
      {"radians(180) = pi()", "Boolean(true)"},
      {"isnan(1)", "Boolean(false)"},
      {"isnan(0.0 * (CAST('1e308' AS DOUBLE) * 10))", "Boolean(true)"},
      {"tanh(0)", "Double(0.0)"},
      {"pi()", "Double(3.141592653589793)"},
  });
}

TEST(NumericFunctionsValueTest, DispatcherGuards) {
  // Calls the dispatcher by name with unplanned values, so wrong counts and kinds arrive as given.
  const auto run_named = [](std::string_view name, std::vector<SqlValue> values) {
    return render(numeric::eval_named(name, values));
  };
  EXPECT_EQ(run_named("mod", {V::integer(7)}), eval_error("unsupported function: mod: invalid arguments"));
  // power and atan2 report a missing argument under the shared name numeric, while mod reports its
  // own.
  EXPECT_EQ(run_named("power", {V::integer(7)}), eval_error("unsupported function: numeric: invalid arguments"));
  EXPECT_EQ(run_named("atan2", {V::integer(7)}), eval_error("unsupported function: numeric: invalid arguments"));
  EXPECT_EQ(run_named("pi", {V::text("ignored")}), "Double(3.141592653589793)");
  EXPECT_EQ(run_named("abs", {}), "Null");
  EXPECT_EQ(run_named("median", {V::integer(1)}), eval_error("unsupported function: median"));
  // Decimals are refused, the planner's typing aside.
  const SqlValue decimal(*DecimalValue::parse("1.5"));
  EXPECT_EQ(run_named("abs", {decimal}), eval_error("type mismatch: expected Numeric, got Decimal"));
  EXPECT_EQ(run_named("sqrt", {decimal}), eval_error("type mismatch: expected Numeric, got Decimal"));
  // The divisor is read first.
  EXPECT_EQ(run_named("mod", {V::text("x"), V::blob("y")}), eval_error("type mismatch: expected Numeric, got Blob"));
}

// The second argument supplies only the result's kind; its value 1 leaves no trace in the results.
TEST(NumericFunctionsValueTest, PreserveNumeric) {
  using numeric::preserve_numeric;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Converting NaN to an integer is undefined in C++, so it needs a fixed answer, 0.
  EXPECT_EQ(preserve_numeric(nan, V::integer(1)).debug_text(), "Integer(0)");
  EXPECT_EQ(preserve_numeric(nan, V::bigint(1)).debug_text(), "BigInt(0)");
  // Values beyond the target's range stop at its nearest limit instead of wrapping.
  EXPECT_EQ(preserve_numeric(1e300, V::integer(1)).debug_text(), "Integer(2147483647)");
  EXPECT_EQ(preserve_numeric(-1e300, V::bigint(1)).debug_text(), "BigInt(-9223372036854775808)");
  EXPECT_EQ(preserve_numeric(-2.9, V::integer(1)).debug_text(), "Integer(-2)");
  // The text is the shortest that identifies the float, not the longer digits it would show once
  // widened to double.
  EXPECT_EQ(preserve_numeric(0.1, V::float32(1)).debug_text(), "Float(0.1)");
}

// The expression is planned once and evaluated 200 times, so a random() folded to a constant or
// kept between evaluations would leave a single value in the set.
TEST(NumericFunctionsSqlTest, RandomStaysBelowOneAndVaries) {
  SqlEvaluation eval;
  const TypedExpr e = eval.typed("random()");
  std::set<double> seen;
  for (int i = 0; i < 200; ++i) {
    const auto v = evaluate(e, EvalContext{});
    ASSERT_TRUE(v.has_value());
    const double x = v->get_if<V::Double>()->value;
    EXPECT_GE(x, 0.0);
    EXPECT_LT(x, 1.0);
    seen.insert(x);
  }
  // Asks for more than 190 distinct values, not all 200, so a few repeats are tolerated.
  EXPECT_GT(seen.size(), 190u);
}

}  // namespace
}  // namespace quivel_sql::evaluator
