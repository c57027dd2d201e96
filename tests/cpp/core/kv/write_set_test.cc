/*
 * Checks WriteSet against a std::map with the same keys and against hand-listed orders: iteration
 * both ways, bound searches, range erasure and hinted insertion. The set keeps its entries in
 * separate parts yet has to behave as one ordered container, so the keys sit at the edges of parts
 * and some parts stay empty. The helpers flatten a set or a model into a list of keys, which lets
 * a single comparison cover order, gaps and duplicates. Comparing the forward walk with the
 * backward one checks that stepping over an empty part works in both directions.
 */
#include "core/kv/write_set.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quivel_core {
namespace {

using Model = std::map<std::string, std::optional<std::string>>;

std::vector<std::string> keys_forward(const WriteSet& writes) {
  std::vector<std::string> keys;
  for (const auto& entry : writes) keys.push_back(entry.first.str());
  return keys;
}

// Steps back before each read because end() has no entry of its own, and stops once begin() has
// been read, so an empty set yields no keys. The keys are gathered last to first and reversed on
// return, which makes the result comparable with keys_forward.
std::vector<std::string> keys_backward(const WriteSet& writes) {
  std::vector<std::string> keys;
  for (auto it = writes.end(); it != writes.begin();) keys.push_back((--it)->first.str());
  return {keys.rbegin(), keys.rend()};
}

std::vector<std::string> keys_of(const Model& model) {
  std::vector<std::string> keys;
  for (const auto& entry : model) keys.push_back(entry.first);
  return keys;
}

// Keys at the edges of each part, with parts left empty between them.
const std::vector<std::string> kEdgeKeys = {
    std::string(),       std::string("\x00", 1),     std::string("\x00\xff", 2), std::string("\x02"),
    std::string("\x02\x00", 2), std::string("\x02\xff"), std::string("\x03"),          std::string("\xff\xff"),
};

TEST(WriteSetTest, WalksAndSearchesAcrossPartsAsOneOrderedMap) {
  // Each subset of the edge keys, so that every part is in turn empty,
  // alone, first or last.
  for (unsigned mask = 0; mask < (1u << kEdgeKeys.size()); ++mask) {
    WriteSet writes;
    Model model;
    for (std::size_t i = 0; i < kEdgeKeys.size(); ++i) {
      // Bit i decides whether key i is in the set: mask 5, binary 101, keeps only keys 0 and 2.
      // Mask 0 tests the empty set, where begin and end must meet.
      if (!(mask & (1u << i))) continue;
      writes.try_emplace(kEdgeKeys[i], std::to_string(i));
      model.try_emplace(kEdgeKeys[i], std::to_string(i));
    }
    ASSERT_EQ(writes.size(), model.size());
    ASSERT_EQ(writes.empty(), model.empty());
    ASSERT_EQ(keys_forward(writes), keys_of(model)) << mask;
    ASSERT_EQ(keys_backward(writes), keys_of(model)) << mask;
    const std::vector<std::string> probes = {std::string(),       std::string("\x00", 1), std::string("\x01"),
                                             std::string("\x01\xff"), std::string("\x02\x01"),    std::string("\x03"),
                                             std::string("\xff\xff\xff")};
    for (const std::string& probe : probes) {
      const auto lower = writes.lower_bound(probe);
      const auto model_lower = model.lower_bound(probe);
      // Both sides must agree on reaching the end before either iterator is dereferenced.
      ASSERT_EQ(lower == writes.end(), model_lower == model.end()) << mask;
      if (lower != writes.end()) {
        EXPECT_EQ(lower->first, model_lower->first);
      }
      const auto upper = writes.upper_bound(probe);
      const auto model_upper = model.upper_bound(probe);
      ASSERT_EQ(upper == writes.end(), model_upper == model.end()) << mask;
      if (upper != writes.end()) {
        EXPECT_EQ(upper->first, model_upper->first);
      }
      EXPECT_EQ(writes.find(probe) == writes.end(), !model.contains(probe));
    }
  }
}

TEST(WriteSetTest, ErasesRangesThatSpanParts) {
  Model model;
  WriteSet writes;
  for (const std::string& key : kEdgeKeys) {
    writes.try_emplace(key, std::nullopt);
    model.try_emplace(key, std::nullopt);
  }
  // From inside part 0 to inside part 2: part 1 is empty between them.
  auto next = writes.erase(writes.find(std::string("\x00", 1)), writes.find(std::string("\x02\x00", 2)));
  // The end of the range is exclusive, so three of the eight keys go, "\x00", "\x00\xff" and
  // "\x02", while "\x02\x00" stays and is what erase returns.
  model.erase(model.find(std::string("\x00", 1)), model.find(std::string("\x02\x00", 2)));
  ASSERT_NE(next, writes.end());
  EXPECT_EQ(next->first, std::string("\x02\x00", 2));
  EXPECT_EQ(keys_forward(writes), keys_of(model));
  // The last entry of a part: the next is the first of a later part.
  next = writes.erase(writes.find("\x02\xff"));
  model.erase("\x02\xff");
  ASSERT_NE(next, writes.end());
  EXPECT_EQ(next->first, "\x03");
  // To the end, from the first.
  next = writes.erase(writes.begin(), writes.end());
  EXPECT_EQ(next, writes.end());
  EXPECT_TRUE(writes.empty());
  EXPECT_EQ(writes.begin(), writes.end());
}

TEST(WriteSetTest, AHintFromAnotherPartStillPlacesTheKey) {
  WriteSet writes;
  writes.try_emplace("\x01r", "row");
  writes.try_emplace("\x02i", "entry");
  // Hints at the end, at the first entry and in the key's own part.
  writes.try_emplace(writes.end(), "\x01s", "row");
  writes.try_emplace(writes.begin(), "\x02j", "entry");
  writes.try_emplace(writes.find("\x02i"), "\x02h", "entry");
  // This hint points into part 2 while the key belongs to part 1, so the key's own order must win
  // over the hint.
  writes.try_emplace(writes.find("\x02i"), "\x01q", "row");
  EXPECT_EQ(keys_forward(writes), (std::vector<std::string>{"\x01q", "\x01r", "\x01s", "\x02h", "\x02i", "\x02j"}));
  EXPECT_EQ(keys_backward(writes), keys_forward(writes));
}

}  // namespace
}  // namespace quivel_core
