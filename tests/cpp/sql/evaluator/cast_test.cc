/*
 * Checks value conversion by calling coerce_value_depth with a value, a target type and a starting
 * depth of 0. Results are compared as text: render turns either outcome into a string, and cannot
 * builds the string expected for a refusal. A large table covers the scalar, vector and simple
 * nested conversions, and separate tests cover struct fields, map keys, the ends of the calendar,
 * and the limits on size and nesting. Nothing mutable is shared between tests.
 */
#include "sql/evaluator/cast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/calendar.h"

namespace quivel_sql::evaluator {
namespace {

using RT = ResolvedType;
using V = SqlValue;

// The "error: " prefix keeps a refusal from matching a converted value, and it must stay the same
// as the prefix that cannot adds.
std::string render(const std::expected<SqlValue, ExecutorError>& r) {
  return r ? r->debug_text() : "error: " + r.error().message();
}

// The error text of a refusal, as cast_error_from renders it.
std::string cannot(std::string_view from, std::string_view to, std::string_view reason) {
  // Going through the real error types means cases state only the source, the target and the
  // reason. A change to the surrounding wording therefore does not touch the table.
  return "error: " + ExecutorError::evaluation(
                         EvaluationError::CannotCast{std::string(from), std::string(to), std::string(reason)})
                         .message();
}

// Performs no scale check, which lets the table build a decimal of scale 39 and see the cast
// refuse it.
DecimalValue dec(Int128 coefficient, std::uint8_t scale) { return DecimalValue{coefficient, scale}; }

// Rounding depends on the target. Integer targets cut the fraction off, so -2.9 gives -2 and
// -12.99 gives -12, while DECIMAL targets round halves away from zero, so 1.25 and -1.25 at scale
// 1 give 1.3 and -1.3.
TEST(CastEngineTest, Matrix) {
  // A NaN is refused by the integer, boolean and decimal targets, yet TEXT accepts it and writes
  // NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    SqlValue value;
    RT target;
    std::string expected;  // the converted value's debug text, or the error
  };
  // Text bound for INTEGER is read as a BIGINT first, so "3000000000" is refused with BigInt as
  // its source. The double -2^63 fits BIGINT exactly, while 9.3e18 exceeds the maximum. Text too
  // large for a double is refused, but text too small becomes zero. For intervals, 1 year 2 months
  // is 14 months, and 04:05:06.5 is 14706.5 seconds, or 14706500000 micros. A failing array
  // element reports its own types, Text to INTEGER, not those of the array. NULL converts to NULL,
  // but never to the Null type.
  const std::vector<Case> cases = {
      // INTEGER and BIGINT
      {V::bigint(3'000'000'000), RT::Integer{}, cannot("BigInt", "INTEGER", "value is out of range")},
      {V::text("3000000000"), RT::Integer{}, cannot("BigInt", "INTEGER", "value is out of range")},
      {V::float64(-2.9), RT::Integer{}, V::integer(-2).debug_text()},
      {V::text(" +42 "), RT::BigInt{}, V::bigint(42).debug_text()},
      {V::text("4.0"), RT::Integer{}, cannot("Text", "INTEGER", "invalid integer text")},
      {V::text("-"), RT::Integer{}, cannot("Text", "INTEGER", "invalid integer text")},
      {V::text("--5"), RT::Integer{}, cannot("Text", "INTEGER", "invalid integer text")},
      {V::text("+-5"), RT::BigInt{}, cannot("Text", "BIGINT", "invalid integer text")},
      {V::text(""), RT::BigInt{}, cannot("Text", "BIGINT", "invalid integer text")},
      {V::text("9223372036854775808"), RT::BigInt{}, cannot("Text", "BIGINT", "invalid integer text")},
      {V::text("-9223372036854775808"), RT::BigInt{}, V::bigint(std::numeric_limits<std::int64_t>::min()).debug_text()},
      {V::float64(9.3e18), RT::BigInt{}, cannot("Double", "BIGINT", "non-finite or out-of-range numeric value")},
      {V::float64(-9.223372036854775808e18), RT::BigInt{},
       V::bigint(std::numeric_limits<std::int64_t>::min()).debug_text()},
      {V::float64(nan), RT::BigInt{}, cannot("Double", "BIGINT", "non-finite or out-of-range numeric value")},
      {V::boolean(true), RT::Integer{}, V::integer(1).debug_text()},
      {SqlValue(V::Timestamp{1'000'000}), RT::BigInt{}, V::bigint(1'000'000).debug_text()},
      {SqlValue(dec(-1299, 2)), RT::BigInt{}, V::bigint(-12).debug_text()},
      {SqlValue(dec(1, 39)), RT::BigInt{}, cannot("Decimal", "BIGINT", "decimal scale is out of range")},
      {V::blob("x"), RT::Integer{}, cannot("Blob", "INTEGER", "conversion is not supported")},
      // FLOAT and DOUBLE
      {V::text("nan"), RT::Double{}, cannot("Text", "DOUBLE", "non-finite numeric value")},
      {V::text("1e400"), RT::Double{}, cannot("Text", "DOUBLE", "non-finite numeric value")},
      {V::text(" -1.5E2 "), RT::Double{}, V::float64(-150).debug_text()},
      {V::text("1e"), RT::Double{}, cannot("Text", "DOUBLE", "invalid floating-point text")},
      {V::text("0x10"), RT::Double{}, cannot("Text", "DOUBLE", "invalid floating-point text")},
      {V::text("--5"), RT::Double{}, cannot("Text", "DOUBLE", "invalid floating-point text")},
      {V::text("+-inf"), RT::Double{}, cannot("Text", "DOUBLE", "invalid floating-point text")},
      {V::text("nan(1)"), RT::Double{}, cannot("Text", "DOUBLE", "invalid floating-point text")},
      {V::text("-Infinity"), RT::Double{}, cannot("Text", "DOUBLE", "non-finite numeric value")},
      // Too small for a double is zero, with or without an exponent.
      {V::text("1e-400"), RT::Double{}, V::float64(0.0).debug_text()},
      {V::text("0." + std::string(400, '0') + "1"), RT::Double{}, V::float64(0.0).debug_text()},
      {V::text(std::string(400, '9') + ".5"), RT::Double{}, cannot("Text", "DOUBLE", "non-finite numeric value")},
      {V::text(".5"), RT::Float{}, V::float32(0.5f).debug_text()},
      {V::float64(1e39), RT::Float{}, cannot("Double", "FLOAT", "value is out of range")},
      {V::float32(std::numeric_limits<float>::quiet_NaN()), RT::Float{}, cannot("Float", "FLOAT", "non-finite numeric value")},
      {SqlValue(dec(125, 2)), RT::Double{}, V::float64(1.25).debug_text()},
      // TEXT
      {V::boolean(true), RT::Text{}, V::text("true").debug_text()},
      {V::float64(0.1), RT::Text{}, V::text("0.1").debug_text()},
      {V::float64(2.0), RT::Text{}, V::text("2").debug_text()},
      {V::float64(-0.0), RT::Text{}, V::text("-0").debug_text()},
      {V::float64(1e21), RT::Text{}, V::text("1000000000000000000000").debug_text()},
      {V::float32(0.1f), RT::Text{}, V::text("0.1").debug_text()},
      {V::float64(-std::numeric_limits<double>::infinity()), RT::Text{}, V::text("-inf").debug_text()},
      {V::float64(nan), RT::Text{}, V::text("NaN").debug_text()},
      {SqlValue(V::Timestamp{1'000'000}), RT::Text{}, V::text("1000000").debug_text()},
      {SqlValue(V::Time{12LL * 3'600'000'000}), RT::Text{}, V::text("12:00:00.000000").debug_text()},
      {SqlValue(V::Time{86'400'000'000}), RT::Text{}, cannot("Time", "TEXT", "time is out of range")},
      {SqlValue(V::Date{0}), RT::Text{}, V::text("1970-01-01").debug_text()},
      {SqlValue(IntervalValue{1, 2, 3}), RT::Text{}, V::text("1 months 2 days 3 microseconds").debug_text()},
      {SqlValue(dec(5, 3)), RT::Text{}, V::text("0.005").debug_text()},
      {SqlValue(dec(-1250, 2)), RT::Text{}, V::text("-12.50").debug_text()},
      {V::blob("\xff"), RT::Text{}, cannot("Blob", "TEXT", "invalid UTF-8")},
      {V::array({V::integer(1)}), RT::Text{}, cannot("Array", "TEXT", "conversion is not supported")},
      // BLOB and BOOLEAN
      {V::text("abc"), RT::Blob{}, V::blob("abc").debug_text()},
      {V::integer(1), RT::Blob{}, cannot("Integer", "BLOB", "conversion is not supported")},
      {V::text(" Yes "), RT::Boolean{}, V::boolean(true).debug_text()},
      {V::text("0"), RT::Boolean{}, V::boolean(false).debug_text()},
      {V::text("on"), RT::Boolean{}, cannot("Text", "BOOLEAN", "invalid boolean text")},
      {V::text(""), RT::Boolean{}, cannot("Text", "BOOLEAN", "invalid boolean text")},
      {V::float64(-0.0), RT::Boolean{}, V::boolean(false).debug_text()},
      {V::float64(nan), RT::Boolean{}, cannot("Double", "BOOLEAN", "non-finite numeric value")},
      // DECIMAL
      {V::float64(1.25), RT::Decimal{3, 1}, SqlValue(dec(13, 1)).debug_text()},
      {V::float64(-1.25), RT::Decimal{3, 1}, SqlValue(dec(-13, 1)).debug_text()},
      {V::integer(123), RT::Decimal{2, 0}, cannot("Integer", "DECIMAL(2,0)", "decimal precision overflow")},
      {V::text("1e5"), RT::Decimal{10, 0}, cannot("Text", "DECIMAL(10,0)", "invalid decimal text")},
      {V::float64(nan), RT::Decimal{10, 0}, cannot("Double", "DECIMAL(10,0)", "conversion is not supported")},
      {V::boolean(true), RT::Decimal{10, 0}, cannot("Boolean", "DECIMAL(10,0)", "conversion is not supported")},
      // JSON
      {V::text(R"({"b":1,"a":2})"), RT::Json{}, SqlValue(*JsonValue::parse(R"({"a":2,"b":1})")).debug_text()},
      {V::integer(1), RT::Json{}, cannot("Integer", "JSON", "conversion is not supported")},
      // nested and vector
      {V::integer(1), RT::array(RT::Integer{}), cannot("Integer", "ARRAY<INTEGER>", "expected ARRAY")},
      {V::array({V::text("1"), V::text("x")}), RT::array(RT::Integer{}),
       cannot("Text", "INTEGER", "invalid integer text")},
      {SqlValue(V::Vector{{1.0f, 2.0f}}), RT::Vector{3, ast::VectorMetric::L2},
       cannot("Vector", RT(RT::Vector{3, ast::VectorMetric::L2}).to_string(), "vector dimension does not match")},
      {SqlValue(V::Vector{{1.0f, std::numeric_limits<float>::infinity()}}), RT::Vector{2, ast::VectorMetric::L2},
       cannot("Vector", RT(RT::Vector{2, ast::VectorMetric::L2}).to_string(), "vector contains a non-finite value")},
      // INTERVAL
      {V::text("1 year 2 months 3 days 04:05:06.5"), RT::Interval{},
       SqlValue(IntervalValue{14, 3, 14706500000}).debug_text()},
      {SqlValue(IntervalValue{14, 3, 14706500000}), RT::Text{},
       V::text("14 months 3 days 14706500000 microseconds").debug_text()},
      {V::text("3 Days"), RT::Interval{}, SqlValue(IntervalValue{0, 3, 0}).debug_text()},
      {V::text("3 DAYS"), RT::Interval{}, cannot("Text", "INTERVAL", "invalid interval unit")},
      {V::integer(3), RT::Interval{}, cannot("Integer", "INTERVAL", "conversion is not supported")},
      // NULL
      {SqlValue{}, RT::Integer{}, SqlValue{}.debug_text()},
      {SqlValue{}, RT::Null{}, cannot("Null", "NULL", "NULL is not a cast target")},
      {V::integer(1), RT::Null{}, cannot("Integer", "NULL", "NULL is not a cast target")},
  };
  for (const auto& c : cases) {
    // The top-level call starts at depth 0. The value and target are printed on failure to
    // identify the row.
    EXPECT_EQ(render(coerce_value_depth(c.value, c.target, 0)), c.expected)
        << c.value.debug_text() << " to " << c.target.to_string();
  }
}

// Fields are not looked up by name or reordered: each position must carry the same name as in the
// target, and case matters, so "A" does not match "a".
TEST(CastEngineTest, StructsPairFieldsByPositionAndName) {
  const RT target = RT::Struct{{{"a", RT::Integer{}}, {"b", RT::Text{}}}};
  const auto ok = coerce_value_depth(V::structure({{"a", V::text("7")}, {"b", V::integer(1)}}), target, 0);
  // Stops the test before the dereference below, which is undefined for a result holding an error.
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // Both fields change kind in opposite directions, showing that each one is converted to its own
  // field type.
  EXPECT_EQ(ok->debug_text(), V::structure({{"a", V::integer(7)}, {"b", V::text("1")}}).debug_text());
  EXPECT_EQ(render(coerce_value_depth(V::structure({{"A", V::integer(1)}, {"b", V::text("x")}}), target, 0)),
            cannot("Struct", target.to_string(), "struct field name mismatch"));
  // A missing field is refused, not filled with NULL.
  EXPECT_EQ(render(coerce_value_depth(V::structure({{"a", V::integer(1)}}), target, 0)),
            cannot("Struct", target.to_string(), "struct field count mismatch"));
}

TEST(CastEngineTest, MapKeysMustNotBeNull) {
  // Key and value types differ on purpose, so mixing up the two conversions would show in the
  // result.
  const RT target = RT::map(RT::Text{}, RT::Integer{});
  // The refusal names Null as the source but the whole map type as the target, unlike a failing
  // array element, which names the element type.
  EXPECT_EQ(render(coerce_value_depth(V::map({{SqlValue{}, V::integer(1)}}), target, 0)),
            cannot("Null", target.to_string(), "map keys must not be NULL"));
  const auto ok = coerce_value_depth(V::map({{V::integer(1), V::text("2")}}), target, 0);
  ASSERT_TRUE(ok.has_value());
  // Keys are converted like values: the integer key 1 becomes the text "1", while the text "2"
  // becomes the integer 2.
  EXPECT_EQ(ok->debug_text(), V::map({{V::text("1"), V::integer(2)}}).debug_text());
}

// Years 0 to 9999 print as four digits without a sign. Later years gain a plus and earlier ones a
// minus, still padded to four digits, as in -0001. Year 0 exists, so the day before 0000-01-01
// falls in year -1.
TEST(CastEngineTest, DateTextAtTheEndsOfTheCalendar) {
  namespace cal = quivel_core::calendar;
  struct Case {
    // Kept in 64 bits like the calendar arithmetic; the cast below narrows it. Even one day past
    // either end is around 96 million days from the epoch, well within 32 bits.
    std::int64_t days;
    std::string expected;
  };
  // The first and last valid days are paired with their outer neighbours, so an off-by-one in the
  // range check fails on one side or the other.
  const std::vector<Case> cases = {
      {cal::kMinDay, V::text("-262144-01-01").debug_text()},
      {cal::kMaxDay, V::text("+262143-12-31").debug_text()},
      {cal::days_from_civil(-1, 12, 31), V::text("-0001-12-31").debug_text()},
      {cal::days_from_civil(0, 1, 1), V::text("0000-01-01").debug_text()},
      {cal::days_from_civil(10000, 1, 1), V::text("+10000-01-01").debug_text()},
      {cal::kMinDay - 1, cannot("Date", "TEXT", "date is out of range")},
      {cal::kMaxDay + 1, cannot("Date", "TEXT", "date is out of range")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(coerce_value_depth(SqlValue(V::Date{static_cast<std::int32_t>(c.days)}), RT::Text{}, 0)),
              c.expected)
        << c.days;
  }
}

TEST(CastEngineTest, Limits) {
  // Starts exactly at the limit, which must still convert. Adding one element then crosses it, so
  // the bound is inclusive.
  std::vector<SqlValue> elements(kMaxCastElements, V::integer(1));
  EXPECT_TRUE(coerce_value_depth(V::array(elements), RT::array(RT::BigInt{}), 0).has_value());
  elements.push_back(V::integer(1));
  EXPECT_EQ(render(coerce_value_depth(V::array(elements), RT::array(RT::BigInt{}), 0)),
            cannot("Array", "ARRAY<BIGINT>", "array exceeds 100000 elements"));

  // 16 levels of arrays around an integer convert; 17 do not.
  auto nested = [](int levels) {
    // The value and its type are wrapped together, so they always have the same number of array
    // levels and only the depth can cause a refusal.
    SqlValue v = V::integer(1);
    RT t = RT::Integer{};
    for (int i = 0; i < levels; ++i) {
      v = V::array({v});
      t = RT::array(t);
    }
    return std::pair{v, t};
  };
  // All entries share the key 1. The limit counts entries, not distinct keys, and after one is
  // removed the map converts despite its duplicates.
  std::vector<MapEntry> entries(kMaxCastElements + 1, MapEntry{V::integer(1), V::integer(2)});
  EXPECT_EQ(render(coerce_value_depth(V::map(entries), RT::map(RT::BigInt{}, RT::BigInt{}), 0)),
            cannot("Map", "MAP<BIGINT,BIGINT>", "map exceeds 100000 entries"));
  entries.pop_back();
  EXPECT_TRUE(coerce_value_depth(V::map(entries), RT::map(RT::BigInt{}, RT::BigInt{}), 0).has_value());

  auto [v16, t16] = nested(16);
  EXPECT_TRUE(coerce_value_depth(v16, t16, 0).has_value());
  auto [v17, t17] = nested(17);
  const auto deep = coerce_value_depth(v17, t17, 0);
  // Reading error() is only valid on a failed result, so a success must end the test here.
  ASSERT_FALSE(deep.has_value());
  // Only the reason is checked, which leaves open which level's types the message names.
  EXPECT_NE(deep.error().message().find("nested value exceeds depth 16"), std::string::npos);
}

}  // namespace
}  // namespace quivel_sql::evaluator
