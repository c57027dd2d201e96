#include "core/lsm/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/binary_record.h"
#include "core/fs.h"

namespace quivel_core {

namespace {

bool is_plain_name(const std::filesystem::path& name) {
  return !name.empty() && name != "." && name != ".." && name != "/";
}

std::optional<std::filesystem::path> derived_container(const std::filesystem::path& data_dir) {
  std::filesystem::path dir = data_dir;
  if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();  // a trailing separator
  const std::filesystem::path name = dir.filename();
  if (!is_plain_name(name)) return std::nullopt;
  const std::string text = name.string();
  if (!is_valid_utf8(text) || path_extension(text) != "d") return std::nullopt;
  const std::string candidate(path_stem(text));
  if (path_extension(candidate) != "quivel") return std::nullopt;
  return dir.parent_path() / candidate;
}

std::string owner_text(const std::filesystem::path& lock_path) {
  std::ifstream in(lock_path, std::ios::binary);
  if (!in) return "unknown";
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  if (!is_valid_utf8(text)) return "unknown";
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return "unknown";
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

std::string owner_line() {
  std::string host = "unknown";
  if (const char* h = std::getenv("HOSTNAME"); h != nullptr && is_valid_utf8(h)) {
    host = h;
  } else if (const char* c = std::getenv("COMPUTERNAME"); c != nullptr && is_valid_utf8(c)) {
    host = c;
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string exe_text = ec ? "unknown" : exe.string();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  return fmt::format("pid={} host={} exe={} started_ms={}\n", ::getpid(), host, exe_text, ms);
}

}  // namespace

std::optional<std::filesystem::path> container_path_for(const std::filesystem::path& data_dir,
                                                        const ContainerMode& mode) {
  if (std::holds_alternative<ContainerMode::Off>(mode.mode)) return std::nullopt;
  if (const auto* e = std::get_if<ContainerMode::Explicit>(&mode.mode)) return e->path;
  return derived_container(data_dir);
}

std::filesystem::path container_lock_path(const std::filesystem::path& container) {
  return container.string() + ".lock";
}

std::filesystem::path lock_path_for(const std::filesystem::path& data_dir, const ContainerMode& mode) {
  if (const auto* e = std::get_if<ContainerMode::Explicit>(&mode.mode)) return container_lock_path(e->path);
  if (auto derived = derived_container(data_dir)) return container_lock_path(*derived);
  return data_dir / ".quivel.lock";
}

Result<DirectoryLock> DirectoryLock::acquire(const std::filesystem::path& data_dir,
                                             const std::filesystem::path& lock_path) {
  // Durably: beside the container this may be the first directory of the
  // store's path, and in the data directory it holds the log. A failure
  // names the lock file, the path the caller knows.
  if (lock_path.has_parent_path()) {
    auto created = create_directories_durably(lock_path.parent_path());
    if (!created) {
      const auto* io = created.error().get_if<Error::Io>();
      return fail(io != nullptr ? io_error_at(lock_path, io->error.code) : std::move(created).error());
    }
  }
  int fd = -1;
  bool created = false;
  for (;;) {
    created = false;
    fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      created = fd >= 0;
      // Another open created it meanwhile, or the name is a dangling link
      // (which O_EXCL never follows): open it as it is.
      if (fd < 0 && errno == EEXIST) fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd < 0) return fail(io_error_from_errno(lock_path));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return fail(Error::DirectoryLocked{data_dir, owner_text(lock_path), lock_path});
      return fail(io_error_at(lock_path, std::error_code(err, std::generic_category())));
    }
    // A failed open may have removed the file between our open and our
    // lock; holding an unnamed file would let the next open lock another.
    // What cannot be checked is kept.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0) break;
    if (::stat(lock_path.c_str(), &named) != 0) {
      if (errno != ENOENT) break;
    } else if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      break;
    }
    ::close(fd);
  }
  // The owner line only informs a later contender; failing to write it
  // does not give up the lock.
  const std::string line = owner_line();
  int r;
  do {
    r = ::ftruncate(fd, 0);
  } while (r != 0 && errno == EINTR);
  if (r == 0 && ::lseek(fd, 0, SEEK_SET) == 0) {
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }
  return DirectoryLock(fd, lock_path, created);
}

void DirectoryLock::abandon() {
  if (fd_ < 0) return;
  if (created_) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  ::close(std::exchange(fd_, -1));
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quivel_core
