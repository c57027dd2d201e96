#pragma once

// The file a COPY FROM statement reads, checked against the statement's
// file-access policy and then opened once. The readers read the descriptor
// opened here and never open the path again, so the file that passed the
// checks is the file that is read even if the path is swapped meanwhile.

#include <string>
#include <string_view>
#include <vector>

#include "sql/executor/bulk/copy_options.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::bulk {

// An open descriptor, closed when dropped unless released.
class SourceFile {
 public:
  explicit SourceFile(int fd) : fd_(fd) {}
  SourceFile(SourceFile&& other) noexcept : fd_(other.release()) {}
  SourceFile& operator=(SourceFile&& other) noexcept;
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile();

  int fd() const { return fd_; }
  // Hands the descriptor to a new owner.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The operating system's text of an errno value.
std::string os_error_text(int error);

// Whether `path` starts with `directory`, component by component, the
// directory taken as written; and with any of `directories`.
bool lies_under(std::string_view path, std::string_view directory);
bool lies_under_any(std::string_view path, const std::vector<std::string>& directories);

// The policy's checks of a source path, in order: it exists (FileNotFound),
// canonicalises, lies under an allowed directory, is no symbolic link
// itself unless links are allowed, and is a regular file with a read bit
// in its mode. Every refusal but the first is PathValidationFailed with the
// path as written.
ExecutorResult<void> validate_file_path(std::string_view path, const CopySecurityConfig& config);

// Opens `path` for reading without following a final symbolic link (unless
// the policy allows links) and without blocking on a FIFO, then checks the
// descriptor itself: a regular file with a read bit. A link met at the
// open and a descriptor that fails the checks are PathValidationFailed
// with the policy's reasons; any other failure to open is BulkLoad with
// "failed to open {what}: {OS text}", except a file gone since its check,
// which is FileNotFound.
ExecutorResult<SourceFile> open_source_file(std::string_view path, const CopySecurityConfig& config,
                                            std::string_view what);

}  // namespace quivel_sql::bulk
