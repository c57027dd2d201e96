#include "core/worker_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/internal_fault.h"
#include "core/parallel.h"

namespace quivel_core {

namespace {

// Forks this process has been through, counted in each child as it
// starts: a pool's state made before the last one belongs to a parent.
std::atomic<std::uint64_t> forks{0};

void count_fork() { forks.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t fork_count() { return forks.load(std::memory_order_relaxed); }

// The making of a worker's thread refused for another reason than want of
// room, which is a fault.
struct SpawnRefused {};

}  // namespace

// One call's parts, on the calling thread's stack.
struct WorkerPool::Job {
  Job(std::size_t parts, absl::FunctionRef<void(std::size_t)> part_work, const PartHooks& part_hooks,
      std::exception_ptr* part_faults)
      : n(parts), work(part_work), hooks(part_hooks), faults(part_faults) {}

  // Part k, with its hooks, its failure kept in its slot.
  void run_part(std::size_t k) {
    try {
      if (hooks.enter) {
        hooks.enter([&] { work(k); });
      } else {
        work(k);
      }
    } catch (...) {
      faults[k] = std::current_exception();
      if (hooks.stop) hooks.stop();
    }
  }

  // The parts not handed to a worker, each to the first thread to take it.
  void run_rest() {
    for (std::size_t k = next.fetch_add(1); k < end; k = next.fetch_add(1)) run_part(k);
  }

  // On the worker handed part k: that part, and the rest where the
  // workers share it.
  void run_on_worker(std::size_t k) {
    run_part(k);
    if (shared_rest) run_rest();
  }

  // The worker is done with the job, never to touch it again.
  void leave() {
    const std::lock_guard lock(mutex);
    if (--attached == 0) done.notify_one();
  }

  void wait_for_workers() {
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return attached == 0; });
  }

  const std::size_t n;
  const absl::FunctionRef<void(std::size_t)> work;
  const PartHooks& hooks;
  std::exception_ptr* const faults;
  // The parts from `next` up to `end` are taken in turn; those before it
  // were handed out. Set before any worker is handed the job.
  std::atomic<std::size_t> next{0};
  std::size_t end = 0;
  // Whether the workers handed the job take the rest too; the calling
  // thread alone does where a refusal left the rest to it.
  bool shared_rest = false;
  std::mutex mutex;
  std::condition_variable done;
  std::size_t attached = 0;  // workers handed the job and not yet done
};

struct WorkerPool::Worker {
  Worker(WorkerPool& owner, State& in) : pool(&owner), state(&in) {}
  void main();

  WorkerPool* const pool;
  State* const state;
  // The rest under the state's mutex.
  std::thread thread;
  std::condition_variable wake;
  Job* job = nullptr;
  std::size_t part = 0;
  bool started = false;
  bool leaving = false;  // told to end while idle
  // Its part has ended and it is on its way back to the idle ones: it runs
  // nothing of a caller's any more.
  bool returning = false;
  // The next worker reserved by the same call, while it hands them out.
  Worker* next_reserved = nullptr;
};

struct WorkerPool::State {
  State(std::size_t most_workers, std::uint64_t made_after_forks) : most(most_workers), forks(made_after_forks) {
    idle.reserve(most);
    workers.reserve(most);
  }

  const std::size_t most;
  const std::uint64_t forks;
  mutable std::mutex mutex;
  std::condition_variable started;
  // Told as the last busy worker goes back to the idle ones.
  std::condition_variable all_idle;
  std::vector<Worker*> idle;  // the most recently idle last
  std::vector<std::unique_ptr<Worker>> workers;
  bool stopping = false;
  bool detached_any = false;
};

namespace {

thread_local WorkerPool::Worker* this_worker = nullptr;

}  // namespace

void WorkerPool::Worker::main() {
  // The engine's thread-local storage and the C++ runtime's, touched
  // before the worker takes any part.
  this_worker = this;
  ready_thread_for_exceptions();
  // Named, so that a look at the process's threads tells the pool's apart.
  pthread_setname_np(pthread_self(), "quivel-worker");
  std::unique_lock lock(state->mutex);
  started = true;
  state->started.notify_all();
  for (;;) {
    wake.wait(lock, [this] { return job != nullptr || leaving; });
    if (job == nullptr) return;
    Job* const taken = std::exchange(job, nullptr);
    const std::size_t k = part;
    lock.unlock();
    taken->run_on_worker(k);
    // Marked before the caller can return, so that a shut_down after the
    // call waits for this worker rather than letting it go.
    lock.lock();
    returning = true;
    lock.unlock();
    taken->leave();
    lock.lock();
    returning = false;
    // Busy as the pool shut down: it was let go then, or is waited for if
    // it was on its way back, and ends here.
    if (state->stopping) return;
    state->idle.push_back(this);
    if (state->idle.size() == state->workers.size()) state->all_idle.notify_all();
  }
}

