/*
 * Checks how JSON text is read into nested SQL values under a given target type. Cases pass a text
 * and a type through convert(), which gives one string for either outcome, so accepted and refused
 * inputs are compared the same way. The type steers the reading: the same object text fits a map
 * with text keys and is refused for one with integer keys. Small helpers build the refusal wording
 * and the deeply nested types and texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/evaluator/typed_json.h"

namespace quivel_sql::evaluator::nested {
namespace {

using RT = ResolvedType;

std::string convert(std::string_view text, const RT& type) {
  const auto r = parse_typed_json(text, type);
  return r ? r->debug_text() : r.error().message();
}

std::string refused(std::string_view reason) {
  return "evaluation error: invalid argument for NESTED: " + std::string(reason);
}

// Wraps from the inside out: two levels around INTEGER give an array of integer arrays, and 0
// levels return inner unchanged. nested_text() needs the same count, or brackets and type
// disagree.
RT arrays_of(RT inner, std::size_t levels) {
  // inner is moved from and assigned again in one statement, so it holds a whole type at the start
  // of each round.
  for (std::size_t i = 0; i < levels; ++i) inner = RT::array(std::move(inner));
  return inner;
}

std::string nested_text(std::string_view inner, std::size_t levels) {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// INTEGER refuses a number written with a fraction, even 1.0. The text-keyed map comes from an
// object and keeps the order of the text; the integer-keyed one comes from an array of pairs. A
// struct follows its type's field order, fills an absent field with NULL and ignores unknown keys.
// A mismatch names the type at the point where it occurs, so a string in an integer array reports
// INTEGER.
TEST(TypedJsonTest, ShapesAndScalars) {
  const RT ints = RT::array(RT::Integer{});
  const RT doubles = RT::array(RT::Double{});
  const RT text_map = RT::map(RT::Text{}, RT::Integer{});
  const RT int_map = RT::map(RT::Integer{}, RT::Text{});
  const RT record = RT::Struct{{{"a", RT::Integer{}}, {"b", RT::Text{}}}};
  struct Case {
    std::string_view text;
    // Points at the locals above, which outlive the table, so rows can share a type.
    const RT* type;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[1,2,null]", &ints, "Array([Integer(1), Integer(2), Null])"},
      {"[1.5]", &ints, refused("number is outside INTEGER range")},
      {"[1.0]", &ints, refused("number is outside INTEGER range")},
      {"[3000000000]", &ints, refused("number is outside INTEGER range")},
      {"[1.5]", &doubles, "Array([Double(1.5)])"},
      {"[\"1\"]", &ints, refused("JSON value does not match INTEGER")},
      {"null", &ints, "Null"},
      {"null", &record, "Null"},
      {"", &ints, refused("invalid JSON input: EOF while parsing a value at line 1 column 0")},
      {"[1,", &ints, refused("invalid JSON input: EOF while parsing a value at line 1 column 3")},
      {"{\"a\":1,\"b\":2}", &text_map, "Map([(Text(\"a\"), Integer(1)), (Text(\"b\"), Integer(2))])"},
      {"{\"b\":1,\"a\":2}", &text_map, "Map([(Text(\"b\"), Integer(1)), (Text(\"a\"), Integer(2))])"},
      {"{\"a\":1,\"b\":2}", &int_map, refused("JSON value does not match MAP<INTEGER,TEXT>")},
      {"[[1,\"x\"],[2,\"y\"]]", &int_map, "Map([(Integer(1), Text(\"x\")), (Integer(2), Text(\"y\"))])"},
      {"[[1]]", &int_map, refused("MAP entry must contain two values")},
      {"[[1,\"x\",2]]", &int_map, refused("MAP entry must contain two values")},
      {"[1]", &int_map, refused("MAP entry must be a key/value pair")},
      {"[[1,null]]", &int_map, "Map([(Integer(1), Null)])"},
      // No map of the engine holds a NULL key, so none is made here.
      {"[[null,\"x\"]]", &int_map, refused("map keys must not be NULL")},
      {"{\"b\":\"x\",\"z\":1}", &record, "Struct([(\"a\", Null), (\"b\", Text(\"x\"))])"},
      {"{\"a\":\"x\"}", &record, refused("JSON value does not match INTEGER")},
      {"[1]", &record, refused("JSON value does not match STRUCT<a INTEGER,b TEXT>")},
      {"5", &ints, refused("JSON value does not match ARRAY<INTEGER>")},
      {"[[1]]", &ints, refused("JSON value does not match INTEGER")},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.text, *c.type), c.want) << c.text;
}

// 1e39 fits a double but not a float and becomes infinity, while 1e400 is beyond both and is
// refused even for FLOAT. Dates are not read from strings, either at the top level or inside an
// array.
TEST(TypedJsonTest, NumberTargets) {
  struct Case {
    std::string_view text;
    RT type;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"[1e39]", RT::array(RT::Float{}), "Array([Float(inf)])"},
      {"[0.5]", RT::array(RT::Float{}), "Array([Float(0.5)])"},
      {"[1e400]", RT::array(RT::Float{}), refused("invalid FLOAT")},
      {"[1e400]", RT::array(RT::Double{}), refused("invalid DOUBLE")},
      {"[9223372036854775807]", RT::array(RT::BigInt{}), "Array([BigInt(9223372036854775807)])"},
      {"[9223372036854775808]", RT::array(RT::BigInt{}), refused("number is outside BIGINT range")},
      {"[-2147483648]", RT::array(RT::Integer{}), "Array([Integer(-2147483648)])"},
      {"[true]", RT::array(RT::Boolean{}), "Array([Boolean(true)])"},
      {"[1]", RT::array(RT::Boolean{}), refused("JSON value does not match BOOLEAN")},
      {"[\"2024-01-01\"]", RT::array(RT::Date{}), refused("JSON value does not match DATE")},
      {"\"2024-01-01\"", RT::Date{}, refused("JSON value does not match DATE")},
      {"[{}]", RT::array(RT::Json{}), refused("JSON value does not match JSON")},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.text, c.type), c.want) << c.text;
}

TEST(TypedJsonTest, DepthAndSize) {
  // The integer inside 16 arrays is at depth 16, inside 17 at depth 17.
  EXPECT_EQ(convert(nested_text("1", 16), arrays_of(RT::Integer{}, 16)).substr(0, 6), "Array(");
  // The limit falls on the integer: a null equally deep, in the next check, is accepted.
  EXPECT_EQ(convert(nested_text("1", 17), arrays_of(RT::Integer{}, 17)), refused("nested value exceeds depth 16"));
  EXPECT_EQ(convert(nested_text("null", 17), arrays_of(RT::Integer{}, 17)).substr(0, 6), "Array(");

  std::string elements = "[0";
  // Starts at 1 because the text already holds one element, giving exactly kMaxTypedJsonElements.
  // The closing bracket is left off so that one more can be added below.
  for (std::size_t i = 1; i < kMaxTypedJsonElements; ++i) elements += ",0";
  const RT ints = RT::array(RT::Integer{});
  EXPECT_EQ(convert(elements + "]", ints).substr(0, 6), "Array(");
  // One element too many gets the general mismatch reason for the array type, not one about size.
  EXPECT_EQ(convert(elements + ",0]", ints), refused("JSON value does not match ARRAY<INTEGER>"));
}

}  // namespace
}  // namespace quivel_sql::evaluator::nested
