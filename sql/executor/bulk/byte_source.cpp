/*
 * Implements the three byte sources, each read handing over at most the bytes asked for and zero
 * at the end, with standard input read through a descriptor source under a process-wide lock.
 */
#include "sql/executor/bulk/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <unistd.h>

namespace quivel_sql::bulk {

FdByteSource::~FdByteSource() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> FdByteSource::read(char* out, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd_, out, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    // EINTR means a signal arrived before any byte did, so the read is repeated; another errno
    // ends it as text.
    if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
}

std::expected<std::size_t, std::string> MemoryByteSource::read(char* out, std::size_t n) {
  const std::size_t taken = std::min(n, bytes_.size());
  std::memcpy(out, bytes_.data(), taken);
  bytes_.remove_prefix(taken);
  return taken;
}

namespace {

std::mutex& standard_input_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

// Waits here, at construction, until no other instance holds standard input.
StdinByteSource::StdinByteSource() : hold_(standard_input_lock()), input_(STDIN_FILENO, false) {}

std::expected<std::size_t, std::string> StdinByteSource::read(char* out, std::size_t n) { return input_.read(out, n); }

}  // namespace quivel_sql::bulk
