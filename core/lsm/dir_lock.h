#pragma once

// The exclusive lock on a store's data directory: an flock on a lock file
// that names its holder, so a second open (in this process or another)
// fails at once and says who holds the store.

#include <filesystem>
#include <utility>

#include "core/error.h"
#include "core/lsm/config.h"

namespace quivel_core {

// "<container>.lock" beside a container, else ".quivel.lock" in the data directory.
std::filesystem::path lock_path_for(const std::filesystem::path& data_dir, const ContainerMode& mode);

class DirectoryLock {
 public:
  // Takes the lock without waiting and writes this process's owner line.
  static Result<DirectoryLock> acquire(const std::filesystem::path& data_dir, const std::filesystem::path& lock_path);

  DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  ~DirectoryLock();

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quivel_core
