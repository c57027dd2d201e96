/*
 * Both forms of operator new report the requested size to count_allocation before they allocate,
 * and the counters move only while the flag is on. Starting zeroes the counters, then raises the
 * flag; stopping lowers it and returns the number of calls, and the byte total stays readable
 * until the next start. This state belongs to the whole process, so allocations of other threads
 * are counted too, and counted sections cannot nest.
 */
#include "allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_bytes{0};

void count_allocation(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
  }
}

}  // namespace

namespace quivel_bench {

void start_counting_allocations() {
  g_allocations.store(0, std::memory_order_relaxed);
  g_bytes.store(0, std::memory_order_relaxed);
  g_counting.store(true, std::memory_order_relaxed);
}

std::uint64_t stop_counting_allocations() {
  g_counting.store(false, std::memory_order_relaxed);
  return g_allocations.load(std::memory_order_relaxed);
}

std::uint64_t counted_bytes() { return g_bytes.load(std::memory_order_relaxed); }

}  // namespace quivel_bench

// Every allocation of the binary comes through here; the array and nothrow
// forms of the standard library call these.
void* operator new(std::size_t size) {
  count_allocation(size);
  // malloc(0) may return null, which would read as out of memory here, so an empty request takes
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  count_allocation(size);
  // With an alignment of 64, a request of 100 bytes becomes 128 and one of 0 becomes 64; g_bytes
  // still grows by the size asked for.
  const auto a = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a whole number of alignments.
  if (void* p = std::aligned_alloc(a, size == 0 ? a : (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
