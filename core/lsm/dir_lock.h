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
// The lock of a container's store: its path with ".lock" appended.
std::filesystem::path container_lock_path(const std::filesystem::path& container);

class DirectoryLock {
 public:
  // Takes the lock without waiting and writes this process's owner line.
  // The file locked is the one the path still names once the lock is
  // held, so a lock file removed by abandon is never held twice.
  static Result<DirectoryLock> acquire(const std::filesystem::path& data_dir, const std::filesystem::path& lock_path);

  DirectoryLock(DirectoryLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), created_(other.created_) {}
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  ~DirectoryLock();

  // Gives the lock up for an open that failed: a lock file that this
  // acquire created is removed first, while still held, so that the failed
  // open leaves no lock file behind.
  void abandon();

 private:
  DirectoryLock(int fd, std::filesystem::path path, bool created)
      : fd_(fd), path_(std::move(path)), created_(created) {}
  int fd_;
  std::filesystem::path path_;
  bool created_;
};

}  // namespace quivel_core
