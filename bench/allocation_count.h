#pragma once

// Counting allocations in a benchmark binary: allocation_count.cc replaces
// operator new for the whole binary, the libraries' allocations included,
// and counts only while a measured call runs, so that the timed runs pay a
// load and a branch per allocation rather than a locked add.

#include <cstdint>

namespace quivel_bench {

void start_counting_allocations();
std::uint64_t stop_counting_allocations();

// The bytes asked for by the calls counted since the last start.
std::uint64_t counted_bytes();

// The calls of operator new that `f` makes.
template <class F>
std::uint64_t allocations_of(F&& f) {
  start_counting_allocations();
  f();
  return stop_counting_allocations();
}

struct Allocated {
  std::uint64_t calls = 0;
  std::uint64_t bytes = 0;
};

// The calls of operator new that `f` makes and the bytes they ask for.
template <class F>
Allocated allocated_by(F&& f) {
  start_counting_allocations();
  f();
  const std::uint64_t calls = stop_counting_allocations();
  return Allocated{calls, counted_bytes()};
}

}  // namespace quivel_bench
