#pragma once

// Parts of one job run at once. A statement's work over a large write set
// (its change record, say) is a walk of the committed data that mostly
// waits on memory; split by key, the walks' misses overlap.

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <optional>

namespace quivel_core {

// The processors this process may run on, from its affinity mask; none
// when the platform does not say.
std::optional<std::size_t> usable_processors();

// Runs work(k) for each k below n, each on a thread of its own but the
// last, which runs on the calling thread; where the system has no room
// for a thread, its part and those after it run on the calling thread.
// Returns once every part has ended, raising again what the lowest part
// that threw threw.
void run_parts(std::size_t n, absl::FunctionRef<void(std::size_t part)> work);

}  // namespace quivel_core
