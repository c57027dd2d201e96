#pragma once

// A database's DataFrame streams, by weak reference, for its close to close
// them: registration never keeps a stream alive, and each registration
// drops the entries of streams that are gone, so the list stays as long as
// the streams alive. The registry lock is held only while the list is read
// or pruned; the close closes the streams after releasing it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quivel_py::dataframe {

class PyDataFrameStreamInner;

class DataFrameStreamRegistry {
 public:
  void enter(const std::shared_ptr<PyDataFrameStreamInner>& inner);
  // Strong handles on the streams still alive, in registration order; the
  // dead entries are dropped.
  std::vector<std::shared_ptr<PyDataFrameStreamInner>> live();
  // Entries held, and how many of them still reach a live stream.
  std::pair<std::size_t, std::size_t> counts();

 private:
  void prune_locked();

  std::mutex mutex_;  // the registry lock
  std::vector<std::weak_ptr<PyDataFrameStreamInner>> entries_;
};

}  // namespace quivel_py::dataframe
