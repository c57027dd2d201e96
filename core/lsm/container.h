#pragma once

// The LSM store's side of the single-file container: the manifest that
// says which section holds which SSTable, converge's write-back of the
// store into a container, and open's unpacking of a container into the
// working directory (rehydration).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/compaction/sstable_meta.h"
#include "core/error.h"
#include "core/lsm/wal_format.h"

namespace quivel_core {

inline constexpr std::uint32_t kLsmManifestVersion = 1;
inline constexpr std::uint16_t kManifestSSTableFormatVersion = 1;
inline constexpr std::uint16_t kManifestWalFormatVersion = 2;

// One SSTable of a container: where its bytes are and what the level list needs.
struct LsmManifestTable {
  std::uint64_t sstable_id = 0;  // unpacked as "{id}.sst"
  std::uint32_t level = 0;
  std::uint32_t section_id = 0;
  std::uint64_t size_bytes = 0;  // the file's length, which is the section's
  std::uint64_t entry_count = 0;
  std::string first_key;
  std::string last_key;

  friend bool operator==(const LsmManifestTable&, const LsmManifestTable&) = default;
};

// The content of a container's manifest section: the store's sequence
// position and its tables, so unpacking needs nothing but the container.
struct LsmManifest {
  std::uint32_t version = kLsmManifestVersion;
  std::uint64_t last_sequence = 0;
  std::uint64_t next_sequence = 1;
  std::uint64_t created_ms = 0;
  std::uint16_t sstable_format_version = kManifestSSTableFormatVersion;
  std::uint16_t wal_format_version = kManifestWalFormatVersion;
  std::vector<LsmManifestTable> tables;

  // The binary record layout, fields in declaration order.
  Result<std::string> encode() const;
  // The bytes must be used up exactly; a newer version is refused.
  static Result<LsmManifest> decode(std::string_view bytes);

  friend bool operator==(const LsmManifest&, const LsmManifest&) = default;
};

// What converge's write-back produced.
struct ContainerWriteReport {
  std::uint64_t container_bytes = 0;  // the container's size, 0 when it cannot be read
  std::uint64_t sstable_count = 0;
  std::uint64_t duration_ms = 0;
};

// Packs every listed SSTable of `sst_dir` and a manifest naming
// `last_sequence` into a new container, written through the temporary file
// "{container}.tmp" and a rename; syncs the container's directory. Io for
// the files, the SSTable reader's errors, Error::ContainerFormat for the
// format. On failure the container is untouched.
Result<ContainerWriteReport> write_container(const std::filesystem::path& container, const std::filesystem::path& sst_dir,
                                             const std::vector<SSTableMeta>& tables, std::uint64_t last_sequence);
// As above with the clock fixed: the header is stamped with `unix_time_us`
// and the manifest with the same instant in milliseconds.
Result<ContainerWriteReport> write_container(const std::filesystem::path& container, const std::filesystem::path& sst_dir,
                                             const std::vector<SSTableMeta>& tables, std::uint64_t last_sequence,
                                             std::uint64_t unix_time_us);

// Unpacks `container` into `data_dir` and leaves a fresh log and a
// checkpoint naming the container's last sequence; returns the bytes of the
// unpacked SSTables. Stale files of the engine in `data_dir` are removed
// first; a directory holding anything else is refused (InvalidFormat) and
// left untouched.
Result<std::uint64_t> rehydrate(const std::filesystem::path& container, const std::filesystem::path& data_dir,
                                const WalConfig& wal);

// The end of an unpacking: "checkpoint.meta" at `last_sequence`, a new
// "lsm.wal" expecting `last_sequence` + 1 (saturating), the directory synced.
Result<void> finish_rehydrate(const std::filesystem::path& data_dir, const WalConfig& wal, std::uint64_t last_sequence);

// What a container says the store held at its last write-back. Recovery
// holds a working directory left behind by a crash against it.
struct ContainerRecord {
  std::uint64_t last_sequence = 0;
  std::vector<std::uint64_t> sstable_ids;  // in manifest order
};

// The record of `container`; none when the file is missing or empty, the
// container reader's errors when it cannot be read.
Result<std::optional<ContainerRecord>> read_container_record(const std::filesystem::path& container);

// Removes the engine's files of a working directory (the log, the
// checkpoint, the SSTables and the temporary files of each), then the "sst"
// directory and the directory itself (a symbolic link to a directory is
// kept, with the emptied directory). A directory holding anything else is
// left whole, so the store still opens from it, and the call fails
// (InvalidFormat) naming what it found. A missing directory succeeds.
Result<void> remove_working_files(const std::filesystem::path& data_dir);

}  // namespace quivel_core
