// The pre-scan of syntax-tree documents: its limits at their edges and the
// failure each malformed document meets first.

#include <gtest/gtest.h>

#include <string>

#include "core/msgpack/prescan.h"

namespace quivel_core::msgpack {
namespace {

using F = ScanFailure;

std::string nested_arrays(std::size_t depth) {
  std::string s(depth - 1, static_cast<char>(0x91));
  s.push_back(static_cast<char>(0x90));
  return s;
}

std::string array_of_ints(std::size_t n) {
  std::string s = "\xdd";
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  s.append(n, '\x01');
  return s;
}

TEST(MsgpackPrescanTest, NestingLimit) {
  ASSERT_EQ(kScanMaxDepth, 3072u);
  EXPECT_EQ(prescan(nested_arrays(kScanMaxDepth)), std::nullopt);
  EXPECT_EQ(prescan(nested_arrays(kScanMaxDepth + 1)), F::NestingTooDeep);
  // A scalar inside 3,072 arrays lies at level 3,073.
  EXPECT_EQ(prescan(std::string(kScanMaxDepth, static_cast<char>(0x91)) + "\x01"), F::NestingTooDeep);
  // An empty array at the deepest level has nothing below it.
  EXPECT_EQ(prescan(std::string(kScanMaxDepth - 1, static_cast<char>(0x91)) + "\x90"), std::nullopt);
  // Far deeper input stops at the limit, without exhausting the stack.
  EXPECT_EQ(prescan(std::string(1000000, static_cast<char>(0x91))), F::NestingTooDeep);
  // Levels close again: many shallow siblings after a deep one pass.
  std::string wide = "\x92" + nested_arrays(kScanMaxDepth - 1) + nested_arrays(kScanMaxDepth - 1);
  EXPECT_EQ(prescan(wide), std::nullopt);
}

TEST(MsgpackPrescanTest, ValueLimit) {
  ASSERT_EQ(kScanMaxValues, 33554432u);
  EXPECT_EQ(prescan(array_of_ints(kScanMaxValues - 1)), std::nullopt);  // every value, the array included
  EXPECT_EQ(prescan(array_of_ints(kScanMaxValues)), F::CollectionLimit);
  // Announcing more elements than allowed fails before reading any.
  EXPECT_EQ(prescan(std::string("\xdd\x02\x00\x00\x01", 5)), F::CollectionLimit);
  EXPECT_EQ(prescan(std::string("\xdf\x01\x00\x00\x01", 5)), F::CollectionLimit);
  // An array16 may announce 65,535 and is then cut short.
  EXPECT_EQ(prescan("\xdc\xff\xff"), F::Truncated);
}

TEST(MsgpackPrescanTest, MalformedDocuments) {
  struct Case {
    std::string bytes;
    std::optional<F> expected;
  };
  const Case cases[] = {
      {std::string("\x92\xa1x\xc0", 4), std::nullopt},
      {"", F::Truncated},
      {"\xa5" "abc", F::Truncated},                         // string runs past the end
      {std::string("\xdc\x00", 2), F::Truncated},                        // array16 cut after one length byte
      {"\x92\x01", F::Truncated},                          // an element missing
      {std::string("\xc7\x02\x05\x00", 4), F::Truncated},                // ext8: length 2, type, one data byte
      {std::string("\xc7\x01\x05\x00", 4), std::nullopt},  // ext8 complete
      {std::string("\xd6\x01\x00\x00\x00\x00", 6), std::nullopt},
      {"\x91\xc1", F::ReservedMarker},
      {"\x01\x02", F::TrailingBytes},
      {std::string("\x81\xa1k\xcb\x00\x00\x00\x00\x00\x00\xf0\x3f", 12), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(prescan(c.bytes), c.expected) << testing::PrintToString(c.bytes);
}

TEST(MsgpackPrescanTest, SizeLimit) {
  // A bin holding the limit less its 5 header bytes makes a document of exactly the limit.
  std::string doc = "\xc6";
  const std::size_t n = kScanMaxBytes - 5;
  for (int i = 3; i >= 0; --i) doc.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  doc.append(n, 'x');
  EXPECT_EQ(prescan(doc), std::nullopt);
  doc.push_back('x');
  EXPECT_EQ(prescan(doc), F::PayloadTooLarge);
}

}  // namespace
}  // namespace quivel_core::msgpack
