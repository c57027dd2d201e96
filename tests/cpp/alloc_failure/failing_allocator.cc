#include "failing_allocator.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace quivel_testing {

namespace {

std::atomic<std::uint64_t> allocations{0};
std::atomic<std::uint64_t> failures{0};

// Whether the failures, once started, go on.
std::atomic<bool> onward{false};

// Armed for every thread: the allocations left before the failing one
// (below zero past it).
std::atomic<bool> all_armed{false};
std::atomic<std::int64_t> all_remaining{0};

// Armed for one thread.
thread_local bool this_armed = false;
thread_local std::int64_t this_remaining = 0;

bool fails(std::int64_t remaining) { return remaining == 0 || (remaining < 0 && onward.load()); }

bool must_fail() {
  if (this_armed) return fails(this_remaining--);
  return all_armed.load(std::memory_order_acquire) && fails(all_remaining.fetch_sub(1, std::memory_order_acq_rel));
}

void* allocate(std::size_t size, std::size_t alignment) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (must_fail()) {
    failures.fetch_add(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
    p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

FailingAllocations::FailingAllocations(std::uint64_t at, Lasting lasting, Threads threads)
    : threads_(threads), failures_at_start_(failures.load()) {
  onward.store(lasting == Lasting::Onward);
  if (threads_ == Threads::This) {
    this_remaining = static_cast<std::int64_t>(at);
    this_armed = true;
  } else {
    all_remaining.store(static_cast<std::int64_t>(at));
    all_armed.store(true);
  }
}

FailingAllocations::~FailingAllocations() {
  if (threads_ == Threads::This) {
    this_armed = false;
  } else {
    all_armed.store(false);
  }
}

bool FailingAllocations::failed() const { return failures.load() != failures_at_start_; }

std::uint64_t allocations_so_far() { return allocations.load(); }

}  // namespace quivel_testing

// The replaceable allocation functions, every form of them, so that no
// allocation passes by the count.

void* operator new(std::size_t size) { return quivel_testing::allocate(size, 0); }
void* operator new[](std::size_t size) { return quivel_testing::allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return quivel_testing::allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return quivel_testing::allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return quivel_testing::allocate_or_null(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return quivel_testing::allocate_or_null(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return quivel_testing::allocate_or_null(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return quivel_testing::allocate_or_null(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

// absl's B-tree of this version, whose split found memory for a new root
// but not for the second half of the node, keeps the root without a value
// until a later split fills it, and leaks what lies below the root when it
// is destroyed before that. The sweeps here meet that point on purpose.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:container_internal::btree\n"; }
