#pragma once

// ReadWriteLock: a lock taken alone or shared, as std::shared_mutex is,
// for state that is almost always taken alone and by one thread at a time.
// Taking and releasing a std::shared_mutex alone costs about four times
// what a plain mutex does, even with no other thread near it; a
// transaction's state is taken alone several times for each row a
// statement writes, and shared only by the walks of its commit. Here the
// uncontended paths are one atomic operation each. A thread that must wait
// sleeps on the state word until a release that saw it waiting wakes every
// waiter, and each tries again. Readers do not wait for a writer that is
// itself waiting: the lock is not fair, which its users do not need.

#include <atomic>
#include <cstdint>

namespace quivel_core {

class ReadWriteLock {
 public:
  ReadWriteLock() = default;
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  void lock() {
    std::uint32_t unheld = 0;
    if (!state_.compare_exchange_strong(unheld, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
      lock_slow();
    }
  }
  bool try_lock() {
    std::uint32_t unheld = 0;
    return state_.compare_exchange_strong(unheld, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) & kWaiting) state_.notify_all();
  }

  void lock_shared() {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & kWriter) != 0 || (s & kReaders) == kReaders ||
        !state_.compare_exchange_strong(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      lock_shared_slow();
    }
  }
  void unlock_shared() {
    const std::uint32_t before = state_.fetch_sub(1, std::memory_order_release);
    if (before == (kWaiting | 1)) wake_after_last_reader();
  }

 private:
  static constexpr std::uint32_t kWriter = 1u << 31;
  static constexpr std::uint32_t kWaiting = 1u << 30;
  static constexpr std::uint32_t kReaders = kWaiting - 1;

  void lock_slow();
  void lock_shared_slow();
  void wake_after_last_reader();
  // Marks the lock waited on, unless `seen` changed meanwhile, and sleeps
  // while it stays as marked.
  void wait_on(std::uint32_t seen);

  // The writer bit, the waiting bit and the count of readers.
  std::atomic<std::uint32_t> state_{0};
};

}  // namespace quivel_core
