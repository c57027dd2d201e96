#include "core/inline_key.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quivel_core {
namespace {

// Keys on both sides of the inline limit, bytes of every value included.
std::vector<std::string> sample_keys() {
  std::vector<std::string> keys;
  for (const std::size_t size : {0, 1, 15, 16, 22, 23, 24, 25, 100}) {
    std::string key(size, '\0');
    for (std::size_t i = 0; i < size; ++i) key[i] = static_cast<char>(255 - 37 * i);
    keys.push_back(std::move(key));
  }
  return keys;
}

TEST(InlineKeyTest, KeepsItsBytesInPlaceUpToTwentyThreeAndOnTheHeapPast) {
  for (const std::string& bytes : sample_keys()) {
    const InlineKey key(bytes);
    EXPECT_EQ(key.view(), bytes);
    EXPECT_EQ(key.size(), bytes.size());
    EXPECT_EQ(key.str(), bytes);
    EXPECT_EQ(key.on_heap(), bytes.size() > 23) << bytes.size();
  }
}

// Every copy, move and assignment between an inline key and one on the
// heap, in both directions: each leaves the target with the source's
// bytes, a moved-from key empty and usable, and nothing freed twice
// (which the sanitizers catch).
TEST(InlineKeyTest, CopiesMovesAndAssignmentsKeepTheBytes) {
  const std::vector<std::string> keys = sample_keys();
  for (const std::string& from : keys) {
    for (const std::string& to : keys) {
      InlineKey source(from);
      InlineKey copy(source);
      EXPECT_EQ(copy.view(), from);

      InlineKey target(to);
      target = source;
      EXPECT_EQ(target.view(), from);
      EXPECT_EQ(source.view(), from);

      InlineKey moved_into(to);
      moved_into = std::move(copy);
      EXPECT_EQ(moved_into.view(), from);
      EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from key is empty
      copy = InlineKey(to);
      EXPECT_EQ(copy.view(), to);

      InlineKey built(std::move(moved_into));
      EXPECT_EQ(built.view(), from);
      EXPECT_TRUE(moved_into.empty());  // NOLINT: a moved-from key is empty

      target = target;  // NOLINT: assigning a key to itself keeps it
      EXPECT_EQ(target.view(), from);
    }
  }
}

TEST(InlineKeyTest, OrdersAsItsBytes) {
  const std::vector<std::string> keys = sample_keys();
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      const InlineKey ka(a);
      const InlineKey kb(b);
      EXPECT_EQ(ka <=> kb, std::string_view(a) <=> std::string_view(b));
      EXPECT_EQ(ka <=> std::string_view(b), std::string_view(a) <=> std::string_view(b));
      EXPECT_EQ(ka == kb, a == b);
    }
  }
}

}  // namespace
}  // namespace quivel_core
