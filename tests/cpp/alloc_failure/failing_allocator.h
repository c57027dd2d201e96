#pragma once

// Allocation failure on demand. This executable replaces the global
// operator new and delete with ones that count allocations and, while a
// FailingAllocations guard is armed, fail a chosen allocation, or it and
// every one after it, with std::bad_alloc, as a process that ran out of
// memory does. Only this executable links the replacement: no other suite
// allocates through it.

#include <cstdint>

namespace quivel_testing {

class FailingAllocations {
 public:
  enum class Threads : std::uint8_t { This, All };
  // Only allocation `at` fails, or it and every later one until the guard
  // goes: memory that stays exhausted, so that what recovers from the
  // failure must allocate nothing.
  enum class Lasting : std::uint8_t { Once, Onward };

  // Allocations number 0, 1, ... from now on; number `at` fails. `This`
  // counts and fails the allocations of the calling thread only, `All`
  // those of every thread.
  explicit FailingAllocations(std::uint64_t at, Lasting lasting, Threads threads = Threads::This);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // Whether some allocation failed since the guard was made.
  bool failed() const;

 private:
  Threads threads_;
  std::uint64_t failures_at_start_;
};

// Allocations on every thread so far.
std::uint64_t allocations_so_far();

}  // namespace quivel_testing
