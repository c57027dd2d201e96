#include "core/brief_lock.h"

namespace quivel_core {

namespace {

// Watches of the state word before a waiter sleeps: some hundreds of
// nanoseconds, a holder's few steps with a cache miss or two among them.
constexpr int kWatches = 128;

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void BriefLock::lock_slow() {
  for (int i = 0; i < kWatches; ++i) {
    pause();
    std::uint32_t unheld = kUnheld;
    if (state_.load(std::memory_order_relaxed) == kUnheld &&
        state_.compare_exchange_weak(unheld, kHeld, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
  }
  // Taken as waited on from here on: whoever sleeps, or may, is woken by
  // the release, and a thread that takes the lock this way cannot tell
  // whether others still sleep, so its release wakes one as well.
  while (state_.exchange(kHeldWaited, std::memory_order_acquire) != kUnheld) {
    state_.wait(kHeldWaited, std::memory_order_relaxed);
  }
}

}  // namespace quivel_core
