#include "dataframe/io/open_file.h"

#include <arrow/buffer.h>
#include <arrow/io/file.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/arrow/try.h"

namespace quivel_dataframe {

namespace {

// A failed status of the library on the file at `path`, as its I/O error.
auto io_status(const std::string& path) {
  return [&path](const arrow::Status& status) {
    return DataFrameError::io_with_path(quivel_core::IoError::other(status.ToString()), path);
  };
}

}  // namespace

Result<std::shared_ptr<arrow::io::MemoryMappedFile>> open_readable(const std::string& path) {
  // Opened here first for the system's own error: Arrow's mapping reports
  // a failure as a status text only.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(DataFrameError::io_with_path(quivel_core::IoError::from_errno(errno), path));
  ::close(fd);
  QUIVEL_ARROW_TRY_ASSIGN(auto file, arrow::io::MemoryMappedFile::Open(path, arrow::io::FileMode::READ),
                          io_status(path));
  return file;
}

Result<std::shared_ptr<arrow::Buffer>> read_whole_file(arrow::io::MemoryMappedFile& file, const std::string& path) {
  QUIVEL_ARROW_TRY_ASSIGN(const std::int64_t size, file.GetSize(), io_status(path));
  QUIVEL_ARROW_TRY_ASSIGN(auto bytes, file.ReadAt(0, size), io_status(path));
  return bytes;
}

Result<std::size_t> read_some(arrow::io::MemoryMappedFile& file, char* out, std::size_t size, const std::string& path) {
  // A view of the mapping, copied out here, so that its pages are known.
  QUIVEL_ARROW_TRY_ASSIGN(const std::shared_ptr<arrow::Buffer> read, file.Read(static_cast<std::int64_t>(size)),
                          io_status(path));
  const auto n = static_cast<std::size_t>(read->size());
  if (n == 0) return n;
  std::memcpy(out, read->data(), n);
  // The whole pages from the one the bytes start in to the one they end
  // in; the mapping starts on a page, so none lies before it.
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(read->data()) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(read->data()) + n) & ~(page - 1);
  // Failing, the pages only stay resident.
  if (end > first) (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
  return n;
}

}  // namespace quivel_dataframe
