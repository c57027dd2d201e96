#pragma once

// How an export puts a file in place: whole or not at all. The output is
// written into a hidden temporary file beside the destination, created new
// and held under an exclusive flock for as long as the export owns it, and
// one rename moves it onto the destination. A failed export deletes its
// temporary file and leaves the destination as it was. A temporary file
// that nobody holds locked is what an export that died left behind; the
// next export to the same name deletes it.
//
// The temporary file is synced before the rename and its directory after
// it, so that a crash leaves either the old file or the whole new one. It
// takes the permission bits of the file it replaces, so an export never
// opens a private file to other users.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sql/executor/bulk/copy_options.h"
#include "sql/types/executor_error.h"

namespace quivel_sql::bulk {

// A destination's directory ("." for a bare name, ".", ".." and "/") and
// its last component, when that is a plain file name.
struct OutputPathParts {
  std::string directory;
  std::optional<std::string> file_name;
};
OutputPathParts split_output_path(std::string_view destination);

// The policy's checks of a destination, in order: an existing destination
// that is itself a symbolic link is refused unless links are allowed (a
// dangling link passes); its directory must canonicalise; the canonical
// directory must lie under an allowed directory when there is a list; an
// existing destination, its links followed, must be a regular file or a
// directory ("{path}: not a regular file"), since the rename would replace
// anything else. Every refusal is PathValidationFailed with the
// destination as written.
ExecutorResult<void> validate_output_path(std::string_view destination, const CopySecurityConfig& config);

// The name of attempt `attempt` of process `pid` for the file `file_name`:
// ".{name}.quivel-copy-{pid}-{attempt}.tmp".
std::string copy_temp_name(std::string_view file_name, std::uint32_t pid, std::uint32_t attempt);
// Whether `entry` is a temporary name of `file_name`, for any process and
// an attempt below 16; both numbers decimal u32 with an optional "+".
bool is_copy_temp_name(std::string_view entry, std::string_view file_name);

// The open, locked temporary file of one export. Dropped before it was
// placed, it is closed and deleted.
class CopyTempFile {
 public:
  CopyTempFile(std::string directory, std::string path, int fd)
      : directory_(std::move(directory)), path_(std::move(path)), fd_(fd) {}
  CopyTempFile(CopyTempFile&& other) noexcept;
  CopyTempFile& operator=(CopyTempFile&&) = delete;
  CopyTempFile(const CopyTempFile&) = delete;
  CopyTempFile& operator=(const CopyTempFile&) = delete;
  ~CopyTempFile();

  const std::string& path() const { return path_; }
  // Write-only; the flock is on it.
  int fd() const { return fd_; }

  // Takes the permission bits of an existing regular destination, syncs
  // the file, renames it onto `destination` while it is still locked,
  // syncs the directory and closes the file. A failure before the rename
  // leaves the file to the destructor; every failure is BulkLoad with the
  // operating system's error text.
  ExecutorResult<void> place(std::string_view destination);

 private:
  std::string directory_;
  std::string path_;
  int fd_ = -1;
  bool placed_ = false;
};

// Deletes the unlocked leftovers of earlier exports to the destination's
// name, then creates and locks the first free temporary name of this
// process.
ExecutorResult<CopyTempFile> create_copy_temp_file(std::string_view destination);

}  // namespace quivel_sql::bulk
