/*
 * Writes one run to disk: create opens a new file, append encodes entries into a memory buffer
 * that is written out in blocks, and finish flushes the rest, closes the descriptor and hands the
 * file over. Until finish succeeds the writer owns the RunFile, so dropping it closes the
 * descriptor and deletes the run.
 */
#include "core/sql/spill.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include "core/fs.h"
#include "core/try.h"

namespace quivel_core::sql {

namespace {

// Advanced for every name a writer proposes; never reset.
std::atomic<std::uint64_t> spill_counter{0};

constexpr int kRunNameAttempts = 16;

std::uint64_t wall_clock_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

// Emits the lowest byte first: 0x0102 at width 4 becomes 02 01 00 00.
void put_le(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Turns the I/O error of a file-system helper into the spill path's own.
Error as_spill_error(Error error) {
  if (const auto* io = error.get_if<Error::Io>()) return spill_io_error(io->error);
  return error;
}

}  // namespace

Error spill_error(std::string_view detail) { return Error::SpillFailed{fmt::format("sort spill: {}", detail)}; }

Error spill_io_error(const IoError& error) { return spill_error(error.text); }

RunFile& RunFile::operator=(RunFile&& other) noexcept {
  if (this != &other) {
    // The file held so far goes first, or nothing would be left to delete it.
    remove();
    path_ = std::move(other.path_);
    // A moved-from path has unspecified contents; clearing it keeps other's destructor from
    // deleting the file now owned here.
    other.path_.clear();
  }
  return *this;
}

void RunFile::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  path_.clear();
}

std::string run_file_name(std::uint64_t nanos, std::uint64_t counter) {
  return fmt::format("{}-{}-{}.bin", "sort-run", nanos, counter);
}

Result<RunWriter> RunWriter::create(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < kRunNameAttempts; ++attempt) {
    const std::uint64_t counter = spill_counter.fetch_add(1);
    std::filesystem::path path = dir / run_file_name(wall_clock_nanos(), counter);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // The RunFile is built only once O_EXCL has proved the file new, so a name already taken never
    // leads to deleting somebody else's file.
    if (fd >= 0) return RunWriter(RunFile(std::move(path)), fd);
    // Only a taken name is worth another attempt, which draws a new counter value.
    if (errno != EEXIST) return fail(spill_io_error(IoError::from_errno(errno)));
  }
  return fail(spill_error("failed to allocate spill file"));
}

RunWriter::RunWriter(RunWriter&& other) noexcept
    : file_(std::move(other.file_)), fd_(other.fd_), buffer_(std::move(other.buffer_)), written_(other.written_) {
  other.fd_ = -1;
}

RunWriter::~RunWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> RunWriter::append(std::uint64_t row_id, std::string_view key, std::string_view row) {
  constexpr std::uint64_t kMaxLength = std::numeric_limits<std::uint32_t>::max();
  // The length fields are four bytes wide. Both checks come before the first put_le, so a refused
  // entry leaves the buffer and the count untouched.
  if (key.size() > kMaxLength) return fail(spill_error("sort key size exceeds u32::MAX"));
  if (row.size() > kMaxLength) return fail(spill_error("row size exceeds u32::MAX"));
  put_le(buffer_, row_id, 8);
  put_le(buffer_, key.size(), 4);
  put_le(buffer_, row.size(), 4);
  buffer_.append(key);
  buffer_.append(row);
  // A 5-byte key and a 20-byte row count as 16 + 5 + 20 = 41.
  const std::uint64_t entry = kRunEntryHeaderBytes + key.size() + row.size();
  written_ = entry > std::numeric_limits<std::uint64_t>::max() - written_ ? std::numeric_limits<std::uint64_t>::max()
                                                                            : written_ + entry;
  // Tested after a whole entry, so the buffer can pass 8192 bytes, and flush then writes all of
  // it.
  if (buffer_.size() >= kRunBufferBytes) QUIVEL_TRY(flush());
  return {};
}

Result<void> RunWriter::flush() {
  auto written = write_all(fd_, buffer_);
  buffer_.clear();
  if (!written) return fail(as_spill_error(std::move(written).error()));
  return {};
}

Result<RunFile> RunWriter::finish() && {
  QUIVEL_TRY(flush());
  const int fd = fd_;
  // Given up before close, so the destructor cannot close the same descriptor again, even when
  // close reports an error.
  fd_ = -1;
  if (::close(fd) != 0) return fail(spill_io_error(IoError::from_errno(errno)));
  return std::move(file_);
}

}  // namespace quivel_core::sql
