/*
 * Tests the block cache at two levels: the pool, with its byte budget, counters and optional time
 * to live, and the LRU list of slots beneath it. Blocks are given round sizes so that each
 * eviction can be worked out from the capacity. Lookups change the recency order, so the order of
 * puts and checks within a test is part of what it tests. Expiry is driven by a clock the tests
 * move by hand, and a last test runs several threads against one pool and checks that the totals
 * still add up.
 */
#include "core/lsm/buffer_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quivel_core {
namespace {

using std::chrono::milliseconds;

// The string's length is the size the pool charges for the block; the fill letter tells apart
// blocks put under the same id.
DataBlockPtr block(std::size_t size, char fill = 'b') { return std::make_shared<const std::string>(size, fill); }

// A hand-driven monotonic clock, so time-to-live cases need no sleeping.
MonotonicTime g_now{};
MonotonicTime fake_now() { return g_now; }

class BufferPoolTest : public ::testing::Test {
 protected:
  // The clock is a global shared by the tests, so it is set back to the same point before each
  // one.
  void SetUp() override { g_now = MonotonicTime{} + std::chrono::hours(1); }
  static void advance(milliseconds d) { g_now += d; }
  // This goes through get, so it counts as a hit or a miss and makes a found block the most
  // recently used. Adding or moving a call can change which block is evicted next.
  static bool cached(BufferPool& pool, std::uint64_t offset) { return pool.get({1, offset}) != nullptr; }
};

TEST_F(BufferPoolTest, FreshPoolReportsNothing) {
  BufferPool pool(10'000, 0);
  EXPECT_EQ(pool.hits(), 0u);
  EXPECT_EQ(pool.misses(), 0u);
  EXPECT_EQ(pool.used_bytes(), 0u);
  EXPECT_EQ(pool.ttl(), std::chrono::nanoseconds(0));
  EXPECT_EQ(pool.len(), 0u);
}

TEST_F(BufferPoolTest, TimeToLiveConversion) {
  EXPECT_EQ(BufferPool(1, 1'500).ttl(), std::chrono::milliseconds(1'500));
  EXPECT_EQ(BufferPool(1, 999).ttl(), std::chrono::nanoseconds(999'000'000));
}

TEST_F(BufferPoolTest, HitsAndMissesAreCounted) {
  BufferPool pool(10'000, 0);
  EXPECT_EQ(pool.get({1, 0}), nullptr);
  auto b = block(100);
  pool.put(1, 0, b);
  auto got = pool.get({1, 0});
  ASSERT_NE(got, nullptr);
  // Comparing pointers shows that the pool hands out the very block it was given, not a copy.
  EXPECT_EQ(got.get(), b.get());
  EXPECT_EQ(pool.get({2, 0}), nullptr);  // another SSTable, same offset
  EXPECT_EQ(pool.hits(), 1u);
  EXPECT_EQ(pool.misses(), 2u);
  EXPECT_EQ(pool.inserts(), 1u);
  EXPECT_EQ(pool.used_bytes(), 100u);
}

TEST_F(BufferPoolTest, EvictsTheLeastRecentlyUsedBlock) {
  BufferPool pool(10'000, 0);
  pool.put(1, 0, block(4'000));
  pool.put(1, 1, block(4'000));
  EXPECT_EQ(pool.used_bytes(), 8'000u);
  ASSERT_TRUE(cached(pool, 0));  // block 0 becomes the most recent
  // 8,000 + 4,000 exceeds the 10,000 capacity, so one block has to go. Block 1 does, since the
  // lookup above moved block 0 ahead of it.
  pool.put(1, 2, block(4'000));
  EXPECT_EQ(pool.evictions(), 1u);
  EXPECT_EQ(pool.used_bytes(), 8'000u);
  EXPECT_TRUE(cached(pool, 0));
  EXPECT_FALSE(cached(pool, 1));
  EXPECT_TRUE(cached(pool, 2));
}

TEST_F(BufferPoolTest, BlockLargerThanCapacityIsRejected) {
  BufferPool pool(10'000, 0);
  pool.put(1, 0, block(4'000));
  pool.put(1, 1, block(20'000));
  EXPECT_EQ(pool.rejected(), 1u);
  // A rejected put still counts as an insert, and it must not push out the blocks already held.
  EXPECT_EQ(pool.inserts(), 2u);
  EXPECT_EQ(pool.used_bytes(), 4'000u);
  EXPECT_FALSE(cached(pool, 1));
  EXPECT_TRUE(cached(pool, 0));
  EXPECT_EQ(pool.evictions(), 0u);
}

TEST_F(BufferPoolTest, PuttingACachedBlockAgainReplacesIt) {
  BufferPool pool(10'000, 0);
  pool.put(1, 0, block(4'000, 'a'));
  pool.put(1, 1, block(4'000));
  pool.put(1, 0, block(1'000, 'z'));  // replaced and moved to the front
  EXPECT_EQ(pool.used_bytes(), 5'000u);
  EXPECT_EQ(pool.len(), 2u);
  EXPECT_EQ(*pool.get({1, 0}), std::string(1'000, 'z'));
  // Only the growth counts: 5,000 - 1,000 + 6,000 = 10,000, which fits exactly and evicts nothing.
  // Charging the full 6,000 on top of the old size would have pushed block 1 out here.
  pool.put(1, 0, block(6'000));  // grows by the difference and still fits
  EXPECT_EQ(pool.used_bytes(), 10'000u);
  pool.put(1, 2, block(4'000));  // block 1 is the least recent now
  EXPECT_FALSE(cached(pool, 1));
  EXPECT_TRUE(cached(pool, 0));
}

TEST_F(BufferPoolTest, ReaderKeepsAnEvictedBlock) {
  BufferPool pool(5'000, 0);
  pool.put(1, 0, block(4'000, 'q'));
  // The returned shared pointer keeps the bytes alive, so eviction drops only the pool's own
  // reference.
  auto held = pool.get({1, 0});
  pool.put(1, 1, block(4'000));
  EXPECT_FALSE(cached(pool, 0));
  EXPECT_EQ(*held, std::string(4'000, 'q'));
}

TEST_F(BufferPoolTest, TimeToLiveEvictsTheOldInsertionFirst) {
  BufferPool pool(10'000, 1'000, fake_now);
  pool.put(1, 0, block(4'000));  // inserted first
  advance(milliseconds(500));
  pool.put(1, 1, block(4'000));
  ASSERT_TRUE(cached(pool, 0));  // block 1 is now the least recently used
  advance(milliseconds(500));    // block 0 is exactly 1,000 ms old
  // An age equal to the time to live already counts as expired, so block 0 goes although block 1
  // was used less recently.
  pool.put(1, 2, block(4'000));
  EXPECT_FALSE(cached(pool, 0));
  EXPECT_TRUE(cached(pool, 1));
  EXPECT_TRUE(cached(pool, 2));
}

TEST_F(BufferPoolTest, TimeToLiveFallsBackToLeastRecentlyUsed) {
  BufferPool pool(10'000, 1'000, fake_now);
  pool.put(1, 0, block(4'000));
  advance(milliseconds(400));
  pool.put(1, 1, block(4'000));
  ASSERT_TRUE(cached(pool, 0));
  advance(milliseconds(400));  // nothing is 1,000 ms old
  // The blocks are 800 and 400 ms old, so neither has expired and the choice falls to recency.
  // Block 1 goes, though it is the younger.
  pool.put(1, 2, block(4'000));
  EXPECT_TRUE(cached(pool, 0));
  EXPECT_FALSE(cached(pool, 1));
}

TEST_F(BufferPoolTest, AgeCountsFromTheLastInsertionNotTheLastUse) {
  BufferPool pool(10'000, 1'000, fake_now);
  pool.put(1, 0, block(4'000));
  pool.put(1, 1, block(4'000));
  advance(milliseconds(900));
  pool.put(1, 0, block(4'000));  // re-inserted: its age starts again
  advance(milliseconds(200));
  ASSERT_TRUE(cached(pool, 1));  // used, but inserted 1,100 ms ago
  // Block 0 is only 200 ms old after its second put, while block 1 is 1,100 ms old. Recency alone
  // would evict block 0 here, so the result shows that age decides first.
  pool.put(1, 2, block(4'000));
  EXPECT_FALSE(cached(pool, 1));
  EXPECT_TRUE(cached(pool, 0));
}

TEST_F(BufferPoolTest, ShrinkingToZeroEmptiesAndGrowingEvictsNothing) {
  BufferPool pool(10'000, 0);
  pool.put(1, 0, block(4'000));
  pool.put(1, 1, block(4'000));
  pool.set_capacity(20'000);
  EXPECT_EQ(pool.evictions(), 0u);
  EXPECT_EQ(pool.used_bytes(), 8'000u);
  // Shrinking evicts at once, without waiting for a put: one of the two 4,000-byte blocks must go
  // to get from 8,000 to within 5,000.
  pool.set_capacity(5'000);
  EXPECT_EQ(pool.evictions(), 1u);
  EXPECT_EQ(pool.used_bytes(), 4'000u);
  pool.set_capacity(0);
  EXPECT_EQ(pool.evictions(), 2u);
  EXPECT_EQ(pool.used_bytes(), 0u);
  EXPECT_EQ(pool.len(), 0u);
  EXPECT_EQ(pool.capacity(), 0u);
  pool.put(1, 0, block(1));
  EXPECT_EQ(pool.rejected(), 1u);
}

TEST_F(BufferPoolTest, ClearDropsEveryBlockAndKeepsTheCapacity) {
  BufferPool pool(10'000, 0);
  pool.put(1, 0, block(3'000));
  pool.put(1, 1, block(2'000));
  // The return value is the number of bytes freed, 3,000 + 2,000, so clearing an empty pool gives
  // 0.
  EXPECT_EQ(pool.clear(), 5'000u);
  EXPECT_EQ(pool.used_bytes(), 0u);
  EXPECT_EQ(pool.len(), 0u);
  EXPECT_FALSE(cached(pool, 0));
  EXPECT_EQ(pool.clear(), 0u);
  // The emptied pool caches again up to its old capacity.
  pool.put(1, 2, block(9'000));
  EXPECT_TRUE(cached(pool, 2));
  EXPECT_EQ(pool.capacity(), 10'000u);
}

TEST(LruCacheTest, SlotsAreReusedLastFreedFirst) {
  LruCache c;
  std::vector<std::size_t> slots;
  for (std::uint64_t i = 0; i < 3; ++i) slots.push_back(c.insert_front({1, i}, CacheEntry{1, nullptr, {}}));
  EXPECT_EQ(c.head(), slots[2]);
  EXPECT_EQ(c.tail(), slots[0]);
  ASSERT_TRUE(c.remove_at(slots[0]));
  ASSERT_TRUE(c.remove_at(slots[1]));
  EXPECT_EQ(c.len(), 1u);
  EXPECT_EQ(c.head(), slots[2]);
  EXPECT_EQ(c.tail(), slots[2]);
  // Slots 0 and 1 were freed in that order and come back as 1, then 0. With no vacant slot left,
  // the third insert extends the storage with slot 3.
  EXPECT_EQ(c.insert_front({2, 0}, CacheEntry{}), slots[1]);
  EXPECT_EQ(c.insert_front({2, 1}, CacheEntry{}), slots[0]);
  EXPECT_EQ(c.insert_front({2, 2}, CacheEntry{}), 3u);
  EXPECT_EQ(c.slot_count(), 4u);
  // Slot 0 now holds another block, so the index entry of the removed id must be gone; otherwise
  // this lookup would return the wrong block.
  EXPECT_EQ(c.find({1, 0}), LruCache::kNoSlot);
  EXPECT_EQ(c.find({2, 0}), slots[1]);
}

TEST(LruCacheTest, ListOperationsIgnoreVacantAndUnknownSlots) {
  LruCache c;
  EXPECT_FALSE(c.remove_at(0));
  c.move_to_front(7);
  std::size_t a = c.insert_front({1, 0}, CacheEntry{});
  std::size_t b = c.insert_front({1, 1}, CacheEntry{});
  ASSERT_TRUE(c.remove_at(a));
  // A freed slot keeps its number but is no longer in the list. Removing it again must report
  // false and leave the links and the count alone.
  EXPECT_FALSE(c.remove_at(a));
  c.move_to_front(a);
  c.move_to_front(b);  // already the head
  EXPECT_EQ(c.head(), b);
  EXPECT_EQ(c.tail(), b);
  EXPECT_EQ(c.len(), 1u);
  ASSERT_TRUE(c.remove_at(b));
  EXPECT_EQ(c.head(), LruCache::kNoSlot);
  EXPECT_EQ(c.tail(), LruCache::kNoSlot);
}

TEST(LruCacheTest, MoveToFrontRelinksTheMiddleAndTheTail) {
  LruCache c;
  std::size_t a = c.insert_front({1, 0}, CacheEntry{});
  std::size_t b = c.insert_front({1, 1}, CacheEntry{});
  std::size_t d = c.insert_front({1, 2}, CacheEntry{});  // list: d b a
  // Taking b from the middle must join d and a to each other in both directions before b becomes
  // the head.
  c.move_to_front(b);                                    // b d a
  EXPECT_EQ(c.head(), b);
  EXPECT_EQ(c.node(b)->next, d);
  EXPECT_EQ(c.node(d)->prev, b);
  EXPECT_EQ(c.node(d)->next, a);
  // Moving the tail also has to make its predecessor d the new tail, with no next slot.
  c.move_to_front(a);  // a b d
  EXPECT_EQ(c.tail(), d);
  EXPECT_EQ(c.node(d)->next, LruCache::kNoSlot);
  EXPECT_EQ(c.node(a)->prev, LruCache::kNoSlot);
}

TEST(BufferPoolConcurrency, ParallelReadersAndWritersKeepTheAccounting) {
  // There is room for 100 blocks of 64 bytes, while the four threads ask for 4 * 300 = 1,200
  // different ones, so evictions run alongside lookups and puts.
  BufferPool pool(64 * 100, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, t] {
      for (std::uint64_t i = 0; i < 2'000; ++i) {
        BlockId id{static_cast<std::uint64_t>(t), i % 300};
        if (!pool.get(id)) pool.put(id.sstable_id, id.offset, block(64));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(pool.used_bytes(), pool.capacity());
  EXPECT_EQ(pool.used_bytes(), pool.len() * 64);
  // Each of the 4 * 2,000 lookups must count exactly once, as a hit or a miss, whatever way the
  // threads interleave.
  EXPECT_EQ(pool.hits() + pool.misses(), 8'000u);
}

}  // namespace
}  // namespace quivel_core
