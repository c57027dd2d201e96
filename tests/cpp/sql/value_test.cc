/*
 * Fixes the behaviour of SqlValue and of the two payload types with rules of their own,
 * DecimalValue and JsonValue. For SqlValue it covers variant order, equality against partial
 * ordering, the type derived from a value, size estimates and debug text. The decimal tests follow
 * a coefficient and scale through parsing, rescaling, printing, comparison and the precision
 * check, mostly at the limits of 128 bits and 38 digits. JSON is checked for the canonical text
 * that its equality relies on.
 */
#include "sql/storage/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quivel_sql {
namespace {

using V = SqlValue;
using T = ResolvedType;

SqlValue dec(Int128 c, std::uint8_t s) { return DecimalValue{c, s}; }
// Dereferences the parse result unchecked, so pass only valid JSON.
SqlValue json_of(std::string_view text) { return *JsonValue::parse(text); }

// Builds constants too long for a C++ integer literal. It expects plain digits without a sign and
// does not check for overflow, so the number must stay within 2^127 - 1; any 38-digit number does.
Int128 big(std::string_view digits) {
  Int128 v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

TEST(SqlValueTest, TypeNamesFollowVariantPositions) {
  // The position in this list must equal the numeric value of kind(). The same numbers open the
  // binary records, for example 0D for Decimal at position 13, so reordering variants would also
  // change stored bytes.
  const std::vector<SqlValue> one_of_each = {
      V(), V::integer(1), V::bigint(1), V::float32(1), V::float64(1), V::text("a"), V::blob("a"), V::boolean(true),
      V::Timestamp{1}, V::Vector{{1.0f}}, V::Date{1}, V::Time{1}, IntervalValue{}, DecimalValue{}, json_of("1"),
      V::array({}), V::map({}), V::structure({})};
  const std::vector<std::string> names = {"Null", "Integer", "BigInt", "Float", "Double", "Text",
                                          "Blob", "Boolean", "Timestamp", "Vector", "Date", "Time",
                                          "Interval", "Decimal", "Json", "Array", "Map", "Struct"};
  // Stops the test before the loop could index past the end of a shorter list.
  ASSERT_EQ(one_of_each.size(), 18u);
  for (std::size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(static_cast<std::size_t>(one_of_each[i].kind()), i);
    EXPECT_EQ(one_of_each[i].type_name(), names[i]);
  }
}

TEST(SqlValueTest, EqualityAndOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    SqlValue a, b;
    bool equal;
    std::partial_ordering order;
  };
  using O = std::partial_ordering;
  // Equality and order are separate questions. Null equals Null but has no order, and 1.5 and 1.50
  // are unequal as values yet equivalent in order. Vectors, arrays and maps are unordered even
  // when equal, and map equality depends on entry order. Blob bytes compare as unsigned, so 0x80
  // is above 0x7f. One month ranks above 40 days, so intervals are not converted to a total number
  // of days.
  const std::vector<Case> cases = {
      {V::integer(1), V::bigint(1), false, O::unordered},
      {V(), V(), true, O::unordered},
      {V(), V::integer(1), false, O::unordered},
      {V::float64(nan), V::float64(nan), false, O::unordered},
      {V::float64(-0.0), V::float64(0.0), true, O::equivalent},
      {V::text("ab"), V::text("abc"), false, O::less},
      {V::text("abc"), V::text("b"), false, O::less},
      {V::blob("\x80"), V::blob("\x7f"), false, O::greater},
      {V::boolean(false), V::boolean(true), false, O::less},
      {IntervalValue{1, 0, 0}, IntervalValue{0, 40, 0}, false, O::greater},
      {json_of("{\"b\":1,\"a\":2}"), json_of(" { \"a\" : 2 , \"b\" : 1 } "), true, O::equivalent},
      {json_of("{\"a\":1}"), json_of("{\"a\":2}"), false, O::unordered},
      {dec(15, 1), dec(150, 2), false, O::equivalent},
      {dec(0, 2), dec(0, 0), false, O::equivalent},
      {V::Date{-1}, V::Date{2}, false, O::less},
      {V::Vector{{1, 2}}, V::Vector{{1, 2}}, true, O::unordered},
      {V::array({V::integer(1), V()}), V::array({V::integer(1), V()}), true, O::unordered},
      {V::map({{V::text("a"), V::integer(1)}, {V::text("b"), V::integer(2)}}),
       V::map({{V::text("b"), V::integer(2)}, {V::text("a"), V::integer(1)}}), false, O::unordered},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(c.a.partial_cmp(c.b), c.order) << c.a << " vs " << c.b;
  }
}

TEST(SqlValueTest, ResolvedTypes) {
  // The first element that is not Null decides the element type; the later Integer neither changes
  // it nor causes an error.
  EXPECT_EQ(V::array({V(), V::text("a"), V::integer(1)}).resolved_type(), T::array(T::Text{}));
  EXPECT_EQ(V::array({}).resolved_type(), T::array(T::Null{}));
  EXPECT_EQ(V::map({}).resolved_type(), T::map(T::Null{}, T::Null{}));
  // Keys and values are resolved separately: the key type comes from the second entry and the
  // value type from the first.
  EXPECT_EQ(V::map({{V(), V::integer(1)}, {V::text("k"), V()}}).resolved_type(), T::map(T::Text{}, T::Integer{}));
  // The dimension is the number of elements. The value holds no metric, so the type reports
  // Cosine.
  EXPECT_EQ(SqlValue(V::Vector{{1, 2, 3}}).resolved_type(), T(T::Vector{3, ast::VectorMetric::Cosine}));
  // The precision is reported as 38 even for a one-digit coefficient; only the scale comes from
  // the value.
  EXPECT_EQ(dec(1, 4).resolved_type(), T(T::Decimal{38, 4}));
  EXPECT_EQ(V::structure({{"a", V()}, {"b", V::boolean(true)}}).resolved_type(),
            T(T::Struct{{{"a", T::Null{}}, {"b", T::Boolean{}}}}));
}

TEST(SqlValueTest, EstimatedBytes) {
  // Two bytes for the field name plus four for the Integer. In the checks below, Null adds
  // nothing, a decimal counts sixteen bytes and one for the scale, and containers add no overhead
  // of their own.
  EXPECT_EQ(V::structure({{"ab", V::integer(1)}}).estimated_bytes(), 6u);
  EXPECT_EQ(V::map({{V::text("k"), V()}}).estimated_bytes(), 1u);
  EXPECT_EQ(dec(1, 1).estimated_bytes(), 17u);
  EXPECT_EQ(SqlValue(IntervalValue{}).estimated_bytes(), 16u);
  EXPECT_EQ(SqlValue(V::Vector{{1, 2, 3}}).estimated_bytes(), 12u);
  EXPECT_EQ(V::array({}).estimated_bytes(), 0u);
}

TEST(SqlValueTest, DebugTexts) {
  // The exponent is written 1e16 here, while tagged JSON writes 1e+16. The escape case passes its
  // length of 8 explicitly, because the text has a zero byte in the middle that would otherwise
  // cut it short.
  const std::vector<std::pair<SqlValue, std::string>> cases = {
      {V(), "Null"},
      {V::integer(5), "Integer(5)"},
      {V::Timestamp{0}, "Timestamp(0)"},
      {V::Date{-1}, "Date(-1)"},
      {V::Time{7}, "Time(7)"},
      {V::float64(1.5), "Double(1.5)"},
      {V::float32(1.0f), "Float(1.0)"},
      {V::float64(1e16), "Double(1e16)"},
      {V::float64(std::nan("")), "Double(NaN)"},
      {V::float64(-INFINITY), "Double(-inf)"},
      {V::text("ab"), "Text(\"ab\")"},
      {V::text(std::string("q\"\\\n\t\r\0x", 8)), "Text(\"q\\\"\\\\\\n\\t\\r\\0x\")"},
      {V::blob(std::string("\x01\x02\xff", 3)), "Blob([1, 2, 255])"},
      {V::blob(""), "Blob([])"},
      {V::boolean(false), "Boolean(false)"},
      {V::Vector{{1.0f, 0.5f}}, "Vector([1.0, 0.5])"},
      {IntervalValue{1, -2, 3}, "Interval { months: 1, days: -2, micros: 3 }"},
      {dec(1250, 2), "Decimal(DecimalValue { coefficient: 1250, scale: 2 })"},
      {json_of("1"), "Json(JsonValue(\"1\"))"},
      {V::array({V::integer(1), V()}), "Array([Integer(1), Null])"},
      {V::map({{V::text("k"), V::integer(1)}}), "Map([(Text(\"k\"), Integer(1))])"},
      {V::structure({{"a", V::integer(1)}}), "Struct([(\"a\", Integer(1))])"},
      {V::array({}), "Array([])"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(v.debug_text(), text);
}

TEST(DecimalValueTest, Parse) {
  struct Case {
    std::string text;
    std::optional<DecimalValue> want;
  };
  // 2^127 - 1, computed unsigned because 2^127 itself does not fit the signed type.
  const Int128 max = static_cast<Int128>((static_cast<unsigned __int128>(1) << 127) - 1);
  // The accepted range is symmetric: -max parses, but one lower is refused although Int128 could
  // hold it. Thirty-nine ones after the point would still fit 128 bits, at about 1.1 * 10^38, so
  // that refusal comes from the scale limit of 38. Surrounding Unicode spaces are trimmed, a digit
  // is required on at least one side of the point, and "-0.0" loses its sign but keeps scale 1.
  const std::vector<Case> cases = {
      {" +12.50 ", DecimalValue{1250, 2}},
      {"-.5", DecimalValue{-5, 1}},
      {"007", DecimalValue{7, 0}},
      {"5.", DecimalValue{5, 0}},
      {"-0.0", DecimalValue{0, 1}},
      {"\u00a012\u3000", DecimalValue{12, 0}},
      {"0." + std::string(38, '1'), DecimalValue{big(std::string(38, '1')), 38}},
      {"170141183460469231731687303715884105727", DecimalValue{max, 0}},
      {"-170141183460469231731687303715884105727", DecimalValue{-max, 0}},
      {"170141183460469231731687303715884105728", std::nullopt},
      {"-170141183460469231731687303715884105728", std::nullopt},
      {"0." + std::string(39, '1'), std::nullopt},
      {"1.2.3", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"-.", std::nullopt},
      {"+-1", std::nullopt},
      {"1e5", std::nullopt},
      {"1,5", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecimalValue::parse(c.text), c.want) << c.text;
}

TEST(DecimalValueTest, RescalePrintCompareAndPrecision) {
  EXPECT_EQ(DecimalValue({5, 0}).rescale(39), std::nullopt);
  // Zero would fit at any scale, so this shows that the limit of 38 applies to the scale itself.
  EXPECT_EQ(DecimalValue({0, 0}).rescale(39), std::nullopt);
  EXPECT_EQ(DecimalValue({1, 0}).rescale(38), (DecimalValue{big("1" + std::string(38, '0')), 38}));
  // 2 * 10^38 is above the 128-bit maximum of about 1.7 * 10^38, while 10^38 in the check before
  // still fits.
  EXPECT_EQ(DecimalValue({2, 0}).rescale(38), std::nullopt);
  // This is 1.5 with 38 decimals, and halves round away from zero, giving 2. In the same way 1.25
  // becomes 1.3 and -1.25 becomes -1.3, while 1.24 drops to 1.2.
  EXPECT_EQ(DecimalValue({big("15" + std::string(37, '0')), 38}).rescale(0), (DecimalValue{2, 0}));
  EXPECT_EQ(DecimalValue({125, 2}).rescale(1), (DecimalValue{13, 1}));
  EXPECT_EQ(DecimalValue({-125, 2}).rescale(1), (DecimalValue{-13, 1}));
  EXPECT_EQ(DecimalValue({-124, 2}).rescale(1), (DecimalValue{-12, 1}));
  EXPECT_EQ(DecimalValue({124, 2}).rescale(1), (DecimalValue{12, 1}));
  EXPECT_EQ(DecimalValue({15, 1}).rescale(3), (DecimalValue{1500, 3}));
  EXPECT_EQ(DecimalValue({99, 2}).rescale(0), (DecimalValue{1, 0}));

  // The scale sets the number of printed decimals: trailing zeros stay, and short coefficients are
  // padded, so -5 at scale 3 gives -0.005.
  const std::vector<std::pair<DecimalValue, std::string>> texts = {
      {{-5, 3}, "-0.005"}, {{0, 2}, "0.00"}, {{100, 0}, "100"}, {{100, 2}, "1.00"},
      {{12345, 2}, "123.45"}, {{123, 3}, "0.123"}, {{42, 0}, "42"}, {{-7, 0}, "-7"}};
  for (const auto& [d, text] : texts) EXPECT_EQ(d.to_string(), text);

  using S = std::strong_ordering;
  // Compares by numeric value across scales, so 1.5 and 1.50 are equal here although == on
  // SqlValue tells them apart.
  EXPECT_EQ(DecimalValue::cmp_numeric({15, 1}, {150, 2}), S::equal);
  EXPECT_EQ(DecimalValue::cmp_numeric({5, 2}, {5, 1}), S::less);
  EXPECT_EQ(DecimalValue::cmp_numeric({10, 0}, {999, 2}), S::greater);
  EXPECT_EQ(DecimalValue::cmp_numeric({-2, 0}, {-15, 1}), S::less);
  EXPECT_EQ(DecimalValue::cmp_numeric({0, 2}, {0, 0}), S::equal);
  EXPECT_EQ(DecimalValue::cmp_numeric({-1, 0}, {0, 3}), S::less);

  EXPECT_TRUE(DecimalValue({0, 5}).fits_precision(1));
  // Precision counts the digits of the coefficient on both sides of the point: 123.45 has five.
  EXPECT_FALSE(DecimalValue({12345, 2}).fits_precision(4));
  EXPECT_TRUE(DecimalValue({-9999, 0}).fits_precision(4));
}

// The digit count of the coefficient against the precision, at the edges
// of every width: zero counts as one digit, the sign as none.
TEST(DecimalValueTest, FitsPrecisionAtEveryWidth) {
  Int128 power = 1;  // 10^p
  // The bound of 38 keeps power inside Int128: the last step reaches 10^38, and one more
  // multiplication would overflow.
  for (std::uint8_t p = 1; p <= 38; ++p) {
    power *= 10;
    EXPECT_TRUE(DecimalValue({power - 1, 0}).fits_precision(p)) << int(p);
    EXPECT_TRUE(DecimalValue({1 - power, 3}).fits_precision(p)) << int(p);
    EXPECT_FALSE(DecimalValue({power, 0}).fits_precision(p)) << int(p);
    EXPECT_FALSE(DecimalValue({-power, 0}).fits_precision(p)) << int(p);
    EXPECT_TRUE(DecimalValue({power, 0}).fits_precision(static_cast<std::uint8_t>(p + 1))) << int(p);
  }
  EXPECT_FALSE(DecimalValue({0, 0}).fits_precision(0));
  EXPECT_TRUE(DecimalValue({0, 0}).fits_precision(1));
  const Int128 max = ~(static_cast<Int128>(1) << 127);
  // Written as -max - 1 because the magnitude of the minimum has no positive Int128 counterpart. A
  // digit count that simply negated its input would overflow on this value, which is why it is
  // tested next to max; both have 39 digits.
  const Int128 min = -max - 1;
  EXPECT_FALSE(DecimalValue({max, 0}).fits_precision(38));
  EXPECT_TRUE(DecimalValue({max, 0}).fits_precision(39));
  EXPECT_FALSE(DecimalValue({min, 0}).fits_precision(38));
  EXPECT_TRUE(DecimalValue({min, 0}).fits_precision(39));
  EXPECT_TRUE(DecimalValue({min, 0}).fits_precision(255));
}

TEST(JsonValueTest, CanonicalText) {
  // Keys are sorted at each level, whitespace goes, and a repeated key keeps its last value.
  // Numbers keep their spelling, so 1.50, 1E+05 and -0 survive and long integers lose no digits.
  // String escapes are decoded where the character can stand as it is.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"( { "b" : [ 1 , {"d":2,"c":3} ], "a" : null } )", R"({"a":null,"b":[1,{"c":3,"d":2}]})"},
      {"[1.50, 1E+05, -0, 123456789012345678901234567890123456789]",
       "[1.50,1E+05,-0,123456789012345678901234567890123456789]"},
      {R"({"k":1,"k":2,"a":0})", R"({"a":0,"k":2})"},
      {R"("\u00e9\/")", "\"\u00e9/\""},
  };
  for (const auto& [in, out] : cases) {
    auto v = JsonValue::parse(in);
    ASSERT_TRUE(v) << in;
    EXPECT_EQ(v->text(), out);
  }
  // A complete value followed by more text is an error, reported at the first extra character: the
  // x in column 5.
  auto bad = JsonValue::parse("[1] x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "trailing characters at line 1 column 5");
}

}  // namespace
}  // namespace quivel_sql
