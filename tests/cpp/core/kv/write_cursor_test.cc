#include "core/kv/write_cursor.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace quivel_core {
namespace {

using Model = std::map<std::string, std::optional<std::string>>;

// Keys in the order of `i`, in bands that fall in each of the set's parts:
// the store's own records, rows, index entries and the rest.
std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "k%06d", i);
  const char part = i < 500 ? '\x00' : i < 1000 ? '\x01' : i < 1500 ? '\x02' : 'k';
  return std::string(1, part) + buf;
}

void expect_same(const WriteSet& writes, const Model& model) {
  ASSERT_EQ(writes.size(), model.size());
  auto m = model.begin();
  for (const auto& [key, value] : writes) {
    EXPECT_EQ(key.view(), m->first);
    EXPECT_EQ(value, m->second) << key.view();
    ++m;
  }
}

// The key orders a statement writes in, and the ones it does not.
std::vector<int> order_of(const std::string& name, int n, std::mt19937& rng) {
  std::vector<int> keys;
  for (int i = 0; i < n; ++i) keys.push_back(i * 3);
  if (name == "descending") std::reverse(keys.begin(), keys.end());
  if (name == "random") std::shuffle(keys.begin(), keys.end(), rng);
  if (name == "regions") {
    // An insert's keys: a counter read and written again, then a row key and
    // an index key, each ascending in its own part of the key space.
    keys.clear();
    for (int i = 0; i < n / 3; ++i) {
      keys.push_back(1);
      keys.push_back(500 + i * 2);
      keys.push_back(1000 + i * 2);
    }
  }
  if (name == "runs") {
    // Ascending runs, each starting somewhere before the last one ended.
    keys.clear();
    for (int run = 0; run < 20; ++run) {
      const int from = static_cast<int>(rng() % 300);
      for (int i = 0; i < 40; ++i) keys.push_back(from + i * 2);
    }
  }
  return keys;
}

class WriteCursorOrders : public ::testing::TestWithParam<std::string> {};

TEST_P(WriteCursorOrders, FindsAndWritesAsAPlainMapDoes) {
  std::mt19937 rng(7);
  WriteSet writes;
  WriteCursor cursor;
  Model model;
  for (int key : order_of(GetParam(), 600, rng)) {
    // Read, then write, the pattern of an existence check before an update,
    // with neighbours looked at too.
    for (int probe : {key + 1, key - 1, key}) {
      const std::string k = key_of(probe);
      auto found = cursor.find(writes, k);
      auto expected = model.find(k);
      ASSERT_EQ(found == writes.end(), expected == model.end()) << k;
      if (found != writes.end()) {
        EXPECT_EQ(found->second, expected->second) << k;
      }
      // A range read's question, which leaves the cursor where it looked.
      auto at = cursor.lower_bound(writes, k);
      auto expected_at = model.lower_bound(k);
      ASSERT_EQ(at == writes.end(), expected_at == model.end()) << k;
      if (at != writes.end()) {
        EXPECT_EQ(at->first.view(), expected_at->first) << k;
      }
    }
    const std::string k = key_of(key);
    const std::optional<std::string> value = rng() % 4 == 0 ? std::nullopt : std::optional<std::string>(k + "v");
    const bool is_new = !model.contains(k);
    if (rng() % 3 == 0) {
      const auto [entry, added] = cursor.add(writes, std::string(k), std::optional<std::string>("added"));
      EXPECT_EQ(added, is_new) << k;
      model.try_emplace(k, "added");
      // The entry handed back is the key's, with its pending value kept.
      EXPECT_EQ(entry->first.view(), k);
      EXPECT_EQ(entry->second, model.at(k)) << k;
    } else {
      EXPECT_EQ(cursor.assign(writes, std::string(k), std::optional<std::string>(value)), is_new) << k;
      model.insert_or_assign(k, value);
    }
  }
  expect_same(writes, model);
}

INSTANTIATE_TEST_SUITE_P(Orders, WriteCursorOrders, ::testing::Values("ascending", "descending", "random", "runs", "regions"),
                         [](const auto& info) { return info.param; });

TEST(WriteCursorTest, AClearMissedOrARestoreAfterResetSearchesAgain) {
  WriteSet writes;
  WriteCursor cursor;
  for (int i = 0; i < 100; ++i) cursor.assign(writes, key_of(i), "v");
  // A clear the cursor was not told of: it searches the empty set again.
  writes.clear();
  EXPECT_EQ(cursor.find(writes, key_of(100)), writes.end());
  EXPECT_TRUE(cursor.assign(writes, key_of(100), "w"));
  // A restore from a copy, followed by reset as required.
  WriteSet copy = writes;
  for (int i = 101; i < 200; ++i) cursor.assign(writes, key_of(i), "v");
  writes = copy;
  cursor.reset();
  EXPECT_EQ(cursor.find(writes, key_of(150)), writes.end());
  EXPECT_TRUE(cursor.assign(writes, key_of(150), "x"));
  EXPECT_FALSE(cursor.assign(writes, key_of(100), "y"));
  Model model{{key_of(100), "y"}, {key_of(150), "x"}};
  expect_same(writes, model);
}

}  // namespace
}  // namespace quivel_core
