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

TEST(Crc32Test, KnownValuesAndContinuation) {
  EXPECT_EQ(crc32(""), 0u);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32_update(crc32("12345"), "6789"), crc32("123456789"));
}

}  // namespace
}  // namespace quivel_core