namespace {

// An idle worker, or a new one while the pool is below its bound, taken
// out of the idle ones for the caller to hand a part; none where there is
// no room for one. Raises SpawnRefused where making its thread is refused
// otherwise.
WorkerPool::Worker* reserve_worker(WorkerPool& pool, WorkerPool::State& state) {
  std::unique_lock lock(state.mutex);
  if (state.stopping) return nullptr;
  if (!state.idle.empty()) {
    WorkerPool::Worker* worker = state.idle.back();
    state.idle.pop_back();
    return worker;
  }
  if (state.workers.size() >= state.most) return nullptr;
  std::unique_ptr<WorkerPool::Worker> made;
  try {
    made = std::make_unique<WorkerPool::Worker>(pool, state);
    WorkerPool::Worker* raw = made.get();
    made->thread = std::thread([raw] { raw->main(); });
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::resource_unavailable_try_again) return nullptr;
    throw SpawnRefused{};
  }
  WorkerPool::Worker* worker = made.get();
  state.workers.push_back(std::move(made));
  state.started.wait(lock, [worker] { return worker->started; });
  return worker;
}

void rethrow_lowest(const std::exception_ptr* faults, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (faults[k]) std::rethrow_exception(faults[k]);
  }
}

}  // namespace

WorkerPool::WorkerPool(std::size_t most_workers) : most_workers_(most_workers), state_(nullptr) {
  // Registered once a process; a child inherits the registration.
  static const bool counting_forks = pthread_atfork(nullptr, nullptr, &count_fork) == 0;
  (void)counting_forks;
}

WorkerPool::~WorkerPool() {
  State* state = state_.load();
  if (state == nullptr || state->forks != fork_count()) {
    // A parent's state is left: its threads are not this process's.
    return;
  }
  {
    // No call runs on the pool any more, but a worker whose part has just
    // ended may not be back among the idle ones yet: it is waited for, so
    // that every worker is joined rather than let go with the state.
    std::unique_lock lock(state->mutex);
    state->all_idle.wait(lock, [state] { return state->stopping || state->idle.size() == state->workers.size(); });
  }
  shut_down();
  // One whose busy workers were let go by an earlier shut_down() is left.
  if (!state->detached_any) delete state;
}

WorkerPool& WorkerPool::shared() {
  // Never destroyed: a daemon thread may still be running parts on it as
  // the process exits, after the idle workers have been joined.
  alignas(WorkerPool) static unsigned char room[sizeof(WorkerPool)];
  static WorkerPool* const pool = [] {
    auto* made = new (room) WorkerPool(usable_processors().value_or(1));
    std::atexit([] { WorkerPool::shared().shut_down(); });
    return made;
  }();
  return *pool;
}

WorkerPool& WorkerPool::current() {
  if (this_worker != nullptr && this_worker->state->forks == fork_count()) return *this_worker->pool;
  return shared();
}

