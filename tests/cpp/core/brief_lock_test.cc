#include "core/brief_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace quivel_core {
namespace {

// Holders that keep the lock for a few steps and, now and then, for far
// longer than a waiter watches it, so that waiters take it both ways:
// while watching, and after sleeping on it. None is ever in beside
// another, and no increment is lost.
TEST(BriefLock, ExcludesWhetherWaitersWatchOrSleep) {
  BriefLock lock;
  std::atomic<int> inside{0};
  std::atomic<bool> broken{false};
  std::uint64_t counter = 0;  // written under the lock alone
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard held(lock);
        if (inside.fetch_add(1) != 0) broken = true;
        ++counter;
        if ((i + t) % 1000 == 0) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
          while (std::chrono::steady_clock::now() < until) {
          }
        }
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(counter, std::uint64_t{kThreads} * kRounds);
}

TEST(BriefLock, TryLockFailsWhileHeld) {
  BriefLock lock;
  ASSERT_TRUE(lock.try_lock());
  bool taken = true;
  std::thread other([&] { taken = lock.try_lock(); });
  other.join();
  EXPECT_FALSE(taken);
  lock.unlock();
  EXPECT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
}  // namespace quivel_core
