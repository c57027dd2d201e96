/*
 * Pins down the byte layout of an encoded row key, the order it gives to rows and tables, and the
 * errors for malformed keys and bad ranges.
 */
#include "core/row_key_range.h"

#include <gtest/gtest.h>

namespace quivel_core {
namespace {

using namespace std::string_literals;

TEST(CanonicalRowKeyTest, EncodesBigEndianAfterTheKeyspaceByte) {
  // Thirteen bytes: the keyspace byte 0x01, four for table 2, eight for row 1. The s suffix keeps
  // the embedded zero bytes.
  EXPECT_EQ(CanonicalRowKey::encode(2, 1), "\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x02"s);
  // Little-endian bytes would sort 255 (ff 00) after 256 (00 01).
  EXPECT_LT(CanonicalRowKey::encode(255, 7), CanonicalRowKey::encode(256, 7));
  EXPECT_LT(CanonicalRowKey::encode(~0ull, 7), CanonicalRowKey::encode(0, 8));
}

TEST(CanonicalRowKeyTest, DecodeAcceptsOnlyThirteenBytesStartingWithTheKeyspace) {
  auto key = CanonicalRowKey::encode(0x0102030405060708ull, 0xA0B0C0D0u);
  auto decoded = CanonicalRowKey::decode(key);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->table_id, 0xA0B0C0D0u);
  EXPECT_EQ(decoded->row_id, 0x0102030405060708ull);

  // One byte short, one byte long, a wrong first byte, and empty.
  for (const std::string& bad : {key.substr(0, 12), key + "\x00"s, "\x02"s + key.substr(1), ""s}) {
    auto r = CanonicalRowKey::decode(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RowKeyRangeError::InvalidEncoding);
  }
}

TEST(CanonicalRowKeyTest, RangeChecks) {
  auto a = CanonicalRowKey::encode(1, 5), b = CanonicalRowKey::encode(9, 5), c = CanonicalRowKey::encode(1, 6);
  EXPECT_TRUE(check_row_key_range(a, b));
  EXPECT_EQ(check_row_key_range(b, a).error(), RowKeyRangeError::EmptyRange);
  EXPECT_EQ(check_row_key_range(a, a).error(), RowKeyRangeError::EmptyRange);
  // The bytes of a sort before those of c, yet a range may not cross from table 5 into table 6.
  EXPECT_EQ(check_row_key_range(a, c).error(), RowKeyRangeError::DifferentTables);
  EXPECT_EQ(check_row_key_range(a, "x").error(), RowKeyRangeError::InvalidEncoding);
}

}  // namespace
}  // namespace quivel_core
