/*
 * Hands items between threads through a ring buffer: head_ is the oldest slot and size_ the number
 * filled, both guarded by mutex_. ready_count_ mirrors that state outside the lock, so that pop
 * can spin before it sleeps. Pushing and closing change the state under the lock and notify after
 * releasing it.
 */
#include "embedded/native_async_channel.h"

#include <chrono>
#include <utility>

#include "core/internal_fault.h"

namespace quivel_embedded {

namespace {

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void lock_spinning(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 128; ++i) {
    if (lock.try_lock()) return;
    relax();
  }
  lock.lock();
}

std::unique_lock<std::mutex> lock_spinning(std::mutex& mutex) {
  std::unique_lock lock(mutex, std::defer_lock);
  lock_spinning(lock);
  return lock;
}

bool changes_soon(const std::atomic<std::uint64_t>& value, std::uint64_t seen) {
  constexpr auto kSpin = std::chrono::microseconds(20);
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    // The clock is read once per 64 loads. The relaxed load is only a hint: pop ignores the answer
    // and checks again under the mutex.
    for (int i = 0; i < 64; ++i) {
      if (value.load(std::memory_order_relaxed) != seen) return true;
      relax();
    }
    if (std::chrono::steady_clock::now() >= until) return false;
  }
}

NativeAsyncChannel::NativeAsyncChannel(std::size_t capacity) : slots_(capacity) {
  if (capacity == 0) quivel_core::internal_fault("native async channel without a slot");
}

NativeAsyncChannel::Offer NativeAsyncChannel::try_push(NativeAsyncItem& item) {
  {
    auto lock = lock_spinning(mutex_);
    if (closed_) return Offer::Closed;
    if (size_ == slots_.size()) return Offer::Full;
    // With 4 slots, head_ 3 and size_ 2, the item goes to slot (3 + 2) % 4 = 1.
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(item));
    ++size_;
    ready_count_.fetch_add(1, std::memory_order_relaxed);
  }
  ready_.notify_one();
  return Offer::Accepted;
}

std::optional<NativeAsyncItem> NativeAsyncChannel::take_locked() {
  if (size_ == 0) return std::nullopt;
  std::optional<NativeAsyncItem> item = std::move(slots_[head_]);
  // Moving out of an optional leaves it engaged, so the slot is emptied explicitly.
  slots_[head_].reset();
  head_ = (head_ + 1) % slots_.size();
  --size_;
  ready_count_.fetch_sub(1, std::memory_order_relaxed);
  return item;
}

std::optional<NativeAsyncItem> NativeAsyncChannel::pop() {
  (void)changes_soon(ready_count_, 0);
  auto lock = lock_spinning(mutex_);
  ready_.wait(lock, [&] { return size_ > 0 || closed_; });
  return take_locked();
}

std::optional<NativeAsyncItem> NativeAsyncChannel::try_pop() {
  auto lock = lock_spinning(mutex_);
  return take_locked();
}

void NativeAsyncChannel::close() {
  {
    auto lock = lock_spinning(mutex_);
    // Counted once however often close is called; it ends the spin of a pop on an empty channel.
    if (!closed_) ready_count_.fetch_add(1, std::memory_order_relaxed);
    closed_ = true;
  }
  ready_.notify_all();
}

}  // namespace quivel_embedded
