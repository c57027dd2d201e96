#include "core/lsm/wal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "core/fs.h"
#include "core/lsm/checkpoint.h"
#include "core/lsm/wal_frame_size.h"
#include "core/try.h"

namespace quivel_core {

namespace {

// The bytes of a frame encoded before they are written.
constexpr std::size_t kWalPieceBytes = kWalStraightValueBytes;
// A frame of this many bytes or more is sent on to the device a stretch of
// as many at a time as it is written.
constexpr std::uint64_t kWalWritebackBytes = std::uint64_t{8} << 20;

Error invalid(std::string reason) { return Error::InvalidFormat{std::move(reason)}; }

// Closes a descriptor on every early return of an open or create.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<int> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return fail(io_error_from_errno());
  return fd;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

std::filesystem::path parent_or_current(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

Result<void> remove_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) return fail(Error::Io{IoError::from_code(ec)});
  return {};
}

Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(io_error_from_errno());
  return {};
}

// What every open of an existing log establishes before it may touch the ring.
struct CheckedRing {
  RingLayout layout;
  WalSectionHeader header;
  std::uint64_t used = 0;
  std::uint64_t first_segment_id = 1;
};

struct RingChecks {
  bool recovery = false;      // the reader's extra checks: section size, file length, full flag
  bool allow_legacy = false;  // segment header versions 0 and 1 pass
};

Result<CheckedRing> check_ring(int fd, const WalConfig& config, RingChecks checks) {
  auto layout = compute_ring_layout(config.segment_size, config.max_segments);
  if (!layout) return fail(layout.error());
  if (checks.recovery) {
    auto section = wal_section_size(*layout);
    if (!section) return fail(section.error());
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(io_error_from_errno());
    if (static_cast<std::uint64_t>(st.st_size) < *section) {
      return fail(invalid("WAL file is smaller than configured section size"));
    }
  }
  auto header = load_section_header(fd);
  if (!header) return fail(header.error());
  if (header->start_offset >= layout->ring_len) return fail(invalid("WAL start offset exceeds ring length"));
  if (header->end_offset >= layout->ring_len) return fail(invalid("WAL end offset exceeds ring length"));
  if (checks.recovery && header->is_full && header->start_offset != header->end_offset) {
    return fail(invalid("WAL section header inconsistent: is_full=true but start_offset != end_offset"));
  }
  std::uint64_t used =
      header->is_full ? layout->ring_len
                      : (header->end_offset + layout->ring_len - header->start_offset) % layout->ring_len;
  std::uint64_t first_id = 0;
  for (std::uint64_t i = 0; i < layout->max_segments; ++i) {
    auto seg = checks.allow_legacy ? read_segment_header_allow_legacy(fd, layout->segment_size, i)
                                   : read_segment_header(fd, layout->segment_size, i);
    if (!seg) return fail(seg.error());
    if (i == 0) {
      first_id = seg->segment_id;
    } else if (seg->segment_id != first_id + i) {
      return fail(Error::CorruptedSegment{
          seg->segment_id,
          fmt::format("WAL segment_id sequence mismatch: expected {}, got {}", first_id + i, seg->segment_id)});
    }
  }
  return CheckedRing{*layout, *header, used, first_id};
}

