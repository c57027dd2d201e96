#include "core/bytes.h"

#include <gtest/gtest.h>

#include "core/crc32.h"

namespace quivel_core {
namespace {

TEST(PrefixSuccessorTest, Table) {
  using namespace std::string_literals;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"\xff"s, std::nullopt},
      {"\xff\xff"s, std::nullopt},
      {"a", "b"},
      {"ab\xff"s, "ac"},
      {"a\xff\xff"s, "b"},
      {"\x01\xfe"s, "\x01\xff"s},
      {"\x00"s, "\x01"s},
  };
  for (const auto& [prefix, want] : cases) EXPECT_EQ(prefix_successor(prefix), want);
}

// Pairs of every length to 20 that differ at one byte, high and low bytes
// among them, or are equal, or one the prefix of the other, ordered as
// std::string_view orders them.
TEST(CompareBytesTest, OrdersAsStringViewCompare) {
  const auto sign = [](int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; };
  for (std::size_t n = 0; n <= 20; ++n) {
    std::string base;
    for (std::size_t i = 0; i < n; ++i) base.push_back(static_cast<char>(0x7f + 13 * i));
    std::vector<std::string> others{base, base + '\0', base + "\xff", base.substr(0, n / 2)};
    for (std::size_t at = 0; at < n; ++at) {
      for (const char byte : {'\0', '\x7f', '\x80', '\xff'}) {
        std::string other = base;
        other[at] = byte;
        others.push_back(other);
        others.push_back(other.substr(0, at + 1) + "tail");
      }
    }
    for (const std::string& other : others) {
      EXPECT_EQ(sign(compare_bytes(base, other)), sign(std::string_view(base).compare(other))) << n;
      EXPECT_EQ(sign(compare_bytes(other, base)), sign(std::string_view(other).compare(base))) << n;
    }
  }
}

TEST(Crc32Test, KnownValuesAndContinuation) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32_update(crc32("12345"), "6789"), crc32("123456789"));
  // An empty piece, pointing nowhere or somewhere, leaves the running checksum as it was.
  EXPECT_EQ(crc32_update(crc32("12345"), std::string_view()), crc32("12345"));
  EXPECT_EQ(crc32_update(crc32("12345"), std::string_view("x", 0)), crc32("12345"));
  EXPECT_EQ(crc32(std::string_view()), 0u);
}

}  // namespace
}  // namespace quivel_core
