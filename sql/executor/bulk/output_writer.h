#pragma once

// Writing an export's bytes to a descriptor: a temporary file or standard
// output. A reader that went away (a closed pipe) or a closed standard
// output must end the export with an error, never the process, so every
// write runs with SIGPIPE blocked in the writing thread and a SIGPIPE the
// write raised is taken off the thread again before the mask is restored.

#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "sql/types/executor_error.h"

namespace quivel_sql::bulk {

// The descriptor of standard output.
inline constexpr int kStandardOutputFd = 1;

// Held by every export to standard output while it writes, so that two
// exports of the process never mix their lines.
std::mutex& standard_output_lock();

// All of `bytes`, resuming after short writes and signals; a failure is
// BulkLoad with the operating system's error text.
ExecutorResult<void> write_fully(int fd, std::string_view bytes);

// Lines gathered into large writes. The bytes on the descriptor are the
// same as with one write per line.
class BufferedOutput {
 public:
  explicit BufferedOutput(int fd) : fd_(fd) {}

  // The text to append to; call written() after each line.
  std::string& buffer() { return buffer_; }
  // Writes the buffer out once it holds enough to be worth a system call.
  ExecutorResult<void> written();
  // Lines rendered elsewhere, line k of `text` ending at line_ends[k],
  // written as appending them one by one with written() after each would
  // write them: the same writes, so the same failure at the same line.
  ExecutorResult<void> append_lines(std::string_view text, std::span<const std::size_t> line_ends);
  // Writes out whatever the buffer holds.
  ExecutorResult<void> flush();

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace quivel_sql::bulk