// Walks the live region once, accepting frames until the first one that
// cannot be read whole and valid. Only I/O failures are errors.
Result<WalReplayOutcome> replay_ring(int fd, const RingLayout& layout, std::uint64_t start, std::uint64_t used) {
  WalReplayOutcome out;
  std::uint64_t remaining = used;
  std::uint64_t at = start;
  auto stop = [&](std::string reason) -> Result<WalReplayOutcome> {
    out.stop = WalReplayStop{at, std::move(reason)};
    return std::move(out);
  };
  while (remaining > 0) {
    if (remaining < kWalFrameHeaderLen) return stop("WAL entry header truncated");
    auto head = read_ring_bytes(fd, at, kWalFrameHeaderLen, layout);
    if (!head) return fail(head.error());
    std::uint64_t length = 0;
    for (int i = 0; i < 4; ++i) length |= std::uint64_t{static_cast<unsigned char>((*head)[8 + i])} << (8 * i);
    std::uint64_t size = length + kWalFrameHeaderLen;
    if (size > layout.ring_len) return stop("WAL entry length is invalid");
    if (size > remaining) return stop("WAL entry truncated at tail");
    auto frame = read_ring_bytes(fd, at, size, layout);
    if (!frame) return fail(frame.error());
    auto decoded = WalEntry::decode(*frame);
    if (!decoded) return stop(fmt::format("WAL entry decode failed: {}", decoded.error().message()));
    if (decoded->consumed != size) return stop("WAL entry decode consumed unexpected length");
    if (!out.entries.empty() && decoded->entry.lsn <= out.entries.back().lsn) {
      return stop("WAL LSN is not strictly increasing");
    }
    out.entries.push_back(std::move(decoded->entry));
    remaining -= size;
    at = (at + size) % layout.ring_len;
  }
  return out;
}

// Tries every offset after `from` as a frame start: a damaged length field
// leaves no other way to find where the next frame begins. The bytes come
// in windows, so that a long region costs one read per window, not one per
// offset; a frame longer than what the window still holds is read alone.
Result<std::optional<std::uint64_t>> first_frame_after(int fd, const RingLayout& layout, std::uint64_t start,
                                                       std::uint64_t used, std::uint64_t from,
                                                       std::uint64_t above_lsn) {
  constexpr std::uint64_t kWindow = 1 << 20;
  const std::uint64_t consumed = (from + layout.ring_len - start) % layout.ring_len;
  if (consumed >= used) return std::optional<std::uint64_t>();
  const std::uint64_t remaining = used - consumed;
  std::string window;
  std::uint64_t window_at = 0;  // distance of the window's first byte from `from`
  for (std::uint64_t rel = 1; rel < remaining && remaining - rel >= kWalFrameOverhead; ++rel) {
    if (rel + kWalFrameHeaderLen > window_at + window.size()) {
      window_at = rel;
      QUIVEL_TRY_ASSIGN(window, read_ring_bytes(fd, (from + rel) % layout.ring_len,
                                                std::min(kWindow, remaining - rel), layout));
    }
    const std::string_view here = std::string_view(window).substr(rel - window_at);
    std::uint64_t length = 0;
    for (int i = 0; i < 4; ++i) length |= std::uint64_t{static_cast<unsigned char>(here[8 + i])} << (8 * i);
    const std::uint64_t size = length + kWalFrameHeaderLen;
    if (size < kWalFrameOverhead || size > remaining - rel) continue;
    std::string alone;
    std::string_view frame;
    if (size <= here.size()) {
      frame = here.substr(0, size);
    } else {
      QUIVEL_TRY_ASSIGN(alone, read_ring_bytes(fd, (from + rel) % layout.ring_len, size, layout));
      frame = alone;
    }
    auto decoded = WalEntry::decode(frame);
    if (decoded && decoded->consumed == size && decoded->entry.lsn > above_lsn) {
      return std::optional<std::uint64_t>((from + rel) % layout.ring_len);
    }
  }
  return std::optional<std::uint64_t>();
}

}  // namespace

WalWriter::WalWriter(int fd, WalConfig config, RingLayout layout)
    : fd_(fd), config_(config), layout_(layout), last_sync_(std::chrono::steady_clock::now()) {}

WalWriter::WalWriter(WalWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      config_(other.config_),
      layout_(other.layout_),
      clock_(std::move(other.clock_)),
      last_sync_(other.last_sync_),
      start_offset_(other.start_offset_),
      end_offset_(other.end_offset_),
      used_bytes_(other.used_bytes_),
      is_full_(other.is_full_),
      header_crc_(other.header_crc_),
      first_segment_id_(other.first_segment_id_),
      bytes_since_sync_(other.bytes_since_sync_) {}

WalWriter& WalWriter::operator=(WalWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    config_ = other.config_;
    layout_ = other.layout_;
    clock_ = std::move(other.clock_);
    last_sync_ = other.last_sync_;
    start_offset_ = other.start_offset_;
    end_offset_ = other.end_offset_;
    used_bytes_ = other.used_bytes_;
    is_full_ = other.is_full_;
    header_crc_ = other.header_crc_;
    first_segment_id_ = other.first_segment_id_;
    bytes_since_sync_ = other.bytes_since_sync_;
  }
  return *this;
}

