/*
 * Tests the conversions between JSON text, the Tree that parse_json builds, and SQL values. Text
 * is parsed into a Tree and written back by encode, sql_to_json and json_to_sql cross between
 * trees and SQL values, and encode_object_pairs writes an object straight from a flat list of
 * labels and values. The small helpers turn results and failures into strings, so that whole
 * messages can be compared. Several tests sit exactly on a limit of size, nesting depth or number
 * range and then step one past it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "sql/evaluator/json_value.h"

namespace quivel_sql::evaluator::json {
namespace {

using V = SqlValue;

template <class T>
std::string error_text(const ExecutorResult<T>& r) {
  // A result without an error gives a marker text, since error() must not be called on it. A call
  // that wrongly succeeds then shows up as an ordinary mismatch.
  return r ? std::string("<no error>") : r.error().message();
}

// Takes the function name in upper case, although the calls under test pass it in lower case: the
// message must convert it.
std::string invalid_text(std::string_view function, std::string_view reason) {
  return "evaluation error: invalid argument for " + std::string(function) + ": " + std::string(reason);
}

Tree parsed(std::string_view text) {
  auto t = parse_json("test", text);
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
  // void. After a failure the caller goes on with an empty Tree.
  EXPECT_TRUE(t.has_value()) << text << ": " << error_text(t);
  return t ? std::move(*t) : Tree();
}

// Returns either the JSON text or the conversion's error message, so accepted and refused values
// can use the same helper. The result of encode is not checked, which suits small values only.
std::string json_of(const SqlValue& v) {
  auto tree = sql_to_json(v);
  if (!tree) return tree.error().message();
  return *encode("test", *tree);
}

// Dereferences the parse result directly, so the text must be a valid decimal.
SqlValue decimal(std::string_view text) { return *DecimalValue::parse(text); }

TEST(JsonValueConversionTest, ParseLimitsAndShape) {
  // A valid document of exactly the limit reads; one byte more is refused
  // before it is read.
  std::string exact(kMaxJsonBytes, 'a');
  // Overwriting both ends with quotes turns the run of letters into a JSON string without changing
  // its length.
  exact.front() = exact.back() = '"';
  EXPECT_TRUE(parse_json("json_extract", exact).has_value());
  // Whitespace after a document is allowed, so the extra space can only be refused for its size.
  EXPECT_EQ(error_text(parse_json("json_extract", exact + " ")),
            invalid_text("JSON_EXTRACT", "JSON input exceeds 1048576 bytes"));

  EXPECT_TRUE(parse_json("f", " [1,2] \n").has_value());
  // rfind with position 0 looks for a match at the start alone. Only our own prefix is compared;
  // the parser's wording after it is left open.
  EXPECT_EQ(error_text(parse_json("f", "[1,2] x")).rfind(invalid_text("F", "invalid JSON: "), 0), 0u);
  // 127 nested arrays are the deepest that still parse; with 128 the text is reported as invalid
  // JSON.
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_json("f", deep127).has_value());
  EXPECT_EQ(error_text(parse_json("f", deep128)).rfind(invalid_text("F", "invalid JSON: "), 0), 0u);
}

TEST(JsonValueConversionTest, EncodeKeepsOrderAndNumberTexts) {
  EXPECT_EQ(*encode("f", parsed("{\"b\":1,\"a\":2}")), "{\"b\":1,\"a\":2}");
  // Numbers keep their spelling in the tree: 1.50 retains its zero, 1E2 its capital letter and -0
  // its sign.
  EXPECT_EQ(*encode("f", parsed("[1.50, 1E2, -0]")), "[1.50,1E2,-0]");
  // A repeated name keeps its first place and takes the later value.
  EXPECT_EQ(*encode("f", parsed("{\"a\":1,\"b\":2,\"a\":3}")), "{\"a\":3,\"b\":2}");
  // The tree is built directly, so parse_json's input limit plays no part. The two quotes added on
  // writing take the text to 1,048,578 bytes.
  const Tree huge = Tree::string(std::string(kMaxJsonBytes, 'x'));
  EXPECT_EQ(error_text(encode("json_group_array", huge)),
            invalid_text("JSON_GROUP_ARRAY", "JSON output exceeds 1048576 bytes"));
}

TEST(JsonValueConversionTest, SqlToJson) {
  struct Case {
    SqlValue value;
    std::string json;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it shows that integers are not
  // passed through one. Decimals keep their scale, as in 12.50. A map with a repeated key keeps
  // the first position and the last value: a, b, a with 1, 2, 3 gives {"a":3,"b":2}.
  const std::vector<Case> cases = {
      {V(), "null"},
      {V::integer(-5), "-5"},
      {V::bigint(9007199254740993), "9007199254740993"},
      {V::float64(2), "2.0"},
      {V::float64(0.5), "0.5"},
      {V::float64(1e16), "1e+16"},
      {V::float64(1.5e-7), "1.5e-7"},
      {V::float32(0.5f), "0.5"},
      {V::float32(0.1f), "0.10000000149011612"},
      {V::text("a\"b"), "\"a\\\"b\""},
      {V::boolean(true), "true"},
      {decimal("12.50"), "12.50"},
      {decimal("-0.005"), "-0.005"},
      {SqlValue(*JsonValue::parse("{\"b\":[1,2],\"a\":null}")), "{\"a\":null,\"b\":[1,2]}"},
      {V::array({V::integer(1), V(), V::array({V::text("x")})}), "[1,null,[\"x\"]]"},
      {V::map({{V::text("a"), V::integer(1)}, {V::text("b"), V::integer(2)}, {V::text("a"), V::integer(3)}}),
       "{\"a\":3,\"b\":2}"},
      {V::structure({{"z", V::integer(1)}, {"y", V::boolean(false)}}), "{\"z\":1,\"y\":false}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(c.value), c.json) << c.value.debug_text();
}

TEST(JsonValueConversionTest, SqlToJsonRefusals) {
  struct Case {
    SqlValue value;
    std::string reason;
  };
  // One unsupported element inside an array or structure makes the whole conversion fail. The
  // message names the type of that element, not of its container.
  const std::vector<Case> cases = {
      {V::float64(std::nan("")), "non-finite floating-point value"},
      {V::float32(-INFINITY), "non-finite floating-point value"},
      {V::map({{V::integer(1), V::integer(2)}}), "JSON object keys must be TEXT"},
      {V::structure({{"d", V::Date{3}}}), "unsupported SQL type Date"},
      {V::array({V::integer(1), V::Timestamp{0}}), "unsupported SQL type Timestamp"},
      {V::blob("x"), "unsupported SQL type Blob"},
      {V::Vector{{1.0f}}, "unsupported SQL type Vector"},
      {V::Time{1}, "unsupported SQL type Time"},
      {IntervalValue{1, 0, 0}, "unsupported SQL type Interval"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(c.value), invalid_text("JSON", c.reason)) << c.value.debug_text();
}

TEST(JsonValueConversionTest, JsonToSql) {
  struct Case {
    std::string json;
    std::string value;
  };
  // Whole numbers become Integer, then BigInt, and Double once they leave the signed 64-bit range.
  // That happens at -9223372036854775809, and 18446744073709551615 is also too large. An array or
  // object becomes Text holding its compact JSON, with members in document order.
  const std::vector<Case> cases = {
      {"null", "Null"},
      {"true", "Boolean(true)"},
      {"7", "Integer(7)"},
      {"-2147483648", "Integer(-2147483648)"},
      {"3000000000", "BigInt(3000000000)"},
      {"-9223372036854775808", "BigInt(-9223372036854775808)"},
      {"-9223372036854775809", "Double(-9.223372036854776e18)"},
      {"18446744073709551615", "Double(1.8446744073709552e19)"},
      {"1.50", "Double(1.5)"},
      {"1E2", "Double(100.0)"},
      {"\"a\\nb\"", "Text(\"a\\nb\")"},
      {"[1, {\"b\":2,\"a\":1}]", "Text(\"[1,{\\\"b\\\":2,\\\"a\\\":1}]\")"},
      {"{}", "Text(\"{}\")"},
  };
  for (const auto& c : cases) {
    auto v = json_to_sql(parsed(c.json));
    ASSERT_TRUE(v.has_value()) << c.json << ": " << error_text(v);
    EXPECT_EQ(v->debug_text(), c.value) << c.json;
  }
  // Parsing keeps the number as text, so 1e400 gets through parsed and is only refused when a
  // Double is needed.
  EXPECT_EQ(error_text(json_to_sql(parsed("1e400"))), invalid_text("JSON", "number is outside supported precision"));
}

TEST(JsonValueConversionTest, Text) {
  // The outer result holds an optional: NULL is a success with no text inside, not an error. This
  // is why the checks below dereference twice.
  EXPECT_FALSE(text("json_type", V())->has_value());
  // TEXT is handed back as written, neither parsed nor tidied, so the space stays. A Json value
  // gives its canonical form with sorted names.
  EXPECT_EQ(**text("json_type", V::text("{ }")), "{ }");
  EXPECT_EQ(**text("json_type", SqlValue(*JsonValue::parse("{\"b\":1, \"a\":2}"))), "{\"a\":2,\"b\":1}");
  EXPECT_EQ(error_text(text("json_type", V::integer(1))), invalid_text("JSON_TYPE", "expected TEXT, found Integer"));
}

TEST(JsonValueConversionTest, ObjectPairs) {
  // The last label, "c", has no value and is dropped. The two pairs labelled a are both written,
  // as no tree that would merge them is built.
  const std::vector<SqlValue> pairs = {V::text("a"), V::integer(1), V::text("a"), V::float64(2.5), V::text("c")};
  EXPECT_EQ(*encode_object_pairs(pairs, "json_object"), "{\"a\":1,\"a\":2.5}");
  EXPECT_EQ(*encode_object_pairs({}, "json_object"), "{}");
  const std::vector<SqlValue> nested = {V::text("k"), V::array({V(), V::boolean(false)})};
  EXPECT_EQ(*encode_object_pairs(nested, "json_object"), "{\"k\":[null,false]}");

  // The first pair is valid, but the NULL label after it still fails the whole call, with no
  // partial object returned.
  const std::vector<SqlValue> null_label = {V::text("a"), V::integer(1), V(), V::integer(2)};
  EXPECT_EQ(error_text(encode_object_pairs(null_label, "json_object")),
            invalid_text("JSON_OBJECT", "object label must not be NULL"));
  const std::vector<SqlValue> integer_label = {V::integer(1), V::integer(2)};
  EXPECT_EQ(error_text(encode_object_pairs(integer_label, "json_object")),
            invalid_text("JSON_OBJECT", "expected TEXT, found Integer"));
  const std::vector<SqlValue> bad_value = {V::text("a"), V::float64(INFINITY)};
  EXPECT_EQ(error_text(encode_object_pairs(bad_value, "json_object")),
            invalid_text("JSON", "non-finite floating-point value"));
  // Two labels' worth of text just under the limit each: the whole object
  // is over it.
  const std::string half(kMaxJsonBytes / 2, 'v');
  const std::vector<SqlValue> too_long = {V::text("a"), V::text(half), V::text("b"), V::text(half)};
  EXPECT_EQ(error_text(encode_object_pairs(too_long, "json_group_object")),
            invalid_text("JSON_GROUP_OBJECT", "JSON output exceeds 1048576 bytes"));
  // The closing brace may take the text to exactly the limit.
  const std::string fits(kMaxJsonBytes - 8, 'v');  // {"a":"…"} is 8 bytes around it
  const std::vector<SqlValue> exact = {V::text("a"), V::text(fits)};
  auto made = encode_object_pairs(exact, "json_object");
  ASSERT_TRUE(made.has_value()) << error_text(made);
  EXPECT_EQ(made->size(), kMaxJsonBytes);
  // One more character makes the object 1,048,577 bytes, the smallest size that must be refused.
  const std::vector<SqlValue> one_more = {V::text("a"), V::text(fits + "v")};
  EXPECT_EQ(error_text(encode_object_pairs(one_more, "json_object")),
            invalid_text("JSON_OBJECT", "JSON output exceeds 1048576 bytes"));
}

}  // namespace
}  // namespace quivel_sql::evaluator::json
