/*
 * Vets a source path by name and, later, the opened file by its descriptor. validate_file_path has
 * to run first, since it alone consults allowed_directories; open_source_file then opens the path
 * as written and repeats the tests of check_file_mode on the descriptor. The SourceFile it returns
 * owns that descriptor until release hands it on.
 */
#include "sql/executor/bulk/source_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text_format.h"

namespace quivel_sql::bulk {

namespace {

namespace fs = std::filesystem;

// The read bits of owner, group and others: mode 0040 passes, 0200 fails. Whether this process may
// read the file is settled by the open itself.
constexpr mode_t kAnyReadBit = 0444;

ExecutorError refused(std::string_view path, std::string reason) {
  return ExecutorError::PathValidationFailed{std::string(path), std::move(reason)};
}

// The names of a path's components; a trailing separator adds none.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    // Iterating "/data/in/" yields "/", "data", "in" and an empty last part. The root stays as a
    // component, so a relative path never matches an absolute directory.
    if (!part.empty()) out.push_back(part.native());
  }
  return out;
}

std::string directory_list(const std::vector<std::string>& directories) {
  std::string out = "[";
  for (std::size_t i = 0; i < directories.size(); ++i) {
    if (i) out += ", ";
    out += quivel_core::debug_quote(directories[i]);
  }
  return out + "]";
}

// The two checks that need the file itself, shared by the path's check and
// the opened descriptor's.
ExecutorResult<void> check_file_mode(std::string_view path, const struct stat& st) {
  // Comes before the read bits so that a directory or FIFO without them is still reported by its
  // kind.
  if (!S_ISREG(st.st_mode)) return std::unexpected(refused(path, "path is not a regular file"));
  if ((st.st_mode & kAnyReadBit) == 0) return std::unexpected(refused(path, "file is not readable"));
  return {};
}

}  // namespace

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Whole components are compared, so /data covers /data/x but not /database/x. Nothing is resolved:
// ".." counts as an ordinary name, which is why validate_file_path passes the canonical path.
bool lies_under(std::string_view path, std::string_view directory) {
  const std::vector<std::string> f = components(fs::path(path));
  const std::vector<std::string> d = components(fs::path(directory));
  // A longer directory cannot be a prefix, and f[i] below would run past the end.
  if (d.size() > f.size()) return false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (f[i] != d[i]) return false;
  }
  return true;
}

bool lies_under_any(std::string_view path, const std::vector<std::string>& directories) {
  return std::ranges::any_of(directories, [&](const std::string& dir) { return lies_under(path, dir); });
}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

ExecutorResult<void> validate_file_path(std::string_view path, const CopySecurityConfig& config) {
  const std::string written(path);
  struct stat st {};
  // stat follows links, so a link to nothing counts as not found, as does any other failure of
  // this call.
  if (::stat(written.c_str(), &st) != 0) return std::unexpected(ExecutorError::FileNotFound{written});

  std::error_code ec;
  // Resolves links and "..", so the directory test sees where the file really is: /data/../etc/x
  // is tested as /etc/x.
  const fs::path canonical = fs::canonical(fs::path(written), ec);
  if (ec) return std::unexpected(refused(path, fmt::format("failed to canonicalize: {}", ec.message())));

  // No list set means no restriction; a list that is set but empty refuses every path.
  if (config.allowed_directories) {
    const auto& allowed = *config.allowed_directories;
    if (!lies_under_any(canonical.native(), allowed)) {
      return std::unexpected(refused(path, fmt::format("path not in allowed directories: {}", directory_list(allowed))));
    }
  }

  if (!config.allow_symlinks) {
    struct stat link {};
    // Looks at the written path, because the canonical one has no links left. Only the last
    // component is examined; a linked directory on the way passes.
    if (::lstat(written.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return std::unexpected(refused(path, "symbolic links not allowed"));
    }
  }

  if (::stat(canonical.c_str(), &st) != 0) {
    return std::unexpected(refused(path, fmt::format("cannot access file: {}", os_error_text(errno))));
  }
  return check_file_mode(path, st);
}

ExecutorResult<SourceFile> open_source_file(std::string_view path, const CopySecurityConfig& config,
                                            std::string_view what) {
  const std::string written(path);
  // Non-blocking, so that a FIFO put in the file's place is refused below
  // instead of waiting for a writer.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  // Makes the open fail with ELOOP when the last component is a link.
  if (!config.allow_symlinks) flags |= O_NOFOLLOW;
  int fd = -1;
  do {
    fd = ::open(written.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved at once, since later library calls may overwrite errno.
    const int error = errno;
    if (error == ELOOP && !config.allow_symlinks) return std::unexpected(refused(path, "symbolic links not allowed"));
    // Gone since its check.
    if (error == ENOENT) return std::unexpected(ExecutorError::FileNotFound{written});
    return std::unexpected(ExecutorError::BulkLoad{fmt::format("failed to open {}: {}", what, os_error_text(error))});
  }
  // Takes ownership before the checks, so each early return below closes the descriptor.
  SourceFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(refused(path, fmt::format("cannot access file: {}", os_error_text(errno))));
  }
  if (auto checked = check_file_mode(path, st); !checked) return std::unexpected(std::move(checked).error());
  // Reads of a regular file never block; the flag only kept the open from
  // waiting.
  if (const int now = ::fcntl(fd, F_GETFL); now >= 0) ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  return file;
}

}  // namespace quivel_sql::bulk
