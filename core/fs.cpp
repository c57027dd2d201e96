/*
 * Wraps the POSIX file calls so that failures come back as Error::Io and interrupted calls are
 * repeated. Reads and writes loop until the whole amount is done, since one call may transfer
 * less. Syncs share one retry loop and tell the installed observer only after success. Calls on a
 * bare descriptor give errors without a path, which naming_path can add later, while functions
 * that open by path mostly name it themselves. Durable changes depend on order: data is synced
 * before a rename, and a directory's parent after the directory is made.
 */
#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/try.h"

namespace quivel_core {

std::string_view path_extension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  // A leading dot starts a name, not an extension, so ".profile" has none. path_stem applies the
  // same test, which keeps the two in agreement.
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
  // These have no file name to change, so the path comes back as given.
  if (name.empty() || name == "." || name == "..") return path;
  // Only the last extension is dropped: "a.b.c" with "tmp" becomes "a.b.tmp", and ".profile"
  // becomes ".profile.tmp". An empty `ext` removes the extension and its dot.
  std::string renamed(path_stem(name));
  if (!ext.empty()) {
    renamed += '.';
    renamed += ext;
  }
  return path.parent_path() / renamed;
}

// Call this straight after the failed call, as any later library call may overwrite errno.
Error io_error_from_errno() { return Error::Io{IoError::from_errno(errno)}; }

Error io_error_from_errno(const std::filesystem::path& path) {
  return io_error_at(path, std::error_code(errno, std::generic_category()));
}

Error io_error_at(const std::filesystem::path& path, std::error_code code) {
  return Error::Io{IoError{code, fmt::format("{}: {}", display_path(path), code.message())}};
}

// The texts that name their file read "{file}: {what}"; the operating
// system's own texts and the engine's short ones hold no ": ".
Error naming_path(Error e, const std::filesystem::path& path) {
  const auto* io = e.get_if<Error::Io>();
  // Keeps a path from being added twice: "No space left on device" gains one, "a/b: No such file
  // or directory" stays as it is.
  if (io == nullptr || io->error.text.find(": ") != std::string::npos) return e;
  return Error::Io{IoError{io->error.code, fmt::format("{}: {}", display_path(path), io->error.text)}};
}

std::string display_path(const std::filesystem::path& path) {
  std::string out;
  for (char c : path.native()) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

Result<void> check_path_argument(std::string_view parameter, const std::filesystem::path& path) {
  if (path.empty()) return fail(Error::InvalidParameter{std::string(parameter), "must not be empty"});
  if (path.native().find('\0') != std::string::npos) {
    return fail(Error::InvalidParameter{std::string(parameter),
                                        fmt::format("{} holds a NUL byte", display_path(path))});
  }
  return {};
}

Result<std::filesystem::path> follow_symlinks(const std::filesystem::path& path) {
  // The kernel's own bound on a chain of links.
  constexpr int kMaxLinks = 40;
  std::filesystem::path at = path;
  // A chain of 40 links still resolves, as the last pass finds the file itself. A longer chain, or
  // links that form a circle, falls out of the loop into the error below, which names the path
  // first given.
  for (int followed = 0; followed <= kMaxLinks; ++followed) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(at, ec);
    // Tested before `ec`, which may also be set when the file is merely missing; a dangling link
    // must give its target, not an error.
    if (st.type() == std::filesystem::file_type::not_found) return at;
    if (ec) return fail(io_error_at(at, ec));
    if (st.type() != std::filesystem::file_type::symlink) return at;
    std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) return fail(io_error_at(at, ec));
    // Not normalised: ".." after a linked directory is the kernel's to resolve.
    at = target.is_absolute() ? std::move(target) : at.parent_path() / target;
  }
  return fail(io_error_at(path, std::make_error_code(std::errc::too_many_symbolic_link_levels)));
}

