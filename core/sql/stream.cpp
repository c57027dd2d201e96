/*
 * Decodes a run through one block buffer: next reads the fields of an entry in the order they were
 * written, and each read goes through read_some, which refills the buffer when it is used up.
 * Fields may therefore straddle blocks freely. The reader holds both the descriptor and the
 * RunFile.
 */
#include "core/sql/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/bytes.h"
#include "core/try.h"

namespace quivel_core::sql {

Result<RunReader> RunReader::open(RunFile file) {
  const int fd = ::open(file.path().c_str(), O_RDONLY | O_CLOEXEC);
  // The by-value file is destroyed on this return, so a run that cannot be opened is deleted too.
  if (fd < 0) return fail(spill_io_error(IoError::from_errno(errno)));
  return RunReader(std::move(file), fd);
}

RunReader::RunReader(RunReader&& other) noexcept
    : file_(std::move(other.file_)), fd_(other.fd_), buffer_(std::move(other.buffer_)), pos_(other.pos_) {
  // Leaves the descriptor with one owner; the moved-from reader closes nothing.
  other.fd_ = -1;
}

RunReader::~RunReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> RunReader::read_some(char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    if (pos_ == buffer_.size()) {
      buffer_.resize(kRunBufferBytes);
      ssize_t got;
      do {
        got = ::read(fd_, buffer_.data(), buffer_.size());
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        buffer_.clear();
        pos_ = 0;
        return fail(spill_io_error(IoError::from_errno(errno)));
      }
      buffer_.resize(static_cast<std::size_t>(got));
      pos_ = 0;
      // End of file leaves the buffer empty, and the caller learns of it from the short count.
      if (got == 0) break;
    }
    // Takes what the block still has: a 20-byte row with 12 bytes left copies 12, refills, then
    // copies 8.
    const std::size_t take = std::min(n - done, buffer_.size() - pos_);
    std::memcpy(out + done, buffer_.data() + pos_, take);
    pos_ += take;
    done += take;
  }
  return done;
}

Result<void> RunReader::read_exact(char* out, std::size_t n) {
  QUIVEL_TRY_ASSIGN(const std::size_t got, read_some(out, n));
  if (got < n) return fail(spill_error("unexpected end of file"));
  return {};
}

Result<std::uint32_t> RunReader::read_u32() {
  char raw[4];
  QUIVEL_TRY(read_exact(raw, sizeof raw));
  return load_u32(std::string_view(raw, sizeof raw), 0);
}

Result<bool> RunReader::next(RunEntry& entry) {
  char raw[8];
  QUIVEL_TRY_ASSIGN(const std::size_t got, read_some(raw, sizeof raw));
  // A short row id ends the run, whereas the later fields use read_exact and fail.
  if (got < sizeof raw) return false;
  entry.row_id = load_u64(std::string_view(raw, sizeof raw), 0);
  QUIVEL_TRY_ASSIGN(const std::uint32_t key_length, read_u32());
  QUIVEL_TRY_ASSIGN(const std::uint32_t row_length, read_u32());
  entry.key.resize(key_length);
  QUIVEL_TRY(read_exact(entry.key.data(), key_length));
  entry.row.resize(row_length);
  QUIVEL_TRY(read_exact(entry.row.data(), row_length));
  return true;
}

}  // namespace quivel_core::sql
