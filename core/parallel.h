#pragma once

// Parts of one job run at once. A statement's work over a large write set
// (its change record, say) is a walk of the committed data that mostly
// waits on memory; split by key, the walks' misses overlap. An aggregation
// over many rows folds its chunks the same way. The parts run on the
// process's worker pool (core/worker_pool.h), whose rules they keep: no
// part may need another part of its call to run at the same time.

#include <absl/functional/function_ref.h>

#include <cstddef>
#include <optional>

#include "core/worker_pool.h"

namespace quivel_core {

// The processors this process may run on, from its affinity mask; none
// when the platform does not say.
std::optional<std::size_t> usable_processors();

// WorkerPool::run_parts on the pool of the calling thread: work(k) for
// each k below n, the lowest failing part's exception raised once all have
// ended.
void run_parts(std::size_t n, absl::FunctionRef<void(std::size_t part)> work, const PartHooks& hooks = {});

// WorkerPool::run_beside on the pool of the calling thread: `beside` on a
// worker while `here` runs on the calling thread, whose memory what `here`
// allocates comes from (the caller may just have freed it); where no
// worker is free, `beside` runs first on the calling thread.
void run_beside(absl::FunctionRef<void()> beside, absl::FunctionRef<void()> here);

// WorkerPool::run_parts_beside on the pool of the calling thread: work(k)
// for each k below n on workers while `here`, which may feed them, runs on
// the calling thread; the parts no worker was free for run after `here`.
void run_parts_beside(std::size_t n, absl::FunctionRef<void(std::size_t part)> work, absl::FunctionRef<void()> here);

}  // namespace quivel_core