WalWriter::~WalWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<WalWriter> WalWriter::create(const std::filesystem::path& path, const WalConfig& config,
                                    std::uint64_t first_lsn) {
  auto layout = compute_ring_layout(config.segment_size, config.max_segments);
  if (!layout) return fail(layout.error());
  auto section = wal_section_size(*layout);
  if (!section) return fail(section.error());

  // Built beside its final name and renamed into place: a crash mid-creation
  // must not leave a log without headers where recovery expects a valid one.
  auto tmp = path;
  tmp += ".tmp";
  auto opened = open_file(tmp, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!opened) return fail(opened.error());
  FdGuard fd(*opened);
  auto give_up = [&](Error e) -> Result<WalWriter> {
    ::close(fd.release());
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return fail(std::move(e));
  };

  if (*section > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return give_up(Error::Io{IoError::from_errno(EFBIG)});
  }
  while (::ftruncate(fd.get(), static_cast<off_t>(*section)) != 0) {
    if (errno != EINTR) return give_up(io_error_from_errno());
  }
  auto header = WalSectionHeader::make(0, 0, false);
  if (auto w = wal_write_at(fd.get(), 0, header.encode()); !w) return give_up(w.error());
  for (std::uint64_t i = 0; i < layout->max_segments; ++i) {
    auto seg = WalSegmentHeader::make(i + 1, i == 0 ? first_lsn : 0);
    if (auto w = wal_write_at(fd.get(), layout->segment_header_offset(i), seg.encode()); !w) {
      return give_up(w.error());
    }
  }
  if (auto s = sync_data(fd.get()); !s) return give_up(s.error());
  if (auto r = rename_file(tmp, path); !r) return give_up(r.error());
  // The new name must survive a crash as well as the data synced through it.
  if (auto d = sync_dir(parent_or_current(path)); !d) return fail(d.error());

  WalWriter writer(fd.release(), config, *layout);
  writer.header_crc_ = header.crc;
  return writer;
}

Result<WalWriter> WalWriter::open(const std::filesystem::path& path, const WalConfig& config) {
  auto opened = open_file(path, O_RDWR);
  if (!opened) return fail(opened.error());
  FdGuard fd(*opened);
  auto ring = check_ring(fd.get(), config, RingChecks{});
  if (!ring) return fail(ring.error());
  WalWriter writer(fd.release(), config, ring->layout);
  writer.start_offset_ = ring->header.start_offset;
  writer.end_offset_ = ring->header.end_offset;
  writer.is_full_ = ring->header.is_full;
  writer.header_crc_ = ring->header.crc;
  writer.used_bytes_ = ring->used;
  writer.first_segment_id_ = ring->first_segment_id;
  return writer;
}

Result<void> WalWriter::write_section_header() {
  auto header = WalSectionHeader::make(start_offset_, end_offset_, is_full_);
  if (auto w = wal_write_at(fd_, 0, header.encode()); !w) return w;
  header_crc_ = header.crc;
  return {};
}

Result<WalAppendStats> WalWriter::append_with_stats(const WalEntry& entry,
                                                    absl::FunctionRef<void(std::size_t ops_encoded)> encoded) {
  QUIVEL_TRY_ASSIGN(const std::uint64_t size, wal_frame_size(entry));
  return append_with_stats(entry, size, encoded);
}

