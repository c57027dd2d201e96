#include "dataframe/io/open_file.h"

#include <arrow/buffer.h>
#include <arrow/io/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quivel_dataframe {

namespace {

DataFrameError io_status(const arrow::Status& status, const std::string& path) {
  return DataFrameError::io_with_path(quivel_core::IoError::other(status.ToString()), path);
}

}  // namespace

Result<std::shared_ptr<arrow::io::MemoryMappedFile>> open_readable(const std::string& path) {
  // Opened here first for the system's own error: Arrow's mapping reports
  // a failure as a status text only.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(DataFrameError::io_with_path(quivel_core::IoError::from_errno(errno), path));
  ::close(fd);
  auto file = arrow::io::MemoryMappedFile::Open(path, arrow::io::FileMode::READ);
  if (!file.ok()) return fail(io_status(file.status(), path));
  return *std::move(file);
}

Result<std::shared_ptr<arrow::Buffer>> read_whole_file(arrow::io::MemoryMappedFile& file, const std::string& path) {
  auto size = file.GetSize();
  if (!size.ok()) return fail(io_status(size.status(), path));
  auto bytes = file.ReadAt(0, *size);
  if (!bytes.ok()) return fail(io_status(bytes.status(), path));
  return *std::move(bytes);
}

Result<std::size_t> read_some(arrow::io::MemoryMappedFile& file, char* out, std::size_t size, const std::string& path) {
  auto read = file.Read(static_cast<std::int64_t>(size), out);
  if (!read.ok()) return fail(io_status(read.status(), path));
  return static_cast<std::size_t>(*read);
}

}  // namespace quivel_dataframe
