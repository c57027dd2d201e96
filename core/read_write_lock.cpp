#include "core/read_write_lock.h"

#include "core/internal_fault.h"

namespace quivel_core {

void ReadWriteLock::lock_slow() {
  for (;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & (kWriter | kReaders)) == 0) {
      // The waiting mark stays for the release to see: others sleep on it.
      if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    wait_on(s);
  }
}

void ReadWriteLock::lock_shared_slow() {
  for (;;) {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s & kWriter) == 0) {
      if ((s & kReaders) == kReaders) internal_fault("a lock was shared by more readers than it counts");
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    wait_on(s);
  }
}

// The last reader left the lock marked waited on and held by none: the
// mark goes, and the waiters wake. Where the state moved on meanwhile, a
// new holder's release wakes them instead.
void ReadWriteLock::wake_after_last_reader() {
  std::uint32_t marked = kWaiting;
  if (state_.compare_exchange_strong(marked, 0, std::memory_order_relaxed)) state_.notify_all();
}

void ReadWriteLock::wait_on(std::uint32_t seen) {
  const std::uint32_t marked = seen | kWaiting;
  if (seen != marked && !state_.compare_exchange_strong(seen, marked, std::memory_order_relaxed)) return;
  state_.wait(marked, std::memory_order_relaxed);
}

}  // namespace quivel_core
