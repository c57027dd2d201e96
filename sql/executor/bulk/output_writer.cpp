#include "sql/executor/bulk/output_writer.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <pthread.h>
#include <unistd.h>

#include "core/try.h"
#include "sql/executor/bulk/source_file.h"

namespace quivel_sql::bulk {

namespace {

// Writes are gathered up to this size.
constexpr std::size_t kFlushBytes = 1 << 20;

bool sigpipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// SIGPIPE blocked for this thread while it lives. A SIGPIPE that arrived
// meanwhile and was not pending before is consumed, so that unblocking
// does not deliver it.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &previous_);
    was_pending_ = sigpipe_pending();
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;
  ~SigpipeBlocked() {
    if (!was_pending_ && sigpipe_pending()) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec now{0, 0};
      while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace

std::mutex& standard_output_lock() {
  static std::mutex lock;
  return lock;
}

ExecutorResult<void> write_fully(int fd, std::string_view bytes) {
  SigpipeBlocked blocked;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      return std::unexpected(ExecutorError::BulkLoad{os_error_text(error)});
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ExecutorResult<void> BufferedOutput::written() {
  if (buffer_.size() < kFlushBytes) return {};
  return flush();
}

ExecutorResult<void> BufferedOutput::append_lines(std::string_view text, std::span<const std::size_t> line_ends) {
  std::size_t begin = 0;  // of the text not in the buffer yet
  for (const std::size_t end : line_ends) {
    if (buffer_.size() + (end - begin) < kFlushBytes) continue;
    // The line that fills the buffer: it and the lines before it go in one
    // write, straight from the text where the buffer holds nothing.
    const std::string_view lines = text.substr(begin, end - begin);
    begin = end;
    if (buffer_.empty()) {
      QUIVEL_TRY(write_fully(fd_, lines));
    } else {
      buffer_.append(lines);
      QUIVEL_TRY(flush());
    }
  }
  buffer_.append(text.substr(begin));
  return {};
}

ExecutorResult<void> BufferedOutput::flush() {
  if (buffer_.empty()) return {};
  auto done = write_fully(fd_, buffer_);
  buffer_.clear();
  return done;
}

}  // namespace quivel_sql::bulk