Result<WalAppendStats> WalWriter::append_with_stats(const WalEntry& entry, std::uint64_t size,
                                                    absl::FunctionRef<void(std::size_t ops_encoded)> encoded) {
  // Counted, then encoded and written a piece at a time: a commit's frame
  // of millions of operations is never held whole beside its batch.
  if (size > layout_.ring_len) return fail(invalid("WAL entry exceeds ring capacity"));
  if (layout_.ring_len - used_bytes_ < size) return fail(invalid("WAL buffer is full; cannot append entry"));
  if (used_bytes_ == 0 && !is_full_) {
    start_offset_ = 0;
    end_offset_ = 0;
  }

  std::uint64_t at = end_offset_;
  const std::uint64_t file_offset = layout_.file_offset(at);
  // A large frame's bytes start on their way to the device as they are
  // written, a stretch at a time, so that the sync after it waits for the
  // last stretches only rather than for all of them.
  const bool write_back = size >= kWalWritebackBytes;
  // Writes `rest` from logical offset `from`, and each segment header it
  // starts; the offset after it.
  const auto write_from = [&](std::uint64_t from, std::string_view rest) -> Result<std::uint64_t> {
    while (!rest.empty()) {
      std::uint64_t in_segment = from % layout_.segment_data_len;
      if (in_segment == 0) {
        std::uint64_t index = from / layout_.segment_data_len;
        auto seg = WalSegmentHeader::make(first_segment_id_ + index, entry.lsn);
        if (auto w = wal_write_at(fd_, layout_.segment_header_offset(index), seg.encode()); !w) return fail(w.error());
      }
      std::uint64_t chunk = std::min<std::uint64_t>(rest.size(), layout_.segment_data_len - in_segment);
      if (write_back) chunk = std::min<std::uint64_t>(chunk, kWalWritebackBytes);
      const std::uint64_t file_at = layout_.file_offset(from);
      if (auto w = wal_write_at(fd_, file_at, rest.substr(0, chunk)); !w) return fail(w.error());
      if (write_back) start_writeback(fd_, file_at, chunk);
      rest.remove_prefix(chunk);
      from = (from + chunk) % layout_.ring_len;
    }
    return from;
  };
  // A value handed straight is written once the rest of the frame is, so
  // that the operations after it are heard of without waiting for its
  // bytes: the commit's memtable fill goes on while they are written, and
  // leaves such values where they are until the append returns. A piece is
  // heard of once written, or once put aside so.
  std::vector<std::pair<std::uint64_t, std::string_view>> put_aside;
  // A write that fails part-way leaves the bytes past the live end, which
  // the section header does not reach.
  QUIVEL_TRY(entry.encode_frame_in_pieces(
      kWalPieceBytes, size, [&](std::string_view rest, std::size_t ops, bool straight) -> Result<void> {
        if (straight) {
          put_aside.emplace_back(at, rest);
          at = (at + rest.size()) % layout_.ring_len;
        } else {
          QUIVEL_TRY_ASSIGN(at, write_from(at, rest));
        }
        encoded(ops);
        return {};
      }));
  for (const auto& [from, bytes] : put_aside) QUIVEL_TRY(write_from(from, bytes));

  const std::uint64_t old_end = end_offset_;
  const std::uint64_t old_used = used_bytes_;
  const bool old_full = is_full_;
  end_offset_ = (end_offset_ + size) % layout_.ring_len;
  used_bytes_ += size;
  is_full_ = used_bytes_ == layout_.ring_len;
  if (auto w = write_section_header(); !w) {
    // The header on disk still ends before this frame; keeping it live in
    // memory would let the next append's header revive an entry whose
    // append was reported as failed.
    end_offset_ = old_end;
    used_bytes_ = old_used;
    is_full_ = old_full;
    return fail(w.error());
  }
  auto synced = maybe_sync_with_stats(size);
  if (!synced) return fail(synced.error());
  return WalAppendStats{file_offset, size, *synced};
}

