#include "core/wide_btree_map.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quivel_core {
namespace {

using Map = WideBtreeMap<std::string, std::optional<std::string>, std::less<>, 2048>;

// Many more keys than a node holds, long enough to live on the heap: each
// must come out in key order with the very bytes the map held, not a copy.
TEST(WideBtreeMapTest, DrainMovesEveryEntryOutInKeyOrder) {
  Map map;
  for (int i = 999; i >= 0; --i) {
    map.try_emplace(std::string(40, 'k') + std::to_string(10000 + i),
                    i % 7 == 0 ? std::nullopt : std::optional<std::string>(std::string(50, 'v') + std::to_string(i)));
  }
  std::vector<const char*> held;
  for (const auto& [key, value] : map) held.push_back(key.data());
  std::vector<std::string> keys;
  int n = 0;
  map.drain([&](std::string&& key, std::optional<std::string>&& value) {
    const int i = n++;
    EXPECT_EQ(key.data(), held[i]);
    EXPECT_EQ(key, std::string(40, 'k') + std::to_string(10000 + i));
    EXPECT_EQ(value.has_value(), i % 7 != 0);
    if (value) {
      EXPECT_EQ(*value, std::string(50, 'v') + std::to_string(i));
    }
    keys.push_back(std::move(key));
  });
  EXPECT_EQ(n, 1000);
  EXPECT_TRUE(map.empty());
  // The map is whole again for the next use.
  map.try_emplace("b", "2");
  map.try_emplace("a", "1");
  EXPECT_EQ(map.begin()->first, "a");
}

// A taker that fails part-way leaves an empty map, not one whose moved-out
// keys break its order.
TEST(WideBtreeMapTest, ADrainThatFailsLeavesTheMapEmpty) {
  Map map;
  for (int i = 0; i < 100; ++i) map.try_emplace(std::string(30, 'k') + std::to_string(100 + i), "v");
  int taken = 0;
  EXPECT_THROW(map.drain([&](std::string&&, std::optional<std::string>&&) {
    if (++taken == 50) throw std::runtime_error("stop");
  }),
               std::runtime_error);
  EXPECT_TRUE(map.empty());
  map.try_emplace("x", "1");
  EXPECT_EQ(map.size(), 1u);
}

}  // namespace
}  // namespace quivel_core
