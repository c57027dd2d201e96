#pragma once

// The checkpoint file of an LSM data directory: up to which log sequence
// number the SSTables already hold every committed write, so recovery can
// skip that part of the log. 24 bytes, little-endian: u32 version (1),
// u64 lsn, u64 timestamp_ms, u32 CRC-32 of the 20 bytes before it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quivel_core {

inline constexpr std::string_view kCheckpointFileName = "checkpoint.meta";
inline constexpr std::uint32_t kCheckpointVersion = 1;
inline constexpr std::size_t kCheckpointRecordSize = 24;

// One checkpoint record; the version and checksum exist only in the stored form.
struct CheckpointMeta {
  std::uint64_t lsn = 0;           // highest LSN durable in the SSTables; 0: none
  std::uint64_t timestamp_ms = 0;  // wall-clock ms since 1970 when the record was made

  // A record for `lsn` stamped with the current time.
  static CheckpointMeta at(std::uint64_t lsn);

  friend bool operator==(const CheckpointMeta&, const CheckpointMeta&) = default;
};

// Milliseconds since 1970-01-01, 0 when the clock reads earlier.
std::uint64_t unix_time_ms();

// The 24-byte stored form.
std::string encode_checkpoint_meta(const CheckpointMeta& record);
// The record in the first 24 bytes, or none when they are short, of another
// version or fail their checksum.
std::optional<CheckpointMeta> decode_checkpoint_meta(std::string_view bytes);

// Replaces the file at `path` through a temporary file beside it and a
// rename. The directory is not synced.
Result<void> save_checkpoint_meta(const std::filesystem::path& path, const CheckpointMeta& record);
// None when there is no usable checkpoint (missing, short or damaged file);
// an error only when an existing file cannot be opened or read.
Result<std::optional<CheckpointMeta>> load_checkpoint_meta(const std::filesystem::path& path);

// Whether recovery may skip a log entry: the checkpoint already holds it.
bool checkpoint_covers(const std::optional<CheckpointMeta>& checkpoint, std::uint64_t lsn);
// The first LSN a newly created log expects: the checkpoint's lsn + 1
// (saturating), or 1 without a checkpoint.
std::uint64_t first_lsn_after(const std::optional<CheckpointMeta>& checkpoint);

}  // namespace quivel_core
