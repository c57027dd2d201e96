#pragma once

// BackgroundMerges: the one thread a store has of its own, on which it
// merges its tables. A merge outlives the flush that made it worth doing,
// and commits must not wait for it; the worker pool runs parts whose
// caller waits for them, so a merge no caller waits for runs here, one at
// a time. The thread is made at the first wake, sleeps while there is
// nothing to merge, and ends with stop().

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "core/error.h"

namespace quivel_core {

class BackgroundMerges {
 public:
  // `merge_once` merges once and answers whether another merge may be
  // worth it; it gives up early once its argument is set. An error ends the
  // round until the next wake; what it throws is kept for take_fault.
  explicit BackgroundMerges(std::function<Result<bool>(const std::atomic<bool>& stop)> merge_once);
  ~BackgroundMerges();
  BackgroundMerges(const BackgroundMerges&) = delete;
  BackgroundMerges& operator=(const BackgroundMerges&) = delete;

  // The set of tables changed: look for a merge.
  void wake();
  // Asks a merge under way to give up and ends the thread; later wakes do
  // nothing.
  void stop();
  // What a merge on the thread threw, once; null when nothing did.
  std::exception_ptr take_fault();

 private:
  void run();

  std::function<Result<bool>(const std::atomic<bool>&)> merge_once_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // under mu_
  bool started_ = false;  // under mu_
  std::atomic<bool> stopping_{false};
  std::exception_ptr fault_;  // under mu_
  pid_t owner_ = 0;           // the process that made the thread
  std::thread thread_;
};

}  // namespace quivel_core
