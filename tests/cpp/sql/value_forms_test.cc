/*
 * Pins down three encodings of SqlValue: a binary record, a tagged JSON text that names the
 * variant, and a plain nested JSON that drops the tag. The binary and tagged forms are checked
 * against golden output and then written and read back over one shared list of samples, with
 * malformed input tested for its exact error. The nested form is only written, and it may refuse a
 * value. Changing an expected byte or text here means changing the format itself.
 */
#include "sql/storage/value_forms.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_bytes.h"

namespace quivel_sql {
namespace {

using V = SqlValue;
namespace json = quivel_core::json;

using quivel_test::hex;

// Compares the bytes written with what binary_size predicts, so each test that encodes through
// this helper also checks the size calculation. The size must be read before take() hands the
// buffer over.
std::string binary(const SqlValue& v) {
  quivel_core::BinaryWriter w;
  write_binary(v, w);
  EXPECT_EQ(w.data().size(), binary_size(v)) << v;
  return w.take();
}

// A refused conversion becomes nullopt, which lets one table hold both expected texts and expected
// refusals.
std::optional<std::string> nested(const SqlValue& v) {
  auto j = nested_json_value(v);
  if (!j) return std::nullopt;
  return json::to_string(*j);
}

const std::vector<SqlValue>& samples() {
  // Built once, on the first call, and shared by both round-trip tests. The floats are finite
  // because tagged JSON writes NaN and infinity as null, which the reader rejects for a Double.
  // Awkward but legal shapes are included: a Null map key, two struct fields with the same name,
  // and a blob holding a zero byte, which needs the explicit length 2.
  static const std::vector<SqlValue> values = {
      V(), V::integer(-5), V::bigint(1LL << 40), V::float32(0.1f), V::float64(-2.5e-7), V::text("h\u00e9\"\n"),
      V::blob(std::string("\x00\xff", 2)), V::boolean(true), V::Timestamp{-1}, V::Vector{{1.5f, -0.0f}},
      V::Date{19000}, V::Time{123}, IntervalValue{1, -2, 3}, DecimalValue{-5, 3}, DecimalValue{static_cast<Int128>(1) << 100, 30},
      *JsonValue::parse(R"({"b":[1.50],"a":"x"})"), V::array({V::integer(1), V(), V::array({})}),
      V::map({{V::integer(1), V::text("a")}, {V(), V()}}),
      V::structure({{"a", V::boolean(false)}, {"a", V::float64(1e300)}})};
  return values;
}

TEST(BinaryFormTest, GoldenBytes) {
  // A record opens with the variant index as four little-endian bytes, followed by the payload.
  // Text and arrays carry an eight-byte length. Decimal 1250 is 0x04E2, so its sixteen coefficient
  // bytes start E2 04, and the scale takes one last byte; a coefficient of -1 is sixteen FF bytes.
  const std::vector<std::pair<SqlValue, std::string>> cases = {
      {V(), "00 00 00 00"},
      {V::integer(5), "01 00 00 00 05 00 00 00"},
      {V::boolean(true), "07 00 00 00 01"},
      {V::text("ab"), "05 00 00 00 02 00 00 00 00 00 00 00 61 62"},
      {DecimalValue{1250, 2}, "0D 00 00 00 E2 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02"},
      {DecimalValue{-1, 0}, "0D 00 00 00 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 00"},
      {V::array({}), "0F 00 00 00 00 00 00 00 00 00 00 00"},
      {IntervalValue{1, 2, 3}, "0C 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(hex(binary(v)), want) << v;
}

TEST(BinaryFormTest, RoundTripsEveryVariant) {
  for (const auto& v : samples()) {
    // The four extra bytes must still be unread afterwards, which proves that the reader stops
    // exactly at the end of the value.
    std::string bytes = binary(v) + "tail";
    quivel_core::BinaryReader r(bytes);
    auto back = read_binary(r);
    ASSERT_TRUE(back) << v << ": " << back.error().message;
    EXPECT_EQ(back->debug_text(), v.debug_text());
    EXPECT_EQ(r.remaining(), 4u);
  }
}

TEST(BinaryFormTest, MalformedInputFails) {
  using Kind = quivel_core::BinaryRecordError::Kind;
  struct Case {
    std::string bytes;
    Kind kind;
    std::string message;
  };
  // Tag 9 is a vector, and its length field has only byte 5 set to 1, which announces 2^40
  // elements while eight bytes follow. The reader has to report the end of input; reserving room
  // for the announced count first would ask for 4 TiB of floats.
  const std::string huge_vector = std::string("\x09\0\0\0\0\0\0\0\0\x01\0\0", 12) + std::string(8, '\0');
  std::string deep;
  // Each round adds twelve bytes: tag 15 for an array and a length of 1, so the next round is its
  // only element. The bytes run out after 200 levels, so the recursion limit has to trigger before
  // that or the error would be EndOfInput.
  for (int i = 0; i < 200; ++i) deep += std::string("\x0f\0\0\0\x01\0\0\0\0\0\0\0", 12);
  // Index 18 is one past the last variant, Struct at 17. A blob length of eight FF bytes must end
  // as missing input and not wrap around in a bounds check. The lone 0xc3 opens a two-byte UTF-8
  // sequence without its second byte, and for Json this is reported as a UTF-8 error, not a syntax
  // error.
  const std::vector<Case> cases = {
      {std::string("\x12\0\0\0", 4), Kind::InvalidValue, "invalid value: integer `18`, expected variant index 0 <= i < 18"},
      {std::string("\x07\0\0\0\x02", 5), Kind::InvalidBool, "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {std::string("\x01\0\0\0\x05", 5), Kind::EndOfInput, "io error: unexpected end of file"},
      {std::string("\x05\0\0\0\x01\0\0\0\0\0\0\0\xff", 13), Kind::InvalidUtf8, "string is not valid utf8"},
      {std::string("\x0e\0\0\0\x01\0\0\0\0\0\0\0\xc3", 13), Kind::InvalidUtf8, "string is not valid utf8"},
      {huge_vector, Kind::EndOfInput, "io error: unexpected end of file"},
      {std::string("\x06\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff", 12), Kind::EndOfInput,
       "io error: unexpected end of file"},
      {deep, Kind::RecursionLimit, "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    quivel_core::BinaryReader r(c.bytes);
    auto v = read_binary(r);
    ASSERT_FALSE(v) << c.message;
    EXPECT_EQ(v.error().kind, c.kind);
    EXPECT_EQ(v.error().message, c.message);
  }
}

TEST(TaggedJsonTest, GoldenTexts) {
  // Null is a bare string, while the other variants are objects with a single key. Maps are
  // written as arrays of pairs, since a key can be of a type other than text. A Json value is
  // embedded as a string holding its text, not as a JSON subtree.
  const std::vector<std::pair<SqlValue, std::string>> cases = {
      {V(), R"("Null")"},
      {V::integer(7), R"({"Integer":7})"},
      {V::float64(std::nan("")), R"({"Double":null})"},
      {V::float32(0.1f), R"({"Float":0.1})"},
      {V::float64(1e16), R"({"Double":1e+16})"},
      {DecimalValue{-5, 3}, R"({"Decimal":{"coefficient":-5,"scale":3}})"},
      {V::map({{V::integer(1), V::text("a")}}), R"({"Map":[[{"Integer":1},{"Text":"a"}]]})"},
      {V::blob("\x01\xff"), R"({"Blob":[1,255]})"},
      {IntervalValue{1, 2, 3}, R"({"Interval":{"months":1,"days":2,"micros":3}})"},
      {*JsonValue::parse("[1]"), R"({"Json":"[1]"})"},
      {V::structure({{"s", V::boolean(true)}}), R"({"Struct":[["s",{"Boolean":true}]]})"},
      {V::Vector{{1.0f, INFINITY}}, R"({"Vector":[1.0,null]})"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(to_tagged_json(v), text);
  EXPECT_EQ(named_values_to_json({}), "[]");
  EXPECT_EQ(named_values_to_json({{"a", V::integer(1)}, {"b", V()}}), R"([["a",{"Integer":1}],["b","Null"]])");
}

TEST(TaggedJsonTest, RoundTripsFiniteValues) {
  for (const auto& v : samples()) {
    auto back = sql_value_from_json(to_tagged_json(v));
    ASSERT_TRUE(back) << v << ": " << back.error().to_string();
    EXPECT_EQ(back->debug_text(), v.debug_text());
  }
  NamedValues named = {{"x", V::text("y")}, {"n", V::array({V::integer(2)})}};
  auto back = named_values_from_json(named_values_to_json(named));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, named);
}

TEST(TaggedJsonTest, ReaderAcceptsTheLooseForms) {
  // Fields may come in either order and unknown ones are skipped, although a repeated known field
  // is an error.
  EXPECT_EQ(*sql_value_from_json(R"({"Decimal": {"scale": 2, "extra": [1], "coefficient": 1250}})"),
            SqlValue(DecimalValue{1250, 2}));
  // An array is read by position, here as months, days and micros.
  EXPECT_EQ(*sql_value_from_json(R"({"Interval":[1,2,3]})"), SqlValue(IntervalValue{1, 2, 3}));
  // The lowest 128-bit value, -2^127, is accepted here even though DecimalValue::parse refuses it
  // as text. The shift is done unsigned and then converted.
  EXPECT_EQ(*sql_value_from_json(R"({"Decimal":{"coefficient":-170141183460469231731687303715884105728,"scale":0}})"),
            SqlValue(DecimalValue{static_cast<Int128>(static_cast<unsigned __int128>(1) << 127), 0}));
  EXPECT_EQ(*sql_value_from_json(R"({"Float":1})"), V::float32(1.0f));
}

TEST(TaggedJsonTest, ShapeErrors) {
  // The first case is the text written for a NaN Double, so that value does not survive a round
  // trip. 3000000000 is a valid integer but above the i32 maximum of 2147483647, so the message
  // speaks of a value and not a type.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Double":null})", "invalid type: null, expected f64"},
      {R"({"Integer":3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"Integer":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"Nope":1})",
       "unknown variant `Nope`, expected one of `Null`, `Integer`, `BigInt`, `Float`, `Double`, `Text`, `Blob`, "
       "`Boolean`, `Timestamp`, `Vector`, `Date`, `Time`, `Interval`, `Decimal`, `Json`, `Array`, `Map`, `Struct`"},
      {R"({"Decimal":{"coefficient":1}})", "missing field `scale`"},
      {R"({"Decimal":{"coefficient":1,"scale":1,"scale":2}})", "duplicate field `scale`"},
      {R"({"Decimal":"x"})", "invalid type: string \"x\", expected struct DecimalValue"},
      {R"({"Decimal":[1]})", "invalid length 1, expected struct DecimalValue with 2 elements"},
      {R"({"Interval":7})", "invalid type: integer `7`, expected struct variant SqlValue::Interval"},
      {R"({"Map":[[{"Integer":1}]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"Blob":[256]})", "invalid value: integer `256`, expected u8"},
  };
  for (const auto& [text, message] : cases) {
    auto v = sql_value_from_json(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message, message);
    EXPECT_TRUE(v.error().positioned);
  }
  auto syntax = sql_value_from_json(R"({"Integer":)");
  ASSERT_FALSE(syntax);
  // The column is the length of the input: eleven characters, with the value missing after the
  // colon.
  EXPECT_EQ(syntax.error().to_string(), "EOF while parsing a value at line 1 column 11");
}

TEST(NestedJsonTest, Conversions) {
  // A map becomes an object when its keys are text, and an array of pairs when a key is an
  // Integer; an empty map is an object. A repeated key keeps its first place but takes the last
  // value. Blobs and NaN are refused, and one such element refuses its whole container. 0.1f is
  // widened to double, hence the long digits. Times outside 0 to 86399999999 and the extreme dates
  // fall back to a sentence; 47109000250 is 47109 seconds, or 13:05:09, plus 250 microseconds.
  const std::vector<std::pair<SqlValue, std::optional<std::string>>> cases = {
      {V(), "null"},
      {V::structure({{"b", V::integer(1)}, {"a", V::Date{0}}}), R"({"b":1,"a":"1970-01-01"})"},
      {V::map({{V::integer(1), V::text("x")}}), R"([[1,"x"]])"},
      {V::map({}), "{}"},
      {V::map({{V::text("k"), V::integer(1)}, {V::text("j"), V()}, {V::text("k"), V::integer(2)}}), R"({"k":2,"j":null})"},
      {V::array({V::blob("x")}), std::nullopt},
      {V::blob("x"), std::nullopt},
      {V::float32(0.1f), "0.10000000149011612"},
      {V::float64(NAN), std::nullopt},
      {V::Vector{{0.5f, 2.0f}}, "[0.5,2.0]"},
      {V::Vector{{0.5f, NAN}}, std::nullopt},
      {V::Time{-1}, R"("-1 microseconds after midnight")"},
      {V::Time{86400000000}, R"("86400000000 microseconds after midnight")"},
      {V::Time{0}, R"("00:00:00.000000")"},
      {V::Time{47109000250}, R"("13:05:09.000250")"},
      {IntervalValue{1, 2, 3}, R"("1 months 2 days 3 microseconds")"},
      {DecimalValue{1250, 2}, "12.50"},
      {*JsonValue::parse(R"({"z":[true]})"), R"({"z":[true]})"},
      {V::Timestamp{5}, "5"},
      {V::Date{-719529}, R"("-0001-12-31")"},
      {V::Date{2932897}, R"("+10000-01-01")"},
      {V::Date{2147483647}, R"("2147483647 days since 1970-01-01")"},
      {V::Date{-2147483648}, R"("-2147483648 days since 1970-01-01")"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(nested(v), want) << v;
}

}  // namespace
}  // namespace quivel_sql
