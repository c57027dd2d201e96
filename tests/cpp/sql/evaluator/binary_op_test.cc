/*
 * Checks the evaluator's binary and unary operators along two routes. SQL expression texts go to
 * expect_sql with the text they must produce, while hand-built values go straight to
 * eval_binary_values_with_type and eval_unary, which reaches operand pairings that SQL typing
 * would refuse or spell differently. Both value and error outcomes are compared as text, so a case
 * pins the result's kind as well as its number: Integer(2) and BigInt(2) differ, -0.0 differs from
 * 0.0, and NaN can be matched. The last tests call the timestamp, ordering and truth helpers
 * directly. The tests share only constants and value builders, so they can run in any order.
 */
#include "sql/evaluator/binary_op.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "evaluator_fixture.h"
#include "sql/evaluator/unary_op.h"

namespace quivel_sql::evaluator {
namespace {

using namespace testing;
using Op = ast::BinaryOp;

// Microseconds in a day, and also the modulus for times of day: subtracting one microsecond from
// time 0 must give kDay - 1, never a negative time.
constexpr std::int64_t kDay = 86'400'000'000;
constexpr std::int64_t kHour = 3'600'000'000;

// The value is coefficient / 10^scale, so dec(1005, 3) is 1.005 and dec(1, 38) is 10^-38. No
// precision is stored here; that limit comes from the result type of a case.
SqlValue dec(Int128 coefficient, std::uint8_t scale) { return SqlValue(DecimalValue{coefficient, scale}); }
// The three parts stay separate because a month has no fixed number of days. A whole day may still
// arrive as micros: interval(0, 0, -kDay) moves a date back by one day.
SqlValue interval(std::int32_t months, std::int32_t days, std::int64_t micros) {
  return SqlValue(IntervalValue{months, days, micros});
}
// Days count from 1970-01-01 and may be negative, so date(-1) is 1969-12-31.
SqlValue date(std::int32_t days) { return SqlValue(V::Date{days}); }
SqlValue time_of_day(std::int64_t micros) { return SqlValue(V::Time{micros}); }
SqlValue timestamp(std::int64_t micros) { return SqlValue(V::Timestamp{micros}); }
// The parse result is dereferenced unchecked, so the text given here must be valid JSON.
SqlValue json(std::string_view text) { return SqlValue(*JsonValue::parse(text)); }

// NaN compares unequal even to itself, which is why cases using it expect rendered text or an
// ordering rather than a number.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The result kind follows the operands, not the size of the answer. Two Integers stay Integer, so
// 2147483647 + 1 overflows, while one BigInt operand widens the same sum to BigInt(2147483648).
// FLOAT with FLOAT stays Float, but FLOAT with an Integer becomes Double.
TEST(EvaluatorOperatorSqlTest, Arithmetic) {
  // Integer division truncates toward zero and the remainder takes the sign of the dividend: -7 /
  // 2 is -3 and -7 % 2 is -1. A zero divisor is an error for floats too, with either sign of zero,
  // yet an overflowing product yields inf and 0.0 * inf yields NaN. A left shift must keep its
  // value within the kind: 1 << 31 would be 2147483648 and fails for Integer, whereas -1 << 31 is
  // exactly the Integer minimum.
  expect_sql({
      {"2147483647 + 1", eval_error("integer overflow")},
      {"2147483647 + CAST(1 AS BIGINT)", "BigInt(2147483648)"},
      {"-2147483647 - 2", eval_error("integer overflow")},
      {"65536 * 32768", eval_error("integer overflow")},
      {"9223372036854775807 + 1", eval_error("integer overflow")},
      {"7 / 2", "Integer(3)"},
      {"-7 / 2", "Integer(-3)"},
      {"-7 % 2", "Integer(-1)"},
      {"7 % -2", "Integer(1)"},
      {"7 % 0", eval_error("division by zero")},
      {"7 / 0", eval_error("division by zero")},
      {"CAST(-2147483648 AS INTEGER) / -1", eval_error("integer overflow")},
      {"1.0 / 0.0", eval_error("division by zero")},
      {"1.0 / -0.0", eval_error("division by zero")},
      {"0.0 * (CAST('1e308' AS DOUBLE) * 10)", "Double(NaN)"},
      {"CAST('1e308' AS DOUBLE) * 10", "Double(inf)"},
      {"1.5 + 1", "Double(2.5)"},
      {"CAST(1.5 AS FLOAT) + 1", "Double(2.5)"},
      {"CAST(1.5 AS FLOAT) + CAST(1 AS FLOAT)", "Float(2.5)"},
      {"CAST(1 AS FLOAT) / 4", "Double(0.25)"},
      {"1 + NULL", "Null"},
      {"NULL * NULL", "Null"},
      {"'a' || 'b'", "Text(\"ab\")"},
      {"'a' || NULL", "Null"},
      {"1 << 31", eval_error("integer overflow")},
      {"1 << CAST(31 AS BIGINT)", "BigInt(2147483648)"},
      {"-8 >> 1", "Integer(-4)"},
      {"1 << 32", eval_error("integer overflow")},
      {"1 << -1", eval_error("integer overflow")},
      {"-1 << 31", "Integer(-2147483648)"},
      {"CAST(1 AS BIGINT) << 63", eval_error("integer overflow")},
      {"CAST(-1 AS BIGINT) << 63", "BigInt(-9223372036854775808)"},
      {"6 & CAST(3 AS BIGINT)", "BigInt(2)"},
      {"-1 | CAST(0 AS BIGINT)", "BigInt(-1)"},
      {"6 ^ 3", "Integer(5)"},
      {"NULL & 1", "Null"},
  });
}

// Dates, times and timestamps treat an interval differently. A date accepts only whole days
// besides months, a time of day wraps at midnight and refuses months, and a timestamp accepts
// every part.
TEST(EvaluatorOperatorSqlTest, DecimalsAndTemporalArithmetic) {
  // Decimal addition aligns scales first: 1.25 + 0.5 becomes 125 + 50 = 175 at scale 2. Month
  // steps clamp to the last day of the target month, so January 31 gives February 29 in 2024 but
  // February 28 in 2023. Subtracting two dates yields days, while subtracting two timestamps
  // yields only micros: 29 days is 29 * 86400000000 = 2505600000000. Adding 3 days 30 minutes to
  // 01:00 gives 01:30, because whole days vanish in the wrap.
  expect_sql({
      {"CAST('1.25' AS DECIMAL(5,2)) + CAST('0.5' AS DECIMAL(3,1))",
       "Decimal(DecimalValue { coefficient: 175, scale: 2 })"},
      {"CAST('1.5' AS DECIMAL(3,1)) * 3", "Decimal(DecimalValue { coefficient: 45, scale: 1 })"},
      {"CAST('1' AS DECIMAL(1,0)) / 3", "Decimal(DecimalValue { coefficient: 33333333333, scale: 11 })"},
      {"CAST('1' AS DECIMAL(5,2)) / 0", eval_error("division by zero")},
      {"CAST(CAST('2024-01-31' AS DATE) + INTERVAL '1 month' AS TEXT)", "Text(\"2024-02-29\")"},
      {"CAST(INTERVAL '1 month' + CAST('2023-01-31' AS DATE) AS TEXT)", "Text(\"2023-02-28\")"},
      {"CAST(CAST('2024-03-31' AS DATE) - INTERVAL '1 month' AS TEXT)", "Text(\"2024-02-29\")"},
      {"CAST(CAST('2024-01-01' AS DATE) + INTERVAL '48 hours' AS TEXT)", "Text(\"2024-01-03\")"},
      {"CAST('2024-03-01' AS DATE) - CAST('2024-02-01' AS DATE)", "Interval { months: 0, days: 29, micros: 0 }"},
      {"CAST('2024-01-01' AS DATE) + INTERVAL '36 hours'",
       eval_error("type mismatch: expected DATE with whole-day INTERVAL, got Date vs Interval")},
      {"CAST(CAST('23:00:00' AS TIME) + INTERVAL '2 hours' AS TEXT)", "Text(\"01:00:00.000000\")"},
      {"CAST(CAST('01:00:00' AS TIME) - INTERVAL '2 hours' AS TEXT)", "Text(\"23:00:00.000000\")"},
      {"CAST(CAST('01:00:00' AS TIME) + INTERVAL '3 days 30 minutes' AS TEXT)", "Text(\"01:30:00.000000\")"},
      {"CAST('01:00:00' AS TIME) + INTERVAL '1 month'", eval_error("type mismatch: expected Numeric, got Time vs Interval")},
      {"CAST('03:00:00' AS TIME) - CAST('01:30:00' AS TIME)", "Interval { months: 0, days: 0, micros: 5400000000 }"},
      {"CAST('2024-01-31 10:00:00' AS TIMESTAMP) + INTERVAL '1 month'", "Timestamp(1709200800000000)"},
      {"CAST('2024-02-29 10:00:00' AS TIMESTAMP) - CAST('2024-01-31 10:00:00' AS TIMESTAMP)",
       "Interval { months: 0, days: 0, micros: 2505600000000 }"},
      {"INTERVAL '1 month 2 days' + INTERVAL '3 days 1 hour'", "Interval { months: 1, days: 5, micros: 3600000000 }"},
      {"INTERVAL '1 month' - INTERVAL '2 days'", "Interval { months: 1, days: -2, micros: 0 }"},
  });
}

// Comparisons are exact across integers and floats, and JSON documents are
// equal exactly when their canonical texts are.
TEST(EvaluatorOperatorSqlTest, Comparisons) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; converting it would round to 2^53
  // and make these unequal pairs compare equal. FLOAT 0.1 differs from 0.1 because widening keeps
  // its coarser rounding, while 0.5 is exact in both. NaN raises an error instead of yielding
  // false, and NULL yields Null. One month ranks above 40 days, which a 30-day month could not
  // give. Reordered JSON keys still compare equal, but unequal documents have no order, so < on
  // them fails.
  expect_sql({
      {"9007199254740993 = 9007199254740992", "Boolean(false)"},
      {"9007199254740993 > 9007199254740992", "Boolean(true)"},
      {"9007199254740993 = 9007199254740992.0", "Boolean(false)"},
      {"9007199254740993 > 9007199254740992.0", "Boolean(true)"},
      {"9223372036854775807 < 9223372036854775808.0", "Boolean(true)"},
      {"-9223372036854775807 - 1 = -9223372036854775808.0", "Boolean(true)"},
      {"2 < 2.5", "Boolean(true)"},
      {"-3 > -3.5", "Boolean(true)"},
      {"1 = 1.0", "Boolean(true)"},
      {"CAST(0.1 AS FLOAT) = 0.1", "Boolean(false)"},
      {"CAST(0.5 AS FLOAT) = 0.5", "Boolean(true)"},
      {"1 <> CAST('1e300' AS DOUBLE)", "Boolean(true)"},
      {"1 < CAST('1e300' AS DOUBLE) * 10", "Boolean(true)"},
      {"1 = NULL", "Null"},
      {"0.0 * (CAST('1e308' AS DOUBLE) * 10) = 0.0 * (CAST('1e308' AS DOUBLE) * 10)",
       eval_error("type mismatch: expected Comparable, got \"Double\" vs \"Double\"")},
      {"0.0 * (CAST('1e308' AS DOUBLE) * 10) = 1", eval_error("type mismatch: expected Comparable, got \"Double\" vs \"Integer\"")},
      {"CAST('1.50' AS DECIMAL(5,2)) = CAST('1.5' AS DECIMAL(5,1))", "Boolean(true)"},
      {"CAST('2.0' AS DECIMAL(5,1)) > 1", "Boolean(true)"},
      {"CAST('1.5' AS DECIMAL(5,1)) = 1.5", "Boolean(true)"},
      {"'a' < 'ab'", "Boolean(true)"},
      {"'b' > 'ab'", "Boolean(true)"},
      {"FALSE < TRUE", "Boolean(true)"},
      {"CAST('2024-01-01' AS DATE) < CAST('2024-01-02' AS DATE)", "Boolean(true)"},
      {"INTERVAL '1 month' > INTERVAL '40 days'", "Boolean(true)"},
      {"CAST('{\"a\":1}' AS JSON) = CAST('{\"a\":2}' AS JSON)", "Boolean(false)"},
      {"CAST('{\"a\":1}' AS JSON) <> CAST('{\"a\":2}' AS JSON)", "Boolean(true)"},
      {"CAST('{\"b\":1, \"a\":2}' AS JSON) = CAST('{\"a\":2,\"b\":1}' AS JSON)", "Boolean(true)"},
      {"CAST('{\"a\":1}' AS JSON) < CAST('{\"a\":2}' AS JSON)",
       eval_error("type mismatch: expected Comparable, got \"Json\" vs \"Json\"")},
      {"[1, 2] = [1, 2]", eval_error("type mismatch: expected Comparable, got \"Vector\" vs \"Vector\"")},
  });
}

// One direct evaluation. The operands keep exactly the kinds given here, with no SQL typing to
// widen or reject them first.
struct ValueCase {
  Op op;
  SqlValue left;
  SqlValue right;
  // Holds the type the result must fit, needed for decimal arithmetic: its scale sets the rounding
  // and its precision the largest coefficient. When empty, the evaluator receives a null pointer.
  std::optional<RT> result_type;
  // Expected rendering, either the debug text of a value or the text from eval_error.
  std::string want;
};

// Several cases fix which check comes first when two could apply. A Null operand gives Null before
// a missing decimal result type is reported, and a Null shifted by text is Null. FALSE AND 1 is
// false because the left side decides, but 1 AND FALSE is a type error, as is NULL AND 1. Likewise
// TRUE OR 'x' is true while FALSE OR 0 fails.
TEST(EvaluatorOperatorValueTest, PairingsSqlCannotSpell) {
  // Five digits with two after the point, so the largest coefficient is 99999. Adding 999.99 and
  // 0.01 gives 100000, six digits, and is reported as an overflow.
  const RT dec_5_2 = RT::Decimal{5, 2};
  // Worked decimal cases: 1.005 at scale 2 becomes 1.01; -2 / 3 at scale 0 is -0.67 and becomes
  // -1; 1.5 * 1.5 is 225 at scale 2 and becomes 23 at scale 1. The product of two 10^-38 values
  // has scale 76, so reaching scale 37 drops 39 digits. Extremes guard the unchecked-looking
  // steps: the minimum integer divided by -1 has no positive counterpart, a time plus INT64_MAX
  // micros must fail before any wrap, and INT64_MAX as a timestamp fails even with a zero
  // interval.
  const std::vector<ValueCase> cases = {
      // Decimal arithmetic rounds half away from zero and checks the precision.
      {Op::Add, dec(1005, 3), V::integer(0), dec_5_2, dec(101, 2).debug_text()},
      {Op::Sub, dec(-1005, 3), V::integer(0), dec_5_2, dec(-101, 2).debug_text()},
      {Op::Add, dec(99999, 2), dec(1, 2), dec_5_2, eval_error("integer overflow")},
      {Op::Div, dec(1, 0), V::integer(3), RT::Decimal{10, 6}, dec(333333, 6).debug_text()},
      {Op::Div, dec(-2, 0), V::integer(3), RT::Decimal{10, 0}, dec(-1, 0).debug_text()},
      {Op::Div, dec(2, 0), V::integer(-3), RT::Decimal{10, 0}, dec(-1, 0).debug_text()},
      {Op::Div, dec(1, 0), V::integer(-3), RT::Decimal{10, 0}, dec(0, 0).debug_text()},
      {Op::Div, dec(60000, 5), dec(1, 0), RT::Decimal{10, 0}, dec(1, 0).debug_text()},
      {Op::Div, dec(1, 5), dec(1, 0), RT::Decimal{10, 0}, dec(0, 0).debug_text()},
      {Op::Div, dec(0, 0), dec(7, 0), RT::Decimal{10, 2}, dec(0, 2).debug_text()},
      {Op::Div, dec(5, 0), dec(0, 3), RT::Decimal{10, 2}, eval_error("division by zero")},
      {Op::Mul, dec(15, 1), dec(15, 1), RT::Decimal{5, 1}, dec(23, 1).debug_text()},
      {Op::Mul, dec(-15, 1), dec(15, 1), RT::Decimal{5, 1}, dec(-23, 1).debug_text()},
      {Op::Mul, V::bigint(std::numeric_limits<std::int64_t>::max()), dec(1, 0), RT::Decimal{38, 0},
       dec(std::numeric_limits<std::int64_t>::max(), 0).debug_text()},
      // More digits dropped than a coefficient holds leaves zero.
      {Op::Mul, dec(1, 38), dec(1, 38), RT::Decimal{38, 37}, dec(0, 37).debug_text()},
      {Op::Add, dec(1, 0), SqlValue{}, std::nullopt, "Null"},
      {Op::Add, dec(1, 0), V::integer(1), std::nullopt, eval_error("type mismatch: expected Numeric, got Decimal vs Integer")},
      {Op::Add, dec(1, 0), V::float64(1), dec_5_2, eval_error("type mismatch: expected Numeric, got Decimal vs Double")},
      {Op::Mod, dec(1, 0), V::integer(1), dec_5_2, eval_error("type mismatch: expected Integer/BigInt, got Decimal vs Integer")},
      // Integers and floats.
      {Op::Div, V::bigint(std::numeric_limits<std::int64_t>::min()), V::integer(-1), std::nullopt, eval_error("integer overflow")},
      {Op::Mod, V::integer(std::numeric_limits<std::int32_t>::min()), V::integer(-1), std::nullopt, eval_error("integer overflow")},
      {Op::Mod, V::float64(7.5), V::integer(2), std::nullopt, eval_error("type mismatch: expected Integer/BigInt, got Double vs Integer")},
      {Op::Mod, V::bigint(-7), V::integer(3), std::nullopt, "BigInt(-1)"},
      {Op::Div, V::float64(1), V::float64(kNaN), std::nullopt, "Double(NaN)"},
      {Op::Div, V::float32(1), V::float32(-0.0f), std::nullopt, eval_error("division by zero")},
      {Op::Add, V::text("1"), V::integer(1), std::nullopt, eval_error("type mismatch: expected Numeric, got Text vs Integer")},
      {Op::Sub, V::boolean(true), SqlValue{}, std::nullopt, "Null"},
      // Concatenation, logic and bits.
      {Op::StringConcat, V::text("a"), V::integer(1), std::nullopt, eval_error("type mismatch: expected Text, got Text vs Integer")},
      {Op::StringConcat, V::integer(1), SqlValue{}, std::nullopt, "Null"},
      {Op::And, SqlValue{}, V::integer(1), std::nullopt, eval_error("type mismatch: expected Boolean, got Null vs Integer")},
      {Op::And, V::boolean(false), V::integer(1), std::nullopt, "Boolean(false)"},
      {Op::And, V::boolean(true), V::text("x"), std::nullopt, eval_error("type mismatch: expected Boolean, got Boolean vs Text")},
      {Op::And, V::integer(1), V::boolean(false), std::nullopt, eval_error("type mismatch: expected Boolean, got Integer vs Boolean")},
      {Op::Or, V::boolean(true), V::text("x"), std::nullopt, "Boolean(true)"},
      {Op::Or, V::boolean(false), SqlValue{}, std::nullopt, "Null"},
      {Op::Or, SqlValue{}, V::boolean(true), std::nullopt, "Boolean(true)"},
      {Op::Or, V::boolean(false), V::integer(0), std::nullopt, eval_error("type mismatch: expected Boolean, got Boolean vs Integer")},
      {Op::BitAnd, V::text("a"), V::integer(1), std::nullopt, eval_error("type mismatch: expected Integer/BigInt, got Text vs Integer")},
      {Op::BitXor, V::bigint(-1), V::integer(1), std::nullopt, "BigInt(-2)"},
      // Shifts: the amount's range is checked before the left operand's kind.
      {Op::ShiftLeft, V::float64(1), V::integer(70), std::nullopt, eval_error("integer overflow")},
      {Op::ShiftLeft, V::float64(1), V::integer(2), std::nullopt, eval_error("type mismatch: expected Integer/BigInt, got Double vs Integer")},
      {Op::ShiftLeft, V::float64(1), V::bigint(2), std::nullopt, eval_error("type mismatch: expected Integer/BigInt, got Double vs Integer")},
      {Op::ShiftLeft, V::integer(1), V::text("2"), std::nullopt, eval_error("type mismatch: expected Integer/BigInt, got Integer vs Text")},
      {Op::ShiftRight, V::integer(-8), V::bigint(1), std::nullopt, "BigInt(-4)"},
      {Op::ShiftLeft, V::integer(1), V::bigint(40), std::nullopt, "BigInt(1099511627776)"},
      {Op::ShiftLeft, V::bigint(1), V::integer(64), std::nullopt, eval_error("integer overflow")},
      {Op::ShiftRight, SqlValue{}, V::text("x"), std::nullopt, "Null"},
      // Comparisons of kinds without an order between them.
      {Op::Eq, V::integer(1), V::text("1"), std::nullopt, eval_error("type mismatch: expected Comparable, got \"Integer\" vs \"Text\"")},
      {Op::Neq, date(0), timestamp(0), std::nullopt, eval_error("type mismatch: expected Comparable, got \"Date\" vs \"Timestamp\"")},
      {Op::Eq, V::array({V::integer(1)}), V::array({V::integer(1)}), std::nullopt, eval_error("type mismatch: expected Comparable, got \"Array\" vs \"Array\"")},
      {Op::LtEq, json(R"({"a":1})"), json(R"({"a":1})"), std::nullopt, "Boolean(true)"},
      {Op::Eq, V::float32(std::nanf("")), V::float64(1), std::nullopt, eval_error("type mismatch: expected Comparable, got \"Float\" vs \"Double\"")},
      {Op::Gt, dec(15, 1), V::float32(1.25f), std::nullopt, "Boolean(true)"},
      {Op::Eq, dec(1, 0), V::float64(kNaN), std::nullopt, eval_error("type mismatch: expected Comparable, got \"Decimal\" vs \"Double\"")},
      {Op::Lt, V::blob(std::string("a\0", 2)), V::blob("a\x01"), std::nullopt, "Boolean(true)"},
      {Op::Gt, V::float64(9007199254740992.0), V::bigint(9007199254740993), std::nullopt, "Boolean(false)"},
      {Op::Lt, V::float64(-0.5), V::integer(0), std::nullopt, "Boolean(true)"},
      {Op::Gt, V::float64(-0.5), V::integer(-1), std::nullopt, "Boolean(true)"},
      {Op::Eq, V::float64(-0.0), V::integer(0), std::nullopt, "Boolean(true)"},
      {Op::Lt, V::bigint(std::numeric_limits<std::int64_t>::min()), V::float64(-9.3e18), std::nullopt, "Boolean(false)"},
      {Op::Lt, V::integer(5), V::float64(std::numeric_limits<double>::infinity()), std::nullopt, "Boolean(true)"},
      // Temporal pairings SQL typing would not let through.
      {Op::Sub, interval(0, 0, 0), timestamp(0), std::nullopt, eval_error("type mismatch: expected Numeric, got Interval vs Timestamp")},
      {Op::Sub, date(0), interval(std::numeric_limits<std::int32_t>::min(), 0, 0), std::nullopt,
       eval_error("type mismatch: expected Numeric, got Date vs Interval")},
      {Op::Sub, date(0), interval(0, 0, kHour), std::nullopt, eval_error("type mismatch: expected DATE with whole-day INTERVAL, got Date vs Interval")},
      {Op::Add, date(0), interval(0, 0, -kDay), std::nullopt, date(-1).debug_text()},
      {Op::Add, date(std::numeric_limits<std::int32_t>::max()), interval(0, 1, 0), std::nullopt, eval_error("integer overflow")},
      {Op::Add, interval(0, 0, 0), time_of_day(5), std::nullopt, time_of_day(5).debug_text()},
      {Op::Sub, time_of_day(0), interval(0, 0, 1), std::nullopt, time_of_day(kDay - 1).debug_text()},
      {Op::Add, time_of_day(0), interval(0, 1, 0), std::nullopt, time_of_day(0).debug_text()},
      {Op::Add, time_of_day(1), interval(0, 0, std::numeric_limits<std::int64_t>::max()), std::nullopt, eval_error("integer overflow")},
      {Op::Add, interval(std::numeric_limits<std::int32_t>::max(), 0, 0), interval(1, 0, 0), std::nullopt, eval_error("integer overflow")},
      {Op::Sub, timestamp(std::numeric_limits<std::int64_t>::max()), timestamp(-1), std::nullopt, eval_error("integer overflow")},
      {Op::Sub, date(std::numeric_limits<std::int32_t>::min()), date(1), std::nullopt, eval_error("integer overflow")},
      {Op::Add, timestamp(-1), interval(0, 0, 1), std::nullopt, timestamp(0).debug_text()},
      {Op::Add, timestamp(0), interval(std::numeric_limits<std::int32_t>::min(), 0, 0), std::nullopt, eval_error("integer overflow")},
      {Op::Add, timestamp(0), interval(std::numeric_limits<std::int32_t>::max(), 0, 0), std::nullopt, eval_error("integer overflow")},
      {Op::Add, timestamp(std::numeric_limits<std::int64_t>::max()), interval(0, 0, 0), std::nullopt, eval_error("integer overflow")},
  };
  for (const auto& c : cases) {
    // The pointer refers into the cases vector, which outlives the call. Null stands for no result
    // type, which is what the non-decimal cases pass.
    const RT* type = c.result_type ? &*c.result_type : nullptr;
    // Rendering both outcomes to text lets one comparison cover values and errors. The operator
    // and operands are printed on failure, since the table rows have no names.
    EXPECT_EQ(render(binary_op::eval_binary_values_with_type(c.op, c.left, c.right, type)), c.want)
        << ast::enum_name(c.op) << " " << c.left.debug_text() << ", " << c.right.debug_text();
  }
}

TEST(EvaluatorOperatorValueTest, TimestampsCrossMonthEndsAndTheEpoch) {
  // 1969-12-31 23:00 plus one month and two hours is 1970-02-01 01:00.
  const std::int64_t before_epoch = -kHour;
  // The start lies on day -1 at 23:00. One month later is January 31 at 23:00, day 30, and the two
  // hours carry over midnight into day 31.
  const auto r = binary_op::add_timestamp_interval(before_epoch, 1, 0, 2 * kHour);
  EXPECT_EQ(render(r), timestamp(31 * kDay + kHour).debug_text());
  // The day is clamped after the months, then the days are added.
  const std::int64_t jan_31 = 30 * kDay;
  // January 31 is day 30. A month later clamps to February 28, day 58, and one more day is March
  // 1, day 59, which is 31 + 28. Without the clamp, February 31 would spill to March 3 and the sum
  // would end on day 62.
  EXPECT_EQ(render(binary_op::add_timestamp_interval(jan_31, 1, 1, 0)), timestamp((31 + 28) * kDay).debug_text());
}

// These helpers use an empty optional for "no answer", which callers must keep apart from real
// results such as zero, false or an unordered comparison.
TEST(EvaluatorOperatorValueTest, NumericHelpers) {
  // Coefficient 125 is divided by 10^2. The value is exact in binary, so plain equality is
  // suitable here.
  EXPECT_EQ(binary_op::numeric_as_f64(dec(125, 2)), 1.25);
  EXPECT_EQ(binary_op::numeric_as_f64(V::integer(-3)), -3.0);
  EXPECT_EQ(binary_op::numeric_as_f64(V::float32(0.5f)), 0.5);
  // Null and text both give an empty result; in particular the text "1" is not parsed as a number.
  EXPECT_EQ(binary_op::numeric_as_f64(SqlValue{}), std::nullopt);
  EXPECT_EQ(binary_op::numeric_as_f64(V::text("1")), std::nullopt);

  // Going through double would round the left side to 2^53 and report the two as equivalent.
  EXPECT_EQ(binary_op::numeric_order(V::bigint(9007199254740993), V::float64(9007199254740992.0)),
            std::partial_ordering::greater);
  // The swapped operands must give the mirrored answer, so the exact path has to work with the
  // float on either side.
  EXPECT_EQ(binary_op::numeric_order(V::float64(9007199254740992.0), V::bigint(9007199254740993)),
            std::partial_ordering::less);
  EXPECT_EQ(binary_op::numeric_order(V::integer(2), V::bigint(2)), std::partial_ordering::equivalent);
  EXPECT_EQ(binary_op::numeric_order(V::float32(1.5f), V::float64(1.5)), std::partial_ordering::equivalent);
  // Unordered means the pair is numeric but NaN has no place in the order. The empty result on the
  // next check means something else: this helper does not order a pair containing a decimal,
  // although SQL comparisons of decimals do work.
  EXPECT_EQ(binary_op::numeric_order(V::integer(1), V::float64(kNaN)), std::partial_ordering::unordered);
  EXPECT_EQ(binary_op::numeric_order(V::integer(1), dec(1, 0)), std::nullopt);

  // An empty optional is SQL's unknown. True AND unknown stays unknown, but false settles the
  // answer even when the other side is unknown.
  EXPECT_EQ(binary_op::truth_and(true, std::nullopt), std::nullopt);
  EXPECT_EQ(binary_op::truth_and(std::nullopt, false), false);
  EXPECT_EQ(binary_op::truth_and(true, true), true);
}

// Negation has one failing input per signed integer kind, the minimum, because its positive
// counterpart is one above the maximum. Decimal coefficients follow the same rule at the Int128
// minimum.
TEST(EvaluatorOperatorValueTest, UnaryOperatorsOverValues) {
  struct Case {
    ast::UnaryOp op;
    SqlValue operand;
    std::string want;
  };
  // Negating 0.0 must flip the sign bit and give -0.0, which computing 0 - x would not do. BitNot
  // of 0 sets every bit, which reads as -1 in two's complement, and a Null operand gives Null
  // rather than a type error.
  const std::vector<Case> cases = {
      {ast::UnaryOp::Minus, V::integer(std::numeric_limits<std::int32_t>::min()), eval_error("integer overflow")},
      {ast::UnaryOp::Minus, V::bigint(std::numeric_limits<std::int64_t>::min()), eval_error("integer overflow")},
      {ast::UnaryOp::Minus, dec(std::numeric_limits<Int128>::min(), 0), eval_error("integer overflow")},
      {ast::UnaryOp::Minus, V::float64(0.0), "Double(-0.0)"},
      {ast::UnaryOp::Minus, V::float64(kNaN), "Double(NaN)"},
      {ast::UnaryOp::Minus, V::float32(-2.5f), "Float(2.5)"},
      {ast::UnaryOp::Minus, interval(0, 1, 0), eval_error("type mismatch: expected Numeric, got Interval")},
      {ast::UnaryOp::Minus, V::text("1"), eval_error("type mismatch: expected Numeric, got Text")},
      {ast::UnaryOp::Not, V::integer(1), eval_error("type mismatch: expected Boolean, got Integer")},
      {ast::UnaryOp::BitNot, V::float64(1), eval_error("type mismatch: expected Integer/BigInt, got Double")},
      {ast::UnaryOp::BitNot, SqlValue{}, "Null"},
      {ast::UnaryOp::BitNot, V::bigint(0), "BigInt(-1)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(unary_op::eval_unary(c.op, c.operand)), c.want) << c.operand.debug_text();
  }
}

}  // namespace
}  // namespace quivel_sql::evaluator
