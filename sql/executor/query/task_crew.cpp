/*
 * Passes tasks through a locked queue to workers that run them outside the lock, so a long task
 * blocks neither adding nor taking others.
 */
#include "sql/executor/query/task_crew.h"

#include <utility>

#include "core/parallel.h"

namespace quivel_sql::query {

void TaskCrew::add(std::function<void()> task) {
  {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void TaskCrew::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void TaskCrew::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return closed_ || !tasks_.empty(); });
      // Reached with an empty queue only after close, so tasks queued before it still run.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void with_task_crew(std::size_t helpers, absl::FunctionRef<void(TaskCrew&)> here) {
  TaskCrew crew(helpers > 0);
  if (helpers == 0) {
    here(crew);
    return;
  }
  quivel_core::run_parts_beside(
      helpers, [&crew](std::size_t) { crew.work(); },
      [&] {
        try {
          here(crew);
        } catch (...) {
          // Without this, workers waiting in work() would never wake to leave after `here` throws.
          crew.close();
          throw;
        }
        crew.close();
      });
}

}  // namespace quivel_sql::query
