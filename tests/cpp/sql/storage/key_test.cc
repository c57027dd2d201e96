/*
 * Pins the byte layout of storage keys and indexed values, then checks that comparing those bytes
 * sorts values in the intended order. Exact hex strings fix the tags, field widths and byte order,
 * while separate tests cover ordering, malformed row keys and values that have no index form. Keys
 * written to a store carry these bytes, so changing an expected string here means changing the
 * stored format.
 */
#include "sql/storage/key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/row_key_range.h"
#include "storage_test_util.h"

namespace quivel_sql {
namespace {

using testing::unhex;
using testing::hex;

// A failed encoding is only recorded, and the caller goes on with whatever out holds. ASSERT_TRUE
// would not compile here, since it needs a function returning void.
std::string encoded(const SqlValue& v) {
  std::string out;
  auto r = encode_index_value(v, out);
  EXPECT_TRUE(r) << v;
  return out;
}

TEST(KeyEncoder, GoldenKeys) {
  EXPECT_EQ(hex(KeyEncoder::row_key(1, 1)), "01 00 00 00 01 00 00 00 00 00 00 00 01");
  // The two encoders take their ids in opposite order: table 7 then row 99 here, row first in
  // CanonicalRowKey.
  EXPECT_EQ(KeyEncoder::row_key(7, 99), quivel_core::CanonicalRowKey::encode(99, 7));
  // 258 is 0x0102, so the last two bytes show that the high byte comes first.
  EXPECT_EQ(hex(KeyEncoder::table_prefix(258)), "01 00 00 01 02");
  EXPECT_EQ(hex(KeyEncoder::index_prefix(7)), "02 00 00 00 07");
  EXPECT_EQ(hex(KeyEncoder::sequence_key(3)), "04 00 00 00 03");
  auto null_prefix = KeyEncoder::index_value_prefix(7, SqlValue());
  ASSERT_TRUE(null_prefix);
  EXPECT_EQ(hex(*null_prefix), "02 00 00 00 07 00");
  auto null_key = KeyEncoder::index_key(7, SqlValue(), 5);
  ASSERT_TRUE(null_key);
  // One tag byte, four for the index id, one for the null value and eight for the row id make 14.
  EXPECT_EQ(null_key->size(), 14u);
  auto composite = KeyEncoder::composite_index_key(9, {SqlValue::integer(1), SqlValue::text("x")}, 3);
  ASSERT_TRUE(composite);
  // Index tag and id 9, then integer 1 as 01 80 00 00 01, text x as 05 78 00, and row id 3 in the
  // last eight bytes. The trailing row id keeps entries with equal values apart.
  EXPECT_EQ(hex(*composite), "02 00 00 00 09 01 80 00 00 01 05 78 00 00 00 00 00 00 00 00 03");
  // One value: the single and composite forms agree.
  EXPECT_EQ(*KeyEncoder::index_key(4, SqlValue::bigint(-2), 8),
            *KeyEncoder::composite_index_key(4, {SqlValue::bigint(-2)}, 8));
  EXPECT_EQ(*KeyEncoder::index_value_prefix(4, SqlValue::text("q")),
            *KeyEncoder::composite_index_prefix(4, {SqlValue::text("q")}));
}

TEST(KeyEncoder, DecodeRowKey) {
  auto ok = KeyEncoder::decode_row_key(KeyEncoder::row_key(1, 1));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::pair<std::uint32_t, std::uint64_t>{1, 1}));
  auto max = KeyEncoder::decode_row_key(KeyEncoder::row_key(UINT32_MAX, UINT64_MAX));
  ASSERT_TRUE(max);
  EXPECT_EQ(max->second, UINT64_MAX);
  std::string row = KeyEncoder::row_key(1, 1);
  std::string wrong_tag = row;
  wrong_tag[0] = 0x02;
  // A row key is exactly 13 bytes and starts with 01, so 12 bytes, 14 bytes, another tag and an
  // empty string are all refused alike. Adding '\0' as a character does lengthen the string; as a
  // string literal it would add nothing.
  for (const std::string& bad : {row.substr(0, 12), row + '\0', wrong_tag, std::string()}) {
    auto r = KeyEncoder::decode_row_key(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid key format");
  }
}

// A tag byte for the variant comes first, so payloads need to sort only within one variant. Signed
// integers have their sign bit flipped: -1 is FF FF FF FF and becomes 7F FF FF FF, just below 0 at
// 80 00 00 00. Floats flip the sign bit when it is clear and all bits when it is set, which takes
// -0.0f from 80 00 00 00 to 7F FF FF FF. Text ends in a zero byte; a blob starts with a four-byte
// length.
TEST(KeyEncoder, GoldenIndexValues) {
  struct Case {
    SqlValue value;
    const char* hex;
  };
  const Case cases[] = {
      {SqlValue(), "00"},
      {SqlValue::integer(-1), "01 7F FF FF FF"},
      {SqlValue::integer(0), "01 80 00 00 00"},
      {SqlValue::bigint(1), "02 80 00 00 00 00 00 00 01"},
      {SqlValue::float32(0.0f), "03 80 00 00 00"},
      {SqlValue::float32(-0.0f), "03 7F FF FF FF"},
      {SqlValue::float64(-0.0), "04 7F FF FF FF FF FF FF FF"},
      {SqlValue::text("a"), "05 61 00"},
      {SqlValue::text("ab"), "05 61 62 00"},
      {SqlValue::text(""), "05 00"},
      {SqlValue::blob("xy"), "06 00 00 00 02 78 79"},
      {SqlValue::boolean(true), "07 01"},
      {SqlValue::Timestamp{0}, "08 80 00 00 00 00 00 00 00"},
      {SqlValue::Date{-1}, "0A 7F FF FF FF"},
      {SqlValue::Time{1}, "0B 80 00 00 00 00 00 00 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(encoded(c.value)), c.hex) << c.value;
}

TEST(KeyEncoder, EncodedOrderIsValueOrder) {
  // The encoding gives NaN a place by its sign: -nan sorts below -inf and nan above inf, although
  // comparing the floats themselves would give no order.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each list is in ascending order.
  const std::vector<std::vector<SqlValue>> ordered = {
      {SqlValue(), SqlValue::integer(INT32_MIN), SqlValue::integer(-1), SqlValue::integer(0), SqlValue::integer(1),
       SqlValue::integer(INT32_MAX)},
      {SqlValue::bigint(INT64_MIN), SqlValue::bigint(-1), SqlValue::bigint(0), SqlValue::bigint(INT64_MAX)},
      {SqlValue::float32(-nan), SqlValue::float32(-inf), SqlValue::float32(-1.5f), SqlValue::float32(-0.0f),
       SqlValue::float32(0.0f), SqlValue::float32(1.0f), SqlValue::float32(inf), SqlValue::float32(nan)},
      {SqlValue::float64(-1e300), SqlValue::float64(-0.0), SqlValue::float64(0.0), SqlValue::float64(2.0)},
      {SqlValue::text(""), SqlValue::text("a"), SqlValue::text("ab"), SqlValue::text("b")},
      {SqlValue::blob("\xff"), SqlValue::blob(std::string("\0\0", 2))},  // shorter blobs first
      {SqlValue::boolean(false), SqlValue::boolean(true)},
      {SqlValue::integer(5), SqlValue::bigint(-5), SqlValue::text("")},  // by variant first
  };
  for (const auto& list : ordered) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      // Comparing neighbours is enough because less-than is transitive. std::string compares
      // characters as unsigned bytes, so FF sorts above 00 whether or not char is signed.
      EXPECT_LT(encoded(list[i - 1]), encoded(list[i])) << list[i - 1] << " < " << list[i];
    }
  }
}

TEST(KeyEncoder, UnindexableValues) {
  const std::vector<SqlValue> values = {
      SqlValue::Vector{{1}}, IntervalValue{}, DecimalValue{1, 0}, *JsonValue::parse("1"),
      SqlValue::array({}),   SqlValue::map({}), SqlValue::structure({})};
  for (const auto& v : values) {
    std::string out;
    auto r = encode_index_value(v, out);
    ASSERT_FALSE(r);
    const auto* m = r.error().get_if<StorageError::TypeMismatch>();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->expected, "indexable scalar type");
    EXPECT_EQ(m->got, v.type_name());
  }
  // One value without an index form fails the whole key, even after an indexable first value.
  auto key = KeyEncoder::composite_index_key(1, {SqlValue::integer(1), DecimalValue{1, 0}}, 1);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "type mismatch: expected indexable scalar type, got Decimal");
}

}  // namespace
}  // namespace quivel_sql
