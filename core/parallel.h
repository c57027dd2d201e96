#pragma once

// Parts of one job run at once. A statement's work over a large write set
// (its change record, say) is a walk of the committed data that mostly
// waits on memory; split by key, the walks' misses overlap. An aggregation
// over many rows folds its chunks the same way.

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <functional>
#include <optional>

namespace quivel_core {

// The processors this process may run on, from its affinity mask; none
// when the platform does not say.
std::optional<std::size_t> usable_processors();

// What a caller of run_parts may add around its parts.
struct PartHooks {
  // Called on the calling thread just before it makes the thread of a
  // part; what it throws is taken as the thread's creation failing so.
  std::function<void(std::size_t part)> spawning;
  // Runs `part` on its thread, with what it sets up around it (a
  // statement's context) kept while the part works.
  std::function<void(absl::FunctionRef<void()> part)> enter;
  // Called on a part's thread as the part throws, so that the other parts
  // may give up early.
  std::function<void()> stop;
};

// Runs work(k) for each k below n, each on a thread of its own, and
// returns once every part has ended, raising again what the lowest part
// that threw threw.
//
// No part goes on to work before every thread has started and entered.
// The C library allocates a thread's share of the thread-local storage of
// a library loaded at run time (the engine's, the C++ runtime's, which a
// throw needs) at its first touch, and ends the process when it finds no
// memory for it: each thread touches both before any part works, so that
// none meets the memory its siblings have just taken, and exhausted memory
// on a part's thread stays an exception.
//
// A thread the system has no room for (EAGAIN: no memory for its stack,
// or the limit of threads reached), or whose state cannot be allocated,
// is not a fault: its part and those after it run on the calling thread
// instead, so that a process short of memory still gets its work done.
// Any other refusal is a fault.
void run_parts(std::size_t n, absl::FunctionRef<void(std::size_t part)> work, const PartHooks& hooks = {});

// Runs `beside` on a thread of its own while the calling thread runs
// `here`, and returns once both have ended, raising again what `beside`
// threw, then what `here` threw. `here` works on the calling thread so
// that what it allocates comes from that thread's memory, which the
// caller may just have freed. The thread has started and touched its
// thread-local storage before `here` starts, as with run_parts; where the
// system has no room for it, `beside` runs first on the calling thread.
void run_beside(absl::FunctionRef<void()> beside, absl::FunctionRef<void()> here);

}  // namespace quivel_core