WorkerPool::State* WorkerPool::live_state() {
  const std::uint64_t now = fork_count();
  State* state = state_.load(std::memory_order_acquire);
  while (state == nullptr || state->forks != now) {
    // The state of a parent is left as it is: its threads are not this
    // process's, and its mutex may be held by one of them.
    State* made = nullptr;
    try {
      made = new State(most_workers_, now);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    if (state_.compare_exchange_strong(state, made, std::memory_order_acq_rel)) return made;
    delete made;
  }
  return state;
}

std::size_t WorkerPool::workers() const {
  const State* state = state_.load(std::memory_order_acquire);
  if (state == nullptr || state->forks != fork_count()) return 0;
  const std::lock_guard lock(state->mutex);
  return state->stopping ? 0 : state->workers.size();
}

void WorkerPool::shut_down() {
  State* state = state_.load(std::memory_order_acquire);
  if (state == nullptr || state->forks != fork_count()) return;
  std::vector<Worker*> leaving;
  {
    const std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    state->stopping = true;
    for (Worker* worker : state->idle) {
      worker->leaving = true;
      worker->wake.notify_one();
    }
    leaving.swap(state->idle);
    for (const std::unique_ptr<Worker>& worker : state->workers) {
      if (worker->leaving) continue;
      // One whose part has ended is joined with the idle ones: no call of
      // a caller's holds it.
      if (worker->returning) {
        worker->leaving = true;
        leaving.push_back(worker.get());
        continue;
      }
      worker->thread.detach();
      state->detached_any = true;
    }
  }
  for (Worker* worker : leaving) worker->thread.join();
}

std::optional<WorkerPool::Refusal> WorkerPool::hand_out(Job& job) {
  const PartHooks& hooks = job.hooks;
  const std::size_t n = job.n;
  State* state = live_state();
  // Every worker is reserved, and has started, before any is handed its
  // part, so that none starts while parts work beside it.
  Worker* first = nullptr;
  Worker* last = nullptr;
  std::size_t handed = 0;
  bool refused = false;  // the rest stays with the calling thread alone
  std::optional<Refusal> fault;
  for (; handed < n && state != nullptr; ++handed) {
    if (hooks.spawning) {
      try {
        hooks.spawning(handed);
      } catch (const std::bad_alloc&) {
        refused = true;
        break;
      } catch (const std::system_error& e) {
        if (e.code() == std::errc::resource_unavailable_try_again) {
          refused = true;
        } else {
          fault.emplace();
        }
        break;
      } catch (...) {
        fault.emplace(Refusal{std::current_exception()});
        break;
      }
    }
    Worker* worker = nullptr;
    try {
      worker = reserve_worker(*this, *state);
    } catch (const SpawnRefused&) {
      fault.emplace();
      break;
    }
    if (worker == nullptr) break;
    // Owned by this thread until handed its part: no other reads the link.
    worker->next_reserved = nullptr;
    (last == nullptr ? first : last->next_reserved) = worker;
    last = worker;
  }
  if (fault && hooks.stop) hooks.stop();
  job.next.store(handed, std::memory_order_relaxed);
  job.end = fault ? handed : n;
  job.shared_rest = !refused && !fault;
  job.attached = handed;
  if (handed > 0) {
    const std::lock_guard lock(state->mutex);
    std::size_t k = 0;
    for (Worker* worker = first; worker != nullptr; worker = worker->next_reserved) {
      worker->job = &job;
      worker->part = k++;
      worker->wake.notify_one();
    }
  }
  return fault;
}

void WorkerPool::Refusal::raise() const {
  if (hook_threw) std::rethrow_exception(hook_threw);
  internal_fault("failed to spawn thread");
}

void WorkerPool::run_parts(std::size_t n, absl::FunctionRef<void(std::size_t part)> work, const PartHooks& hooks) {
  if (n == 0) return;
  std::vector<std::exception_ptr> faults(n);
  Job job(n, work, hooks, faults.data());
  const std::optional<Refusal> refusal = hand_out(job);
  job.run_rest();
  job.wait_for_workers();
  if (refusal) refusal->raise();
  rethrow_lowest(faults.data(), n);
}

void WorkerPool::run_beside(absl::FunctionRef<void()> beside, absl::FunctionRef<void()> here) {
  std::exception_ptr beside_fault;
  static const PartHooks kNoHooks;
  // Named: the job refers to it, and outlives the statement.
  const auto run_beside_part = [&](std::size_t) { beside(); };
  Job job(1, run_beside_part, kNoHooks, &beside_fault);
  if (const std::optional<Refusal> refusal = hand_out(job)) {
    job.wait_for_workers();
    refusal->raise();
  }
  // Not handed: `beside` goes first, so that `here` never waits on it.
  job.run_rest();
  std::exception_ptr here_fault;
  try {
    here();
  } catch (...) {
    here_fault = std::current_exception();
  }
  job.wait_for_workers();
  if (beside_fault) std::rethrow_exception(beside_fault);
  if (here_fault) std::rethrow_exception(here_fault);
}

void WorkerPool::run_parts_beside(std::size_t n, absl::FunctionRef<void(std::size_t part)> work,
                                  absl::FunctionRef<void()> here) {
  std::vector<std::exception_ptr> faults(n);
  static const PartHooks kNoHooks;
  Job job(n, work, kNoHooks, faults.data());
  if (const std::optional<Refusal> refusal = hand_out(job)) {
    job.wait_for_workers();
    refusal->raise();
  }
  std::exception_ptr here_fault;
  try {
    here();
  } catch (...) {
    here_fault = std::current_exception();
  }
  job.run_rest();
  job.wait_for_workers();
  if (here_fault) std::rethrow_exception(here_fault);
  rethrow_lowest(faults.data(), n);
}

}  // namespace quivel_core
