#include "core/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quivel_core {

std::string_view path_extension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return file_name.substr(dot + 1);
}

std::string_view path_stem(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view ext) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return path;
  std::string renamed(path_stem(name));
  if (!ext.empty()) {
    renamed += '.';
    renamed += ext;
  }
  return path.parent_path() / renamed;
}

Error io_error_from_errno() { return Error::Io{IoError::from_errno(errno)}; }

namespace {

template <class Sync>
Result<void> retry_interrupted(Sync sync, int fd) {
  while (sync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(io_error_from_errno());
  }
  return {};
}

}  // namespace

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
    if (n == 0) return fail(Error::Io{IoError::other("failed to fill whole buffer")});
    buf += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<void> sync_data(int fd) { return retry_interrupted(::fdatasync, fd); }
Result<void> sync_all(int fd) { return retry_interrupted(::fsync, fd); }

Result<void> sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno());
  auto r = sync_all(fd);
  ::close(fd);
  return r;
}

}  // namespace quivel_core
