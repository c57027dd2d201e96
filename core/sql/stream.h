#pragma once

// Reading a sorted run file back, entry by entry, in the order it was
// written (the layout is in core/sql/spill.h). The reader owns the run: the
// file is removed when the reader is dropped.

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/sql/spill.h"

namespace quivel_core::sql {

// One entry of a run, its key and row still encoded.
struct RunEntry {
  std::uint64_t row_id = 0;
  std::string key;
  std::string row;
};

class RunReader {
 public:
  static Result<RunReader> open(RunFile file);

  RunReader(RunReader&& other) noexcept;
  RunReader& operator=(RunReader&&) = delete;
  RunReader(const RunReader&) = delete;
  RunReader& operator=(const RunReader&) = delete;
  ~RunReader();

  // The next entry into `entry` (its buffers reused), or false at the end of
  // the run. A file that ends between entries or inside a row id has ended;
  // one that ends anywhere later inside an entry is damaged and fails.
  Result<bool> next(RunEntry& entry);

 private:
  RunReader(RunFile file, int fd) : file_(std::move(file)), fd_(fd) {}

  // Up to `n` bytes into `out`; fewer only where the file ends.
  Result<std::size_t> read_some(char* out, std::size_t n);
  // Exactly `n` bytes, or the end-of-file failure.
  Result<void> read_exact(char* out, std::size_t n);
  Result<std::uint32_t> read_u32();

  RunFile file_;
  int fd_;
  std::string buffer_;
  std::size_t pos_ = 0;  // next unread byte of buffer_
};

}  // namespace quivel_core::sql
