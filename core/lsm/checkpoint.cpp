/*
 * Stores and reads back the small record that tells recovery how far the log is already held in
 * the SSTables. Saving encodes the record and replaces the file through a temporary one; loading
 * reads at most one record's length and decodes it, so a record that fails a check comes back as
 * none, not as an error. The last two functions turn that optional record into recovery decisions,
 * with none meaning that the log is needed from its start.
 */
#include "core/lsm/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>

#include "core/binary_record.h"
#include "core/crc32.h"
#include "core/fs.h"

namespace quivel_core {

namespace {

// The fields ahead of the checksum: 4 bytes of version, 8 of lsn and 8 of timestamp. It must
// change together with the encoder's layout.
constexpr std::size_t kChecksummedBytes = 20;

// Closes the descriptor on every path out of a save or load.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `want` bytes, fewer only at end of file.
Result<std::string> read_up_to(int fd, std::size_t want) {
  std::string out(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, out.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(io_error_from_errno());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::uint64_t unix_time_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

CheckpointMeta CheckpointMeta::at(std::uint64_t lsn) { return CheckpointMeta{lsn, unix_time_ms()}; }

std::string encode_checkpoint_meta(const CheckpointMeta& record) {
  BinaryWriter w(kCheckpointRecordSize);
  w.u32(kCheckpointVersion);
  w.u64(record.lsn);
  w.u64(record.timestamp_ms);
  // w.data() is taken before the checksum is appended, so the CRC covers just the fields written
  // above.
  w.u32(crc32(w.data()));
  return w.take();
}

std::optional<CheckpointMeta> decode_checkpoint_meta(std::string_view bytes) {
  if (bytes.size() < kCheckpointRecordSize) return std::nullopt;
  BinaryReader r(bytes.substr(0, kCheckpointRecordSize));
  auto version = r.u32();
  auto lsn = r.u64();
  auto timestamp = r.u64();
  auto checksum = r.u32();
  if (!version || !lsn || !timestamp || !checksum) return std::nullopt;
  if (*version != kCheckpointVersion) return std::nullopt;
  if (*checksum != crc32(bytes.substr(0, kChecksummedBytes))) return std::nullopt;
  return CheckpointMeta{*lsn, *timestamp};
}

Result<void> save_checkpoint_meta(const std::filesystem::path& path, const CheckpointMeta& record) {
  return replace_file(path, with_extension(path, "tmp"), encode_checkpoint_meta(record));
}

Result<std::optional<CheckpointMeta>> load_checkpoint_meta(const std::filesystem::path& path) {
  // Whatever keeps us from seeing the file means no checkpoint was written.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::optional<CheckpointMeta>();
  FdCloser fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(io_error_from_errno());
  auto bytes = read_up_to(fd.get(), kCheckpointRecordSize);
  if (!bytes) return fail(std::move(bytes.error()));
  return decode_checkpoint_meta(*bytes);
}

// The bound is inclusive: a checkpoint at 7 covers entry 7 but not 8.
bool checkpoint_covers(const std::optional<CheckpointMeta>& checkpoint, std::uint64_t lsn) {
  return checkpoint.has_value() && lsn <= checkpoint->lsn;
}

std::uint64_t first_lsn_after(const std::optional<CheckpointMeta>& checkpoint) {
  if (!checkpoint) return 1;
  // At the largest value, adding 1 would wrap to 0, which stands for no LSN at all, so the maximum
  // is returned unchanged.
  return checkpoint->lsn == std::numeric_limits<std::uint64_t>::max() ? checkpoint->lsn : checkpoint->lsn + 1;
}

}  // namespace quivel_core
