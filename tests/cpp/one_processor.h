#pragma once

// Holding the calling thread to one processor, for tests that hold the
// parallel road of an operation to its serial one: the worker pool and the
// operations that size their parts by the usable processors then see one.

#include <gtest/gtest.h>
#include <sched.h>

namespace quivel_testing {

// The thread on its first `count` usable processors while this lives,
// then back on all it had.
class FirstProcessors {
 public:
  explicit FirstProcessors(int count) {
    CPU_ZERO(&all_);
    EXPECT_EQ(sched_getaffinity(0, sizeof(all_), &all_), 0);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof(some), &some), 0);
  }
  ~FirstProcessors() { EXPECT_EQ(sched_setaffinity(0, sizeof(all_), &all_), 0); }
  FirstProcessors(const FirstProcessors&) = delete;
  FirstProcessors& operator=(const FirstProcessors&) = delete;

 private:
  cpu_set_t all_;
};

// The thread on its first usable processor while this lives, then back
// on all it had.
class OneProcessor : public FirstProcessors {
 public:
  OneProcessor() : FirstProcessors(1) {}
};

// `body` on one processor.
template <class F>
auto on_one_processor(F body) {
  OneProcessor one;
  return body();
}

}  // namespace quivel_testing
