#pragma once

// The write-ahead-log ring of the LSM store: the writer that commits append
// to, the reader that recovery replays, format detection and the one-time
// migration of a legacy log. The log takes no lock of its own; the store
// serialises every writer call.

#include <absl/functional/function_ref.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/lsm/wal_format.h"

namespace quivel_core {

// A batch's value of this many bytes or more (a statement's change record)
// is written from the operation's own bytes after the rest of its frame:
// whoever takes the values as the append goes leaves such a one where it
// is until the append returns.
inline constexpr std::size_t kWalStraightValueBytes = std::size_t{1} << 20;

// What one append cost, for the store's write and sync counters.
struct WalAppendStats {
  std::uint64_t file_offset = 0;    // file position of the frame's first byte
  std::uint64_t bytes_written = 0;  // the frame size
  std::uint64_t sync_ms = 0;        // the sync done inside the append, 0 when none
};

// Where and why a replay stopped before the end of the live region; recovery cuts the log there.
struct WalReplayStop {
  std::uint64_t stop_offset = 0;  // logical offset of the first frame not accepted
  std::string stop_reason;
};

// Everything a replay accepted, and its stop when it did not reach the end.
struct WalReplayOutcome {
  std::vector<WalEntry> entries;  // in log order
  std::vector<std::string> warnings;
  std::optional<WalReplayStop> stop;  // absent when the whole live region was read
};

// Monotonic time source of a writer; tests drive the Batched delay with their own.
using WalClock = std::function<std::chrono::steady_clock::time_point()>;

// Appends framed entries at the ring's end and keeps the section header on
// disk describing the live region after every change. Owns the open file.
class WalWriter {
 public:
  // A new log of the configured size (sparse), all segment headers written;
  // segment 0 expects `first_lsn`. Replaces any file at `path`.
  static Result<WalWriter> create(const std::filesystem::path& path, const WalConfig& config,
                                  std::uint64_t first_lsn);
  // An existing log, its headers and segment id chain checked.
  static Result<WalWriter> open(const std::filesystem::path& path, const WalConfig& config);

  WalWriter(WalWriter&& other) noexcept;
  WalWriter& operator=(WalWriter&& other) noexcept;
  WalWriter(const WalWriter&) = delete;
  WalWriter& operator=(const WalWriter&) = delete;
  ~WalWriter();

  // Appends `entry`'s frame and applies the sync mode. `encoded` hears,
  // as the frame is written a piece at a time, how many of a batch's
  // operations the pieces so far hold: the rest of the append reads none
  // of their keys and values again, but the bytes of values of
  // kWalStraightValueBytes or more, which it reads until it returns.
  Result<WalAppendStats> append_with_stats(const WalEntry& entry,
                                           absl::FunctionRef<void(std::size_t ops_encoded)> encoded = [](std::size_t) {});
  // The same for a frame of `frame_size` bytes, as wal_frame_size counted
  // it: a batch of millions of operations is counted once, not again here.
  Result<WalAppendStats> append_with_stats(const WalEntry& entry, std::uint64_t frame_size,
                                           absl::FunctionRef<void(std::size_t ops_encoded)> encoded);
  // Applies the sync mode to `appended` bytes just written; the sync time, 0 when none.
  Result<std::uint64_t> maybe_sync_with_stats(std::uint64_t appended);
  // Syncs now whatever the mode.
  Result<std::uint64_t> force_sync();
  // Releases the live bytes before `new_start`; no sync.
  Result<void> advance_start(std::uint64_t new_start);
  // Cuts the live region back to end at `new_end` and syncs.
  Result<void> truncate_tail_to(std::uint64_t new_end);

  std::uint64_t start_offset() const { return start_offset_; }
  std::uint64_t end_offset() const { return end_offset_; }
  std::uint64_t used_bytes() const { return used_bytes_; }
  bool is_full() const { return is_full_; }
  std::uint64_t first_segment_id() const { return first_segment_id_; }
  std::uint64_t bytes_since_sync() const { return bytes_since_sync_; }
  std::uint32_t header_crc() const { return header_crc_; }
  const RingLayout& layout() const { return layout_; }
  const WalConfig& config() const { return config_; }

