/*
 * Stores sorted key/value pairs in one file and reads them back through an in-memory index of the
 * keys. The writer streams entries through a buffer while keeping a running CRC and count, and
 * finish() must come last, since it alone appends the footer and puts the real count in the
 * header. Opening for reading walks the file once from front to back, checking bounds, counts and
 * CRC while it collects each key with its offset. A lookup is then a binary search plus one
 * positioned read of the value. Writer and reader each own their descriptor and give it up when
 * moved from.
 */
#include "core/storage/memory_sstable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "core/binary_record.h"
#include "core/crc32.h"
#include "core/fs.h"

namespace quivel_core {

namespace {

constexpr std::string_view kHeaderMagic = "QVTS";
constexpr std::string_view kFooterMagic = "SSTF";
constexpr std::uint16_t kVersion = 1;
constexpr std::size_t kEntryHeaderSize = 8;
// The writer flushes once this much is buffered and writes values of at least this size directly;
// the reader refills up to this much, or more when a single read asks for it.
constexpr std::size_t kIoBufferSize = 64 * 1024;

Error invalid(std::string reason) { return Error::InvalidFormat{std::move(reason)}; }

// 4 + 2 + 2 + 8 = 16 bytes whatever the count, so finish() can overwrite in place the header that
// create() wrote.
std::string header_bytes(std::uint64_t count) {
  BinaryWriter w(kSstableHeaderSize);
  w.raw(kHeaderMagic);
  w.u16(kVersion);
  w.u16(0);
  w.u64(count);
  return w.take();
}

// The cast makes a byte such as 0xFF count as 255 even where char is signed. Bytes 2C 01 00 00
// give 0x2C + (0x01 << 8) = 300.
std::uint32_t le32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

std::uint64_t le64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

// Sequential reads from a file through one buffer; the caller bounds every
// read by what it validated against the file size.
class BufferedFileReader {
 public:
  // `pos` is the file offset of the next byte to hand out, and `end` is where refills stop, so
  // footer bytes never enter the buffer.
  BufferedFileReader(int fd, std::uint64_t pos, std::uint64_t end) : fd_(fd), pos_(pos), end_(end) {}

  std::uint64_t position() const { return pos_; }

  // The next `n` bytes, valid until the next call.
  Result<std::string_view> read(std::size_t n) {
    if (n > buffer_.size() - next_) {
      if (auto r = refill(n); !r) return std::unexpected(r.error());
    }
    std::string_view out(buffer_.data() + next_, n);
    next_ += n;
    pos_ += n;
    return out;
  }

 private:
  Result<void> refill(std::size_t at_least) {
    // Dropping the consumed bytes lines buffer_[0] up with pos_, which makes pos_ + buffer_.size()
    // the first file byte not yet loaded. It is also what ends the life of views returned earlier.
    buffer_.erase(0, next_);
    next_ = 0;
    const std::uint64_t file_pos = pos_ + buffer_.size();
    const std::size_t target = std::max(at_least, kIoBufferSize);
    std::uint64_t n = target > buffer_.size() ? target - buffer_.size() : 0;
    // The inner min keeps the subtraction from wrapping if file_pos is already past end_. With 100
    // bytes unread and a small request, n starts at 65536 - 100 = 65436 and is then cut to what
    // remains.
    n = std::min(n, end_ - std::min(end_, file_pos));
    const std::size_t have = buffer_.size();
    buffer_.resize(have + static_cast<std::size_t>(n));
    if (auto r = pread_exact(fd_, buffer_.data() + have, static_cast<std::size_t>(n), file_pos); !r) return r;
    if (buffer_.size() < at_least) return fail(Error::Io{IoError::other("failed to fill whole buffer")});
    return {};
  }

  int fd_;
  std::uint64_t pos_;
  std::uint64_t end_;
  std::string buffer_;
  std::size_t next_ = 0;
};

}  // namespace

// ---- writer ----

Result<SstableWriter> SstableWriter::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(io_error_from_errno());
  // The writer takes the descriptor before the first write, so a failed header write still closes
  // it.
  SstableWriter writer(fd);
  if (auto r = write_all(fd, header_bytes(0)); !r) return std::unexpected(r.error());
  return writer;
}

SstableWriter::SstableWriter(SstableWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      crc_(other.crc_),
      count_(other.count_),
      data_len_(other.data_len_),
      last_key_(std::move(other.last_key_)),
      has_last_(other.has_last_),
      finished_(other.finished_),
      buffer_(std::move(other.buffer_)) {}

SstableWriter::~SstableWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Anything written directly to fd_ needs this first, because the buffered bytes belong earlier in
// the file.
Result<void> SstableWriter::flush_buffer() {
  auto r = write_all(fd_, buffer_);
  buffer_.clear();
  return r;
}

Result<void> SstableWriter::add(std::string_view key, std::string_view value) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Lengths are stored as u32; the casts below would cut anything larger.
  if (key.size() > kMax || value.size() > kMax) return fail(invalid("key or value too large for SSTable"));
  // The format promises strictly ascending keys, so an equal key is refused too.
  if (has_last_ && key <= std::string_view(last_key_)) return fail(invalid("keys must be appended in sorted order"));

  BinaryWriter head(kEntryHeaderSize);
  head.u32(static_cast<std::uint32_t>(key.size()));
  head.u32(static_cast<std::uint32_t>(value.size()));
  crc_ = crc32_update(crc_, head.data());
  crc_ = crc32_update(crc_, key);
  crc_ = crc32_update(crc_, value);
  buffer_.append(head.data());
  buffer_.append(key);
  if (value.size() >= kIoBufferSize) {
    // This entry's header and key are still in the buffer and must precede the value in the file.
    if (auto r = flush_buffer(); !r) return r;
    if (auto r = write_all(fd_, value); !r) return r;
  } else {
    buffer_.append(value);
  }
  if (buffer_.size() >= kIoBufferSize) {
    if (auto r = flush_buffer(); !r) return r;
  }
  data_len_ += kEntryHeaderSize + key.size() + value.size();
  ++count_;
  last_key_.assign(key);
  // A separate flag lets an empty key be the first one; comparing against an empty last_key_ alone
  // would refuse it.
  has_last_ = true;
  return {};
}

