#pragma once

// Tasks handed out one at a time, as the thread that hands them goes on
// with its own work (reading the rows the tasks key, say), to a crew of
// workers of the pool that run them in the order handed.

#include <absl/functional/function_ref.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quivel_sql::query {

class TaskCrew {
 public:
  explicit TaskCrew(bool staffed) : staffed_(staffed) {}
  TaskCrew(const TaskCrew&) = delete;
  TaskCrew& operator=(const TaskCrew&) = delete;

  // Whether any worker takes tasks: none for a crew of no workers, whose
  // tasks are better not handed at all.
  bool staffed() const { return staffed_; }

  void add(std::function<void()> task);

  // Runs the tasks handed until none is left and no more will come.
  void work();
  // No more tasks will come.
  void close();

 private:
  const bool staffed_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
};

// Runs `here` on the calling thread with a crew of up to `helpers` workers
// taking the tasks it adds, and returns once every task has run, raising
// again what `here` threw, else what a worker threw. The
// crew's workers the pool had none free for take the tasks left once
// `here` has ended, on the calling thread.
void with_task_crew(std::size_t helpers, absl::FunctionRef<void(TaskCrew&)> here);

}  // namespace quivel_sql::query
