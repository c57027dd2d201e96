#pragma once

// The threads every parallel operation of the engine runs its parts on.
// One bounded pool serves them all, so that statements side by side, and
// a part that splits its own work again, never make more threads than the
// machine runs at once; a thread is made the first time a part finds no
// idle one, and kept for the parts after it.
//
// A part is handed to one idle worker of its own, or to a worker made for
// it while the pool is below its bound, and always runs there. What finds
// no worker stays with the calling thread, which runs it itself; the
// workers a call was handed run those too once their own part has ended.
// So a call never waits for a worker to come free: every part it waits
// for is running, and a part that splits again on a worker keeps to the
// same rule, which is why nesting cannot deadlock however few workers
// there are. Parts must therefore never need another part of their call
// to run at the same time.
//
// The process's pool outlives fork() in neither direction: a child, which
// inherits none of its threads, starts a pool of its own on first use.

#include <absl/functional/function_ref.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace quivel_core {

// What a caller of run_parts may add around its parts.
struct PartHooks {
  // Called on the calling thread just before a part is handed to a worker
  // (a part the pool has no worker for is not handed, nor is this called
  // for it); what it throws is taken as the making of that worker's
  // thread failing so.
  std::function<void(std::size_t part)> spawning;
  // Runs `part` on the thread that runs it, with what it sets up around it
  // (a statement's context) kept while the part works.
  std::function<void(absl::FunctionRef<void()> part)> enter;
  // Called on a part's thread as the part throws, so that the other parts
  // may give up early.
  std::function<void()> stop;
};

class WorkerPool {
 public:
  // A pool of at most `most_workers` threads, none made yet.
  explicit WorkerPool(std::size_t most_workers);
  // Ends the workers; no call may still be running on the pool.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's pool, of at most usable_processors() workers, made on
  // first use and ended when the process exits.
  static WorkerPool& shared();
  // The pool of the worker the calling thread is, so that a part's own
  // parts go to the pool it runs on; shared() on any other thread.
  static WorkerPool& current();

  // Runs work(k) for each k below n and returns once every part has
  // ended, raising again what the lowest part that threw threw; every
  // part runs, whichever throws.
  //
  // The workers a call is handed have all started, and touched their
  // thread-local storage, before any part works. The C library allocates
  // a thread's share of the thread-local storage of a library loaded at
  // run time (the engine's, the C++ runtime's, which a throw needs) at its
  // first touch, and ends the process when it finds no memory for it: a
  // worker touches both as it starts, so that it never meets the memory
  // the parts beside it have just taken, and exhausted memory on a worker
  // stays an exception.
  //
  // A thread the system has no room for (EAGAIN: no memory for its stack,
  // or the limit of threads reached), or whose state cannot be allocated,
  // is not a fault: its part stays with the calling thread, and the pool
  // grows no further for this call. Any other refusal is a fault, raised
  // once the parts already handed have ended. Where `hooks.spawning`
  // refuses a part so, that part and those after it run on the calling
  // thread alone.
  void run_parts(std::size_t n, absl::FunctionRef<void(std::size_t part)> work, const PartHooks& hooks = {});

  // Runs `beside` on a worker while the calling thread runs `here`, and
  // returns once both have ended, raising again what `beside` threw, then
  // what `here` threw. The worker has started before `here` starts; where
  // the pool has none to give, `beside` runs first on the calling thread,
  // so that `here` may wait for `beside` to get on.
  void run_beside(absl::FunctionRef<void()> beside, absl::FunctionRef<void()> here);

  // Runs work(k) for each k below n on workers while the calling thread
  // runs `here`, which may feed them; the parts no worker was handed run
  // on the calling thread once `here` has ended, so that a part may wait
  // for what `here` hands it. Returns once all have ended, raising again
  // what `here` threw, else what the lowest part that threw threw.
  void run_parts_beside(std::size_t n, absl::FunctionRef<void(std::size_t part)> work,
                        absl::FunctionRef<void()> here);

  // The threads the pool has made and not yet ended, for tests.
  std::size_t workers() const;

  // Ends the idle workers and lets the busy ones end as their part does;
  // the calls after it run on their calling thread alone. Called as the
  // process exits for shared().
  void shut_down();

  struct State;
  struct Worker;
  struct Job;

 private:
  // The state of this process: that of a parent is left behind by a fork.
  State* live_state();
  // A refusal to make a worker that is a fault, raised once the parts
  // already handed have ended: what `spawning` threw that is no want of
  // room, or an internal fault.
  struct Refusal {
    std::exception_ptr hook_threw;
    [[noreturn]] void raise() const;
  };
  // Hands the first parts of `job` to a worker each, as far as the pool
  // has them, and leaves the rest for the threads to take.
  std::optional<Refusal> hand_out(Job& job);

  const std::size_t most_workers_;
  std::atomic<State*> state_;
};

}  // namespace quivel_core
