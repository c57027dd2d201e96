/*
 * Encodes commit records as checksummed frames and gathers them in a memory buffer that goes to an
 * append-only descriptor. append() encodes straight into the buffer and calls flush() once it
 * holds kBufferSize bytes; sync() flushes before it syncs the file. length_ counts file and buffer
 * together, and truncate() subtracts the buffer from it to find where the file ends. No lock is
 * taken here, so callers must not use one writer from several threads at once.
 */
#include "core/log/wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/crc32.h"
#include "core/fs.h"
#include "core/internal_fault.h"

namespace quivel_core::log::wal {

namespace {

// Writes the low `width` bytes of v, lowest first: 0x0102 at width 4 becomes 02 01 00 00.
void put_le(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_bytes(std::string& out, std::string_view bytes) {
  put_le(out, bytes.size(), 8);
  out.append(bytes);
}

}  // namespace

void append_frame(const WalRecord& record, std::string& out) {
  // `out` may already hold earlier frames, so this one is found again by its offset; a pointer
  // would dangle when the string grows.
  const std::size_t header = out.size();
  // Length and CRC are known only after the payload is written, so zero bytes hold their place
  // until the replace below. A Begin comes to 8 header bytes plus a 12-byte payload: 4 for the
  // kind, 8 for txn_id.
  out.append(kFrameHeaderSize, '\0');
  put_le(out, record.index(), 4);
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        put_le(out, r.txn_id, 8);
        if constexpr (std::is_same_v<R, Put>) {
          put_bytes(out, r.key);
          put_bytes(out, r.value);
        } else if constexpr (std::is_same_v<R, Delete>) {
          put_bytes(out, r.key);
        }
      },
      record);
  const std::size_t length = out.size() - header - kFrameHeaderSize;
  // A frame records its length in 32 bits; the store refuses nothing
  // bigger earlier, so a larger record is a design limit.
  if (length > std::numeric_limits<std::uint32_t>::max()) internal_fault("log record too large for its frame");
  const std::uint32_t crc = crc32(std::string_view(out).substr(header + kFrameHeaderSize));
  std::string head;
  put_le(head, length, 4);
  put_le(head, crc, 4);
  out.replace(header, kFrameHeaderSize, head);
}

Result<WalWriter> WalWriter::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error_from_errno());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    auto e = io_error_from_errno();
    ::close(fd);
    return std::unexpected(std::move(e));
  }
  return WalWriter(fd, static_cast<std::uint64_t>(st.st_size));
}

// The source is left with fd -1, which its destructor takes as nothing to flush or close.
WalWriter::WalWriter(WalWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), length_(other.length_), buffer_(std::move(other.buffer_)) {}

WalWriter& WalWriter::operator=(WalWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    length_ = other.length_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

WalWriter::~WalWriter() {
  if (fd_ < 0) return;
  // Best effort: a commit already synced what it needed.
  (void)flush();
  ::close(fd_);
}

Result<void> WalWriter::append(const WalRecord& record) {
  const std::size_t before = buffer_.size();
  append_frame(record, buffer_);
  length_ += buffer_.size() - before;
  if (buffer_.size() >= kBufferSize) return flush();
  return {};
}

Result<void> WalWriter::flush() {
  if (buffer_.empty()) return {};
  auto r = write_all(fd_, buffer_);
  if (!r) {
    // What reached the file is still counted; the rest is gone.
    length_ -= buffer_.size();
    buffer_.clear();
    struct stat st;
    if (::fstat(fd_, &st) == 0) length_ = static_cast<std::uint64_t>(st.st_size);
    return r;
  }
  buffer_.clear();
  return {};
}

Result<void> WalWriter::sync() {
  if (auto r = flush(); !r) return r;
  return sync_data(fd_);
}

// With 100 bytes in the file and 50 buffered, truncate(120) keeps the first 20 buffered bytes and
// leaves the file alone, while truncate(80) drops the buffer and cuts the file.
Result<void> WalWriter::truncate(std::uint64_t length) {
  if (length >= length_) return {};
  const std::uint64_t in_file = length_ - buffer_.size();
  if (length >= in_file) {
    buffer_.resize(static_cast<std::size_t>(length - in_file));
    length_ = length;
    return {};
  }
  buffer_.clear();
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(io_error_from_errno());
  }
  length_ = length;
  return {};
}

}  // namespace quivel_core::log::wal
