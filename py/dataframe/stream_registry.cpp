/*
 * Each public method takes the mutex itself, while the pruning helper expects it already held,
 * since one thread cannot lock a std::mutex twice.
 */
#include "py/dataframe/stream_registry.h"

#include <algorithm>

namespace quivel_py::dataframe {

void DataFrameStreamRegistry::prune_locked() {
  std::erase_if(entries_, [](const std::weak_ptr<PyDataFrameStreamInner>& entry) { return entry.expired(); });
}

void DataFrameStreamRegistry::enter(const std::shared_ptr<PyDataFrameStreamInner>& inner) {
  std::lock_guard lock(mutex_);
  prune_locked();
  entries_.push_back(inner);
}

std::vector<std::shared_ptr<PyDataFrameStreamInner>> DataFrameStreamRegistry::live() {
  std::vector<std::shared_ptr<PyDataFrameStreamInner>> streams;
  std::lock_guard lock(mutex_);
  prune_locked();
  streams.reserve(entries_.size());
  for (const auto& entry : entries_) {
    // Tested even after pruning: a stream's last owner can let go in between, without this mutex.
    if (auto inner = entry.lock()) streams.push_back(std::move(inner));
  }
  return streams;
}

// Counts without pruning, so expired entries still show: three entries with one stream gone give
// {3, 2}.
std::pair<std::size_t, std::size_t> DataFrameStreamRegistry::counts() {
  std::lock_guard lock(mutex_);
  const auto live = static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const auto& entry) { return !entry.expired(); }));
  return {entries_.size(), live};
}

}  // namespace quivel_py::dataframe
