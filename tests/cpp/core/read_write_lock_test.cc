/*
 * Exercises ReadWriteLock through the standard guards and by direct calls. One test has many
 * threads mix reads and writes and looks for overlap, one parks a thread behind each kind of
 * conflicting holder, and one lets two readers in together. A closing try_lock in the last two
 * shows that no hold is left behind.
 */
#include "core/read_write_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace quivel_core {
namespace {

TEST(ReadWriteLock, WritersExcludeEveryone) {
  ReadWriteLock lock;
  std::atomic<int> writers_in{0};
  std::atomic<int> readers_in{0};
  std::atomic<bool> broken{false};
  std::uint64_t counter = 0;  // written under the lock alone
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Adding t staggers the threads, so in any one round some write while others read.
        if ((i + t) % 3 == 0) {
          std::lock_guard held(lock);
          // fetch_add returns the value before the addition, so anything but 0 means another
          // writer is already inside.
          if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) broken = true;
          ++counter;
          writers_in.fetch_sub(1);
        } else {
          std::shared_lock held(lock);
          readers_in.fetch_add(1);
          if (writers_in.load() != 0) broken = true;
          readers_in.fetch_sub(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(broken.load());
  // Recounts the write rounds without threads: 53333 of the 160000. An increment lost to
  // overlapping writers would leave counter below that.
  std::uint64_t expected = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRounds; ++i) expected += (i + t) % 3 == 0;
  }
  EXPECT_EQ(counter, expected);
}

// A waiter asleep behind a holder wakes when it lets go, whichever kind
// each of them is.
TEST(ReadWriteLock, WaitersWakeWhenTheHolderLetsGo) {
  struct Case {
    bool holder_shares;
    bool waiter_shares;
  };
  // Shared behind shared is left out because that waiter would not block.
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}}) {
    ReadWriteLock lock;
    if (c.holder_shares) {
      lock.lock_shared();
    } else {
      lock.lock();
    }
    std::atomic<bool> entered{false};
    std::thread waiter([&] {
      if (c.waiter_shares) {
        std::shared_lock held(lock);
        entered = true;
      } else {
        std::lock_guard held(lock);
        entered = true;
      }
    });
    // Gives the waiter time to block. If it starts late, entered is still false, so a slow machine
    // does not fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load());
    if (c.holder_shares) {
      lock.unlock_shared();
    } else {
      lock.unlock();
    }
    waiter.join();
    EXPECT_TRUE(entered.load());
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
  }
}

TEST(ReadWriteLock, ReadersHoldTogether) {
  ReadWriteLock lock;
  lock.lock_shared();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    std::shared_lock held(lock);
    entered = true;
  });
  // Joined while this thread still holds its share; if readers shut each other out, the test would
  // hang here.
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace quivel_core