namespace {

// Not owned: an installed observer must outlive the syncs that may call it. The release store
// pairs with the acquire loads, so a syncing thread sees the observer fully built.
std::atomic<SyncObserver*> sync_observer{nullptr};

template <class Sync>
Result<void> retry_interrupted(Sync sync, int fd) {
  while (sync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(io_error_from_errno());
  }
  return {};
}

Result<void> sync_file(int (*sync)(int), int fd) {
  QUIVEL_TRY(retry_interrupted(sync, fd));
  if (auto* observer = sync_observer.load(std::memory_order_acquire)) observer->file_synced(fd);
  return {};
}

// A bare name such as "data" has an empty parent, which open() cannot use; its entry lives in the
// working directory.
std::filesystem::path parent_or_current(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

void set_sync_observer(SyncObserver* observer) { sync_observer.store(observer, std::memory_order_release); }

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno());
    }
    // Drops what was written and goes round for the rest: if 4 of 10 bytes went out, the next call
    // gets the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(io_error_from_errno(path));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close(), which may change errno.
      auto e = io_error_from_errno(path);
      ::close(fd);
      return fail(std::move(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> replace_file(const std::filesystem::path& path, const std::filesystem::path& tmp, std::string_view bytes) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(io_error_from_errno());
  Result<void> done = write_all(fd, bytes);
  // The data must reach the device before the rename; otherwise a crash could leave the new name
  // on a file whose content was never written. A failed write skips the sync and keeps its own
  // error.
  if (done) done = sync_data(fd);
  ::close(fd);
  if (!done) return done;
  // Both paths must lie on the same file system, as rename() does not move files between them.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(io_error_from_errno());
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
    // Zero bytes means the end of the file; without this check the loop would repeat forever.
    if (n == 0) return fail(Error::Io{IoError::other("failed to fill whole buffer")});
    buf += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// fdatasync may leave out metadata that is not needed to read the data back, such as the
// modification time; sync_all writes that too.
Result<void> sync_data(int fd) { return sync_file(::fdatasync, fd); }
Result<void> sync_all(int fd) { return sync_file(::fsync, fd); }

void start_writeback(int fd, std::uint64_t offset, std::uint64_t len) {
#ifdef SYNC_FILE_RANGE_WRITE
  // A failure leaves the pages to the sync that follows, which reports it.
  while (::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE) != 0 &&
         errno == EINTR) {
  }
#else
  (void)fd;
  (void)offset;
  (void)len;
#endif
}

Result<void> sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno(dir));
  // Uses the retry loop directly instead of sync_file, so the observer hears of a directory and
  // not of a file. The descriptor is closed only after that call.
  auto r = naming_path(retry_interrupted(::fsync, fd), dir);
  if (r) {
    if (auto* observer = sync_observer.load(std::memory_order_acquire)) observer->directory_synced(fd);
  }
  ::close(fd);
  return r;
}

Result<void> create_directories_durably(const std::filesystem::path& dir) {
  std::filesystem::path target = dir;
  if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();  // "a/b/" is "a/b"
  std::vector<std::filesystem::path> missing;
  // Climbs until something exists, collecting what is missing from the deepest up: for "a/b/c"
  // with only "a" present, "a/b/c" and then "a/b". A relative path ends at the empty path, the
  // root at itself.
  for (std::filesystem::path p = target; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail(io_error_at(target, std::make_error_code(std::errc::not_a_directory)));
      break;
    }
    // ENOTDIR means an ancestor is not a directory; the climb goes on until stat() reaches that
    // ancestor and the check above reports it.
    if (errno != ENOENT && errno != ENOTDIR) return fail(io_error_from_errno(p));
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  // Backwards, so each parent exists before its child is made.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // A directory that appeared meanwhile still has its entry synced: its
    // creator may not have got that far.
    if (::mkdir(it->c_str(), 0777) != 0) {
      // Saved because the stat() below may overwrite it, and the error must report why mkdir()
      // failed.
      const int err = errno;
      struct stat st {};
      if (err != EEXIST || ::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(io_error_at(*it, std::error_code(err, std::generic_category())));
      }
    }
    // Runs for each level before the next is made: with "a" present, "a" is synced after "a/b" is
    // created, then "a/b" after "a/b/c".
    QUIVEL_TRY(sync_dir(parent_or_current(*it)));
  }
  return {};
}

}  // namespace quivel_core
