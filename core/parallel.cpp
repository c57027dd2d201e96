#include "core/parallel.h"

#include <sched.h>

#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/internal_fault.h"

namespace quivel_core {

std::optional<std::size_t> usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

void run_parts(std::size_t n, absl::FunctionRef<void(std::size_t part)> work) {
  std::vector<std::exception_ptr> faults(n);
  const auto run = [&](std::size_t k) {
    try {
      ready_thread_for_exceptions();
      work(k);
    } catch (...) {
      faults[k] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(n);
  std::size_t started = 0;
  for (; started + 1 < n; ++started) {
    try {
      threads.emplace_back(run, started);
    } catch (const std::bad_alloc&) {
      break;
    } catch (const std::system_error&) {
      break;
    }
  }
  for (std::size_t k = started; k < n; ++k) run(k);
  for (auto& t : threads) t.join();
  for (const auto& fault : faults) {
    if (fault) std::rethrow_exception(fault);
  }
}

}  // namespace quivel_core