Result<std::uint64_t> WalWriter::maybe_sync_with_stats(std::uint64_t appended) {
  switch (config_.sync_mode.kind) {
    case WalSyncMode::Kind::Always:
      return sync_now();
    case WalSyncMode::Kind::Batched: {
      bytes_since_sync_ = appended > std::numeric_limits<std::uint64_t>::max() - bytes_since_sync_
                              ? std::numeric_limits<std::uint64_t>::max()
                              : bytes_since_sync_ + appended;
      if (bytes_since_sync_ >= config_.sync_mode.max_bytes ||
          elapsed_ms(last_sync_, now()) >= config_.sync_mode.max_delay_ms) {
        return sync_now();
      }
      return std::uint64_t{0};
    }
    case WalSyncMode::Kind::Never:
      break;
  }
  return std::uint64_t{0};
}

Result<std::uint64_t> WalWriter::force_sync() { return sync_now(); }

Result<std::uint64_t> WalWriter::sync_now() {
  auto before = now();
  if (auto s = sync_data(fd_); !s) return fail(s.error());
  auto after = now();
  bytes_since_sync_ = 0;
  last_sync_ = after;
  return elapsed_ms(before, after);
}

Result<void> WalWriter::advance_start(std::uint64_t new_start) {
  if (new_start >= layout_.ring_len) return fail(invalid("WAL start offset exceeds ring length"));
  std::uint64_t distance = (new_start + layout_.ring_len - start_offset_) % layout_.ring_len;
  if (is_full_ && new_start == start_offset_) distance = layout_.ring_len;
  if (distance > used_bytes_) return fail(invalid("WAL start offset advances beyond written data"));
  used_bytes_ -= distance;
  start_offset_ = new_start;
  is_full_ = false;
  if (used_bytes_ == 0) {
    start_offset_ = 0;
    end_offset_ = 0;
  }
  return write_section_header();
}

Result<void> WalWriter::truncate_tail_to(std::uint64_t new_end) {
  if (new_end >= layout_.ring_len) return fail(invalid("WAL end offset exceeds ring length"));
  end_offset_ = new_end;
  is_full_ = false;
  used_bytes_ = (new_end + layout_.ring_len - start_offset_) % layout_.ring_len;
  if (auto w = write_section_header(); !w) return w;
  return sync_data(fd_);
}

void WalWriter::set_clock(WalClock clock) {
  clock_ = std::move(clock);
  last_sync_ = now();
}

WalReader::WalReader(int fd, WalConfig config, RingLayout layout, WalSectionHeader header, std::uint64_t used,
                     std::uint64_t first_segment_id)
    : fd_(fd),
      config_(config),
      layout_(layout),
      header_(header),
      used_bytes_(used),
      first_segment_id_(first_segment_id) {}

WalReader::WalReader(WalReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      config_(other.config_),
      layout_(other.layout_),
      header_(other.header_),
      used_bytes_(other.used_bytes_),
      first_segment_id_(other.first_segment_id_) {}

WalReader& WalReader::operator=(WalReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    config_ = other.config_;
    layout_ = other.layout_;
    header_ = other.header_;
    used_bytes_ = other.used_bytes_;
    first_segment_id_ = other.first_segment_id_;
  }
  return *this;
}

WalReader::~WalReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<WalReader> WalReader::open(const std::filesystem::path& path, const WalConfig& config) {
  auto opened = open_file(path, O_RDONLY);
  if (!opened) return fail(opened.error());
  FdGuard fd(*opened);
  auto ring = check_ring(fd.get(), config, RingChecks{.recovery = true});
  if (!ring) return fail(ring.error());
  return WalReader(fd.release(), config, ring->layout, ring->header, ring->used, ring->first_segment_id);
}

Result<WalReplayOutcome> WalReader::replay_with_resync() {
  return replay_ring(fd_, layout_, header_.start_offset, used_bytes_);
}

Result<std::optional<std::uint64_t>> WalReader::find_frame_after(std::uint64_t stop_offset,
                                                                 std::uint64_t above_lsn) const {
  return first_frame_after(fd_, layout_, header_.start_offset, used_bytes_, stop_offset, above_lsn);
}

