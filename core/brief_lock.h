#pragma once

// BriefLock: a mutex for state held only for a few steps at a time, which
// several threads may take at a high rate, as the readers of one table's
// blocks take the buffer pool's lock once a block. A std::mutex sends a
// thread that finds it held to sleep in the kernel at once, and waking it
// costs many times what the holder's few steps do; here a thread that must
// wait first watches the lock for about as long as those steps take, and
// sleeps on the state word only when the holder keeps it longer. Not fair,
// which its users do not need.

#include <atomic>
#include <cstdint>

namespace quivel_core {

class BriefLock {
 public:
  BriefLock() = default;
  BriefLock(const BriefLock&) = delete;
  BriefLock& operator=(const BriefLock&) = delete;

  void lock() {
    std::uint32_t unheld = kUnheld;
    if (!state_.compare_exchange_strong(unheld, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      lock_slow();
    }
  }
  bool try_lock() {
    std::uint32_t unheld = kUnheld;
    return state_.compare_exchange_strong(unheld, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(kUnheld, std::memory_order_release) == kHeldWaited) state_.notify_one();
  }

 private:
  static constexpr std::uint32_t kUnheld = 0;
  static constexpr std::uint32_t kHeld = 1;
  // Held, with a thread asleep on it or about to be: its release wakes one.
  static constexpr std::uint32_t kHeldWaited = 2;

  void lock_slow();

  std::atomic<std::uint32_t> state_{kUnheld};
};

}  // namespace quivel_core