  // Replaces the time source; the Batched delay restarts from its now.
  void set_clock(WalClock clock);

 private:
  WalWriter(int fd, WalConfig config, RingLayout layout);
  Result<void> write_section_header();
  Result<std::uint64_t> sync_now();
  std::chrono::steady_clock::time_point now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  int fd_ = -1;
  WalConfig config_;
  RingLayout layout_;
  WalClock clock_;
  std::chrono::steady_clock::time_point last_sync_;
  std::uint64_t start_offset_ = 0;
  std::uint64_t end_offset_ = 0;
  std::uint64_t used_bytes_ = 0;
  bool is_full_ = false;
  std::uint32_t header_crc_ = 0;
  std::uint64_t first_segment_id_ = 1;
  std::uint64_t bytes_since_sync_ = 0;
};

// Reads a log during recovery: checks the file more strictly than the
// writer (size, full-flag consistency) and replays its live region.
class WalReader {
 public:
  static Result<WalReader> open(const std::filesystem::path& path, const WalConfig& config);

  WalReader(WalReader&& other) noexcept;
  WalReader& operator=(WalReader&& other) noexcept;
  WalReader(const WalReader&) = delete;
  WalReader& operator=(const WalReader&) = delete;
  ~WalReader();

  // The entries of the live region up to the first one that cannot be read
  // whole and valid; an I/O failure is the only error.
  Result<WalReplayOutcome> replay_with_resync();

  // The logical offset of the first frame after `stop_offset`, inside the
  // live region, that reads whole and valid with an LSN above `above_lsn`;
  // none when there is no such frame. Every commit is synced before the
  // next is appended, so a crash can tear only the last frame: a frame that
  // fails its check with such a frame behind it was damaged afterwards.
  Result<std::optional<std::uint64_t>> find_frame_after(std::uint64_t stop_offset, std::uint64_t above_lsn) const;

  std::uint64_t start_offset() const { return header_.start_offset; }
  std::uint64_t end_offset() const { return header_.end_offset; }
  std::uint64_t used_bytes() const { return used_bytes_; }
  bool is_full() const { return header_.is_full; }
  std::uint32_t header_crc() const { return header_.crc; }
  std::uint64_t first_segment_id() const { return first_segment_id_; }
  const RingLayout& layout() const { return layout_; }
  const WalConfig& config() const { return config_; }

 private:
  WalReader(int fd, WalConfig config, RingLayout layout, WalSectionHeader header, std::uint64_t used,
            std::uint64_t first_segment_id);

  int fd_ = -1;
  WalConfig config_;
  RingLayout layout_;
  WalSectionHeader header_;
  std::uint64_t used_bytes_ = 0;
  std::uint64_t first_segment_id_ = 1;
};

// The segment header version of the log at `path`: 2 for the current
// layout, 0 or 1 for a legacy log that must be migrated.
Result<std::uint16_t> detect_wal_format_version(const std::filesystem::path& path, std::uint64_t segment_size,
                                                std::uint64_t max_segments);

// What a migration carried over and the checkpoint it left.
struct WalMigration {
  std::size_t entries = 0;          // entries carried into the new log
  std::uint64_t first_lsn = 1;      // the new log's expected first LSN
  std::uint64_t checkpoint_lsn = 0;  // the lsn of the checkpoint written afterwards
};

// Rewrites a legacy log in the current layout: the accepted entries of its
// replay go into a fresh log that takes the place of `log_path`, the old file
// stays behind as "lsm.wal.bak", and the checkpoint at `checkpoint_path` is
// rewritten so that recovery replays every migrated entry.
Result<WalMigration> migrate_legacy_wal(const std::filesystem::path& log_path,
                                        const std::filesystem::path& checkpoint_path, const WalConfig& config);

}  // namespace quivel_core
