#include "core/parallel.h"

#include <sched.h>

#include <atomic>
#include <exception>
#include <new>
#include <optional>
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

void run_parts(std::size_t n, absl::FunctionRef<void(std::size_t part)> work, const PartHooks& hooks) {
  std::vector<std::exception_ptr> faults(n);
  std::atomic<bool> go{false};
  const auto run = [&](std::size_t k) {
    try {
      ready_thread_for_exceptions();
      const auto part = [&] {
        go.wait(false);
        work(k);
      };
      if (hooks.enter) {
        hooks.enter(part);
      } else {
        part();
      }
    } catch (...) {
      faults[k] = std::current_exception();
      if (hooks.stop) hooks.stop();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(n);
  const auto release = [&go] {
    go.store(true);
    go.notify_all();
  };
  const auto join_all = [&threads] {
    for (auto& t : threads) t.join();
  };
  std::size_t started = 0;
  for (; started < n; ++started) {
    try {
      if (hooks.spawning) hooks.spawning(started);
      threads.emplace_back(run, started);
    } catch (const std::bad_alloc&) {
      break;
    } catch (const std::system_error& e) {
      if (e.code() == std::errc::resource_unavailable_try_again) break;
      if (hooks.stop) hooks.stop();
      release();
      join_all();
      internal_fault("failed to spawn thread");
    }
  }
  release();
  for (std::size_t k = started; k < n; ++k) run(k);
  join_all();
  for (const auto& fault : faults) {
    if (fault) std::rethrow_exception(fault);
  }
}

void run_beside(absl::FunctionRef<void()> beside, absl::FunctionRef<void()> here) {
  std::exception_ptr beside_fault;
  std::atomic<bool> entered{false};
  std::optional<std::thread> thread;
  try {
    thread.emplace([&] {
      try {
        ready_thread_for_exceptions();
        entered.store(true);
        entered.notify_one();
        beside();
      } catch (...) {
        beside_fault = std::current_exception();
        entered.store(true);
        entered.notify_one();
      }
    });
  } catch (const std::bad_alloc&) {
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::resource_unavailable_try_again) internal_fault("failed to spawn thread");
  }
  if (thread) {
    entered.wait(false);
  } else {
    try {
      beside();
    } catch (...) {
      beside_fault = std::current_exception();
    }
  }
  std::exception_ptr here_fault;
  try {
    here();
  } catch (...) {
    here_fault = std::current_exception();
  }
  if (thread) thread->join();
  if (beside_fault) std::rethrow_exception(beside_fault);
  if (here_fault) std::rethrow_exception(here_fault);
}

}  // namespace quivel_core
