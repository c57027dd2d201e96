/*
 * Pins the bytes that encode_group_value writes for a value, and the errors its neighbouring
 * helpers give. Most tests go through key_of, which encodes one value into a fresh buffer; the
 * result is then either compared as hex with a golden string or compared with the key of a second
 * value. The rest call the encoder on a buffer already in use, or call the length check and the
 * error builder directly. The tests share no state and can run in any order.
 */
#include "sql/executor/group_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "test_bytes.h"

namespace quivel_sql {
namespace {

using V = SqlValue;
using quivel_test::hex;

// The scale is part of the key: dec(10, 1) and dec(100, 2) are both one, yet their keys differ in
// coefficient and in the last byte.
SqlValue dec(Int128 coefficient, std::uint8_t scale) { return DecimalValue{coefficient, scale}; }
// The text must be valid JSON, as the parse result is dereferenced without a check.
SqlValue json_of(std::string_view text) { return *JsonValue::parse(text); }

std::string key_of(const SqlValue& v) {
  std::string out;
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. The
  // error is read only when the expectation fails.
  auto r = encode_group_value(v, out);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return out;
}

// The bytes are compared as text, so they must be upper-case pairs parted by single spaces, as
// hex() gives them.
struct GoldenCase {
  SqlValue value;
  std::string bytes;
};

// One row per value kind, then nested values; the bytes are the contract
// that grouping, DISTINCT and the set operations share.
TEST(GroupKeyEncodingTest, GoldenBytesOfEveryKind) {
  // A tag byte comes first, then the payload with its numbers in little-endian order; NULL is the
  // tag alone. Text "ab" is tag 05, the four-byte length 02 00 00 00, then 61 62. Struct field
  // names have a length but no tag.
  const std::vector<GoldenCase> cases = {
      {V(), "00"},
      {V::integer(5), "01 05 00 00 00"},
      {V::integer(-2), "01 FE FF FF FF"},
      {V::bigint(1), "02 01 00 00 00 00 00 00 00"},
      {V::bigint(std::numeric_limits<std::int64_t>::min()), "02 00 00 00 00 00 00 00 80"},
      {V::float32(1.5f), "03 00 00 C0 3F"},
      {V::float64(1.5), "04 00 00 00 00 00 00 F8 3F"},
      {V::float64(-0.0), "04 00 00 00 00 00 00 00 80"},
      {V::text("ab"), "05 02 00 00 00 61 62"},
      {V::text(""), "05 00 00 00 00"},
      {V::blob(std::string("\x00\xff", 2)), "06 02 00 00 00 00 FF"},
      {V::boolean(false), "07 00"},
      {V::boolean(true), "07 01"},
      {V::Timestamp{1000}, "08 E8 03 00 00 00 00 00 00"},
      {V::Vector{{1.0f, -2.0f}}, "09 02 00 00 00 00 00 80 3F 00 00 00 C0"},
      {V::Date{-1}, "0A FF FF FF FF"},
      {V::Time{86'399'999'999}, "0B FF 5F D7 1D 14 00 00 00"},
      {IntervalValue{1, 2, 3}, "0C 01 00 00 00 02 00 00 00 03 00 00 00 00 00 00 00"},
      {dec(100, 2), "0D 64 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02"},
      {dec(-15, 1), "0D F1 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF 01"},
      // The stored text is canonical: keys sorted, no white space.
      {json_of(R"({ "b": 1, "a": 2 })"), "0E 0D 00 00 00 7B 22 61 22 3A 32 2C 22 62 22 3A 31 7D"},
      {V::array({}), "0F 00 00 00 00"},
      {V::array({V::integer(1), V()}), "0F 02 00 00 00 01 01 00 00 00 00"},
      {V::array({V::array({V::integer(2)})}), "0F 01 00 00 00 0F 01 00 00 00 01 02 00 00 00"},
      {V::map({{V::text("k"), V::boolean(true)}}), "10 01 00 00 00 05 01 00 00 00 6B 07 01"},
      {V::structure({{"x", V::integer(1)}}), "11 01 00 00 00 01 00 00 00 78 01 01 00 00 00"},
      {V::structure({{"", V::map({{V::integer(1), V::array({})}})}}),
       "11 01 00 00 00 00 00 00 00 10 01 00 00 00 01 01 00 00 00 0F 00 00 00 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(key_of(c.value)), c.bytes) << c.value.debug_text();
}

// Nothing is cleared or put between values: "xy" stays as 78 79, and the three keys follow
// directly.
TEST(GroupKeyEncodingTest, AppendsAfterWhatTheBufferHolds) {
  std::string out = "xy";
  ASSERT_TRUE(encode_group_value(V::integer(5), out).has_value());
  ASSERT_TRUE(encode_group_value(V::text("ab"), out).has_value());
  ASSERT_TRUE(encode_group_value(V(), out).has_value());
  EXPECT_EQ(hex(out), "78 79 01 05 00 00 00 05 02 00 00 00 61 62 00");
}

// Here `same` means equal keys, not SQL equality: INTEGER 1 and BIGINT 1 are expected to differ.
struct IdentityCase {
  SqlValue a;
  SqlValue b;
  bool same;
};

// NaN matches itself here, though it never does under floating-point comparison, while a change of
// sign alone gives another key, for zero as for NaN. Array and map order counts; JSON key order
// does not, because the stored text is sorted.
TEST(GroupKeyEncodingTest, SameValueExactlyWhenSameBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<IdentityCase> cases = {
      {V(), V(), true},
      {V::integer(1), V::bigint(1), false},
      {V::integer(1), V::float64(1.0), false},
      {V::float32(1.0f), V::float64(1.0), false},
      {V::float64(0.0), V::float64(-0.0), false},
      {V::float64(nan), V::float64(nan), true},
      {V::float64(nan), V::float64(-nan), false},
      {dec(10, 1), dec(100, 2), false},
      {dec(10, 1), dec(10, 1), true},
      {V::text("a"), V::blob("a"), false},
      {V::integer(0), V(), false},
      {V::Date{3}, V::integer(3), false},
      {V::Time{3}, V::Timestamp{3}, false},
      {V::array({V::integer(1), V::integer(2)}), V::array({V::integer(2), V::integer(1)}), false},
      {V::array({V::integer(1), V::integer(2)}), V::array({V::integer(1), V::integer(2)}), true},
      {V::map({{V::integer(1), V::integer(2)}, {V::integer(3), V::integer(4)}}),
       V::map({{V::integer(3), V::integer(4)}, {V::integer(1), V::integer(2)}}), false},
      {V::structure({{"a", V::integer(1)}}), V::structure({{"b", V::integer(1)}}), false},
      // Members carry their own tags, so neighbours cannot trade bytes.
      {V::array({V::text("ab"), V::text("")}), V::array({V::text("a"), V::text("b")}), false},
      {json_of(R"({"a":1,"b":2})"), json_of(R"({"b":2,"a":1})"), true},
      {json_of("1.0"), json_of("1"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_of(c.a) == key_of(c.b), c.same) << c.a.debug_text() << " vs " << c.b.debug_text();
  }
}

// Lengths are written in four bytes, so 4294967295 is the largest that fits. The check takes the
// bare number, which spares the test from building a value of that size; kMax + 1 needs a
// std::size_t wider than 32 bits.
TEST(GroupKeyEncodingTest, LengthsAboveU32MaxAreRefused) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  for (std::string_view what : {"text", "blob", "JSON", "vector"}) {
    EXPECT_TRUE(check_group_length(kMax, what).has_value()) << what;
    auto refused = check_group_length(kMax + 1, what);
    // ASSERT, because the lines below read the error.
    ASSERT_FALSE(refused.has_value()) << what;
    EXPECT_TRUE(refused.error().is<ExecutorError::InvalidOperation>());
    EXPECT_EQ(refused.error().message(), "invalid operation: aggregate - " + std::string(what) + " length exceeds u32::MAX");
  }
}

// The first argument fills the place that "aggregate" has in the length refusals.
TEST(GroupKeyEncodingTest, InvalidAggregateStateText) {
  EXPECT_EQ(invalid_aggregate_state("GROUP BY", "too many groups").message(),
            "invalid operation: GROUP BY - too many groups");
}

}  // namespace
}  // namespace quivel_sql
