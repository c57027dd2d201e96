#include "core/slab_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/wide_btree_map.h"

namespace quivel_core {
namespace {

struct Held {
  char* at;
  std::size_t size;
  unsigned char fill;
};

// Blocks of every size a slab serves and some it does not, freed and taken
// again at random: each keeps its own bytes, none overlaps another, and
// every one is aligned for any of the map's slots.
TEST(SlabHeapTest, BlocksNeverOverlapAndKeepTheirBytes) {
  SlabHeap heap;
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> sizes(0, SlabHeap::kLargest + 512);
  std::vector<Held> held;
  const auto check = [](const Held& h) {
    for (std::size_t i = 0; i < h.size; ++i) {
      if (static_cast<unsigned char>(h.at[i]) != h.fill) return false;
    }
    return true;
  };
  for (int step = 0; step < 20000; ++step) {
    if (!held.empty() && random() % 3 == 0) {
      const std::size_t pick = random() % held.size();
      ASSERT_TRUE(check(held[pick])) << "step " << step;
      heap.deallocate(held[pick].at, held[pick].size);
      held[pick] = held.back();
      held.pop_back();
      continue;
    }
    const std::size_t size = sizes(random);
    auto* at = static_cast<char*>(heap.allocate(size));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(at) % SlabHeap::kAlignment, 0u);
    const auto fill = static_cast<unsigned char>(step);
    std::memset(at, fill, size);
    held.push_back(Held{at, size, fill});
  }
  std::vector<std::pair<char*, std::size_t>> spans;
  for (const Held& h : held) {
    EXPECT_TRUE(check(h));
    spans.emplace_back(h.at, h.size);
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    EXPECT_LE(spans[i - 1].first + spans[i - 1].second, spans[i].first);
  }
  for (const Held& h : held) heap.deallocate(h.at, h.size);
}

// A freed block is the next one of its size, so a map that splits and
// merges its nodes keeps reusing the same memory.
TEST(SlabHeapTest, AFreedBlockServesTheNextOfItsSize) {
  SlabHeap heap;
  void* first = heap.allocate(1000);
  void* other = heap.allocate(200);
  heap.deallocate(first, 1000);
  EXPECT_EQ(heap.allocate(993), first);  // the same multiple of 16
  EXPECT_NE(heap.allocate(1000), first);
  heap.deallocate(other, 200);
}

// A map whose nodes live in the heap, filled, thinned and filled again,
// reads back as a std::map fed the same steps.
TEST(SlabHeapTest, AMapOverTheHeapMatchesAStandardMap) {
  SlabHeap heap;
  using Map = WideBtreeMap<std::string, int, std::less<>, 1024, SlabAllocator<std::pair<const std::string, int>>>;
  std::map<std::string, int> expected;
  {
    Map map{SlabAllocator<Map::value_type>(heap)};
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 30000; ++i) {
        const std::string key = "key" + std::to_string((i * 7919) % 30000) + std::string(i % 3 * 10, 'x');
        map.insert_or_assign(key, i + round);
        expected.insert_or_assign(key, i + round);
      }
      for (auto it = map.begin(); it != map.end();) {
        if (it->second % 4 == round) {
          expected.erase(it->first);
          it = map.erase(it);
        } else {
          ++it;
        }
      }
    }
    ASSERT_EQ(map.size(), expected.size());
    EXPECT_TRUE(std::equal(map.begin(), map.end(), expected.begin(), expected.end()));
    EXPECT_GT(heap.slab_bytes(), 0u);
  }
}

}  // namespace
}  // namespace quivel_core