Result<std::uint16_t> detect_wal_format_version(const std::filesystem::path& path, std::uint64_t segment_size,
                                                std::uint64_t max_segments) {
  auto opened = open_file(path, O_RDONLY);
  if (!opened) return fail(opened.error());
  FdGuard fd(*opened);
  auto layout = compute_ring_layout(segment_size, max_segments);
  if (!layout) return fail(layout.error());
  auto header = read_segment_header_allow_legacy(fd.get(), layout->segment_size, 0);
  if (!header) return fail(header.error());
  return header->version;
}

Result<WalMigration> migrate_legacy_wal(const std::filesystem::path& log_path,
                                        const std::filesystem::path& checkpoint_path, const WalConfig& config) {
  WalReplayOutcome replayed;
  {
    auto opened = open_file(log_path, O_RDONLY);
    if (!opened) return fail(opened.error());
    FdGuard fd(*opened);
    auto ring = check_ring(fd.get(), config, RingChecks{.recovery = true, .allow_legacy = true});
    if (!ring) return fail(ring.error());
    auto outcome = replay_ring(fd.get(), ring->layout, ring->header.start_offset, ring->used);
    if (!outcome) return fail(outcome.error());
    replayed = std::move(*outcome);
  }
  WalMigration result{replayed.entries.size(), replayed.entries.empty() ? 1 : replayed.entries.front().lsn, 0};

  // Every migrated entry must replay, so the checkpoint ends below the first
  // of them. It must not drop below an existing checkpoint otherwise: recovery
  // numbers new commits from it, and SSTables may hold versions up to it that
  // a lower counter would make newer than every later write.
  auto old_checkpoint = load_checkpoint_meta(checkpoint_path);
  if (!old_checkpoint) return fail(old_checkpoint.error());
  if (*old_checkpoint) {
    std::uint64_t lsn = (*old_checkpoint)->lsn;
    if (!replayed.entries.empty()) lsn = std::min(lsn, std::max<std::uint64_t>(result.first_lsn, 1) - 1);
    result.checkpoint_lsn = lsn;
  }

  const auto migrate_path = with_extension(log_path, "wal.migrate");
  if (auto r = remove_if_present(migrate_path); !r) return fail(r.error());
  {
    // One sync at the end makes the copy durable; syncing every entry on the way adds nothing.
    WalConfig copy_config = config;
    copy_config.sync_mode = WalSyncMode::never();
    auto writer = WalWriter::create(migrate_path, copy_config, result.first_lsn);
    if (!writer) return fail(writer.error());
    for (const auto& entry : replayed.entries) {
      if (auto a = writer->append_with_stats(entry); !a) return fail(a.error());
    }
    if (auto s = writer->force_sync(); !s) return fail(s.error());
  }

  // The checkpoint goes first, and durably: beside the new log the old one
  // would have recovery skip the migrated entries it lies above, and number
  // new commits below it. Beside the old log it is harmless, as a repeated
  // migration arrives at the same value.
  if (auto c = save_checkpoint_meta(checkpoint_path, CheckpointMeta::at(result.checkpoint_lsn)); !c) {
    return fail(c.error());
  }
  if (auto d = sync_dir(parent_or_current(checkpoint_path)); !d) return fail(d.error());

  const auto backup_path = with_extension(log_path, "wal.bak");
  if (auto r = remove_if_present(backup_path); !r) return fail(r.error());
  // Keeping the old file by a second name first means there is never a
  // moment without a log at `log_path`: the new one replaces it in one rename.
  if (::link(log_path.c_str(), backup_path.c_str()) != 0) {
    int err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != EXDEV && err != EMLINK) {
      return fail(Error::Io{IoError::from_errno(err)});
    }
    if (auto r = rename_file(log_path, backup_path); !r) return fail(r.error());
  }
  if (auto r = rename_file(migrate_path, log_path); !r) return fail(r.error());
  if (auto d = sync_dir(parent_or_current(log_path)); !d) return fail(d.error());
  return result;
}

}  // namespace quivel_core
