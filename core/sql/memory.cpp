/*
 * Creates the spill directory on demand and keeps the running byte count that decides between
 * holding rows, spilling and failing. The mutex guards made_ and path_, so concurrent callers of
 * ensure create one directory and get the same path.
 */
#include "core/sql/memory.h"

#include <stdlib.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

namespace quivel_core::sql {

std::shared_ptr<SpillDirectory> SpillDirectory::at(std::filesystem::path path) {
  return std::shared_ptr<SpillDirectory>(new SpillDirectory(std::move(path), false));
}

std::shared_ptr<SpillDirectory> SpillDirectory::private_temporary() {
  return std::shared_ptr<SpillDirectory>(new SpillDirectory({}, true));
}

SpillDirectory::~SpillDirectory() {
  // Only a directory that ensure created with mkdtemp is deleted; a caller's directory stays.
  if (!private_ || !made_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Result<std::filesystem::path> SpillDirectory::ensure() {
  std::lock_guard lock(mu_);
  if (made_) return path_;
  if (!private_) {
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    if (ec) return fail(Error::Io{IoError::from_code(ec)});
    made_ = true;
    return path_;
  }
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(Error::Io{IoError::from_code(ec)});
  std::string pattern = (base / "quivel-spill-XXXXXX").string();
  // mkdtemp replaces the six X characters inside pattern, so path_ is taken from it only after
  // success.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::Io{IoError::from_errno(errno)});
  path_ = pattern;
  made_ = true;
  return path_;
}

std::optional<std::filesystem::path> SpillDirectory::made() const {
  std::lock_guard lock(mu_);
  if (!made_) return std::nullopt;
  return path_;
}

Result<void> MemoryTracker::add_bytes(std::uint64_t bytes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Comparing with the remaining room avoids overflow in the test itself. With a limit of 100 and
  // 90 used, adding 10 passes, while adding 11 gives 101 and fails if there is no spill directory.
  used_ = bytes > kMax - used_ ? kMax : used_ + bytes;
  if (over_limit() && policy_.spill_directory == nullptr) {
    return fail(Error::MemoryLimitExceeded{*policy_.limit, used_});
  }
  return {};
}

}  // namespace quivel_core::sql
