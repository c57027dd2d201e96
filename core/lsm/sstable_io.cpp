/*
 * Repeats write, pwrite and pread until the whole buffer has moved, since one call may move only
 * part of it; a call interrupted by a signal is tried again, and other errors are returned.
 */
#include "core/lsm/sstable_io.h"

#include <unistd.h>

#include <cerrno>

#include "core/fs.h"

namespace quivel_core {

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> pwrite_all(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno());
    }
    // A short write advances both the view and `offset`: of 100 bytes at offset 0 with 60 written,
    // 40 remain for offset 60.
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> pread_exact(int fd, char* buf, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno());
    }
    // `size` is above zero here, so zero bytes means the end of the file; without this test the
    // loop would never finish.
    if (n == 0) return fail(Error::Io{IoError::other("failed to fill whole buffer")});
    buf += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace quivel_core
