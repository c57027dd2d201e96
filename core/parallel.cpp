/*
 * Counts the processors in the calling thread's affinity mask, and forwards three ways of running
 * work to the pool that WorkerPool::current() returns at each call.
 */
#include "core/parallel.h"

#include <sched.h>

namespace quivel_core {

std::optional<std::size_t> usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This also fails when the kernel's mask is larger than cpu_set_t; the count is then unknown.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

void run_parts(std::size_t n, absl::FunctionRef<void(std::size_t part)> work, const PartHooks& hooks) {
  WorkerPool::current().run_parts(n, work, hooks);
}

void run_beside(absl::FunctionRef<void()> beside, absl::FunctionRef<void()> here) {
  WorkerPool::current().run_beside(beside, here);
}

void run_parts_beside(std::size_t n, absl::FunctionRef<void(std::size_t part)> work, absl::FunctionRef<void()> here) {
  WorkerPool::current().run_parts_beside(n, work, here);
}

}  // namespace quivel_core