Result<void> SstableWriter::finish() {
  if (finished_) return fail(invalid("writer already closed"));
  BinaryWriter footer(kSstableFooterSize);
  footer.raw(kFooterMagic);
  footer.u64(count_);
  footer.u32(crc_);
  buffer_.append(footer.data());
  if (auto r = flush_buffer(); !r) return r;
  // Entries and footer are synced before the header gets its count. If writing stops in between,
  // the header still says 0, and open() refuses a file whose footer counts any entries.
  if (auto r = sync_data(fd_); !r) return r;
  if (auto r = pwrite_all(fd_, header_bytes(count_), 0); !r) return r;
  if (auto r = sync_data(fd_); !r) return r;
  finished_ = true;
  return {};
}

// ---- reader ----

Result<SstableReader> SstableReader::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error_from_errno());
  // Owns the descriptor from here on, whichever way the open ends.
  SstableReader reader(fd, {});

  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error_from_errno());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Keeps footer_start below from wrapping. A table without entries is exactly 32 bytes.
  if (size < kSstableHeaderSize + kSstableFooterSize) return fail(invalid("file too small for SSTable"));

  char header[kSstableHeaderSize];
  if (auto r = pread_exact(fd, header, sizeof header, 0); !r) return std::unexpected(r.error());
  if (std::string_view(header, 4) != kHeaderMagic) return fail(invalid("invalid SSTable header magic"));
  const std::uint16_t version = static_cast<std::uint16_t>(static_cast<unsigned char>(header[4]) |
                                                           (static_cast<unsigned char>(header[5]) << 8));
  if (version != kVersion) return fail(invalid(fmt::format("unsupported SSTable version: {}", version)));
  const std::uint64_t count = le64(header + 8);

  const std::uint64_t footer_start = size - kSstableFooterSize;
  char footer[kSstableFooterSize];
  if (auto r = pread_exact(fd, footer, sizeof footer, footer_start); !r) return std::unexpected(r.error());
  if (std::string_view(footer, 4) != kFooterMagic) return fail(invalid("invalid SSTable footer magic"));
  if (le64(footer + 4) != count) return fail(invalid("header/footer entry counts do not match"));
  const std::uint32_t expected_crc = le32(footer + 12);

  std::vector<SstableIndexEntry> index;
  index.reserve(BinaryReader::capped_reserve(count, sizeof(SstableIndexEntry)));
  BufferedFileReader in(fd, kSstableHeaderSize, footer_start);
  std::uint32_t crc = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t offset = in.position();
    // The subtraction cannot wrap: the bounds check on each earlier entry keeps offset at or below
    // footer_start.
    if (footer_start - offset < kEntryHeaderSize) return fail(invalid("truncated entry header before footer"));
    auto head = in.read(kEntryHeaderSize);
    if (!head) return std::unexpected(head.error());
    const std::uint32_t key_len = le32(head->data());
    const std::uint32_t value_len = le32(head->data() + 4);
    crc = crc32_update(crc, *head);
    // The sum is 64-bit, so two u32 lengths cannot overflow it. With offset 16, a 1-byte key and a
    // 3-byte value, the entry ends at 16 + 8 + 1 + 3 = 28.
    if (offset + kEntryHeaderSize + key_len + value_len > footer_start) {
      return fail(invalid("entry extends beyond footer boundary"));
    }
    auto key = in.read(key_len);
    if (!key) return std::unexpected(key.error());
    crc = crc32_update(crc, *key);
    // The key is copied because its view dies at the next read.
    SstableIndexEntry entry{std::string(*key), offset, key_len, value_len};
    // Reading in pieces spares the buffer from growing to the value's size, and the chained CRC is
    // the same as over the whole. A value of 10000 bytes takes 4096, 4096 and 1808.
    for (std::uint32_t left = value_len; left > 0;) {
      const std::uint32_t chunk = std::min<std::uint32_t>(left, 4096);
      auto bytes = in.read(chunk);
      if (!bytes) return std::unexpected(bytes.error());
      crc = crc32_update(crc, *bytes);
      left -= chunk;
    }
    index.push_back(std::move(entry));
  }
  if (in.position() != footer_start) return fail(invalid("unexpected padding or trailing bytes before footer"));
  if (crc != expected_crc) return fail(Error::ChecksumMismatch{});
  reader.index_ = std::move(index);
  return reader;
}

SstableReader::SstableReader(SstableReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), index_(std::move(other.index_)) {}

SstableReader::~SstableReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<std::string>> SstableReader::get(std::string_view key) const {
  // Uses the same byte-wise string_view order that add() enforces. A missing key is a successful
  // empty optional, not an error.
  auto it = std::lower_bound(index_.begin(), index_.end(), key,
                             [](const SstableIndexEntry& e, std::string_view k) { return std::string_view(e.key) < k; });
  if (it == index_.end() || it->key != key) return std::optional<std::string>();
  std::string value(it->value_len, '\0');
  if (auto r = pread_exact(fd_, value.data(), value.size(), it->offset + kEntryHeaderSize + it->key_len); !r) {
    return std::unexpected(r.error());
  }
  return std::optional<std::string>(std::move(value));
}

}  // namespace quivel_core
