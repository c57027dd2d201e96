#pragma once

// The record of which table files make up the store, "tables.live" in the
// data directory. Once tables can leave the store (a merge replaces them,
// a large commit adds one outside the log), the files in the "sst"
// directory no longer say which are live: a table a merge has replaced may
// not be removed yet, and one a commit or merge wrote may not be part of
// the store yet. The record does: it is replaced whole (a temporary file,
// synced, renamed, the directory synced) each time the set changes, and
// that rename is the moment the change happens. Open reads the live set
// from it, reports a listed table that is missing or damaged, and removes
// the table files it does not list. A store that has never written one
// (written before the record existed) is read from its directory as it
// always was.
//
// Layout, little-endian: "QLVT", u32 version (1), u64 count, then count
// times (u64 table id, u32 level, u64 deletion markers), then a CRC-32 of
// every byte before it. The tables come in the order of the level list.
// The count of deletion markers, which a table's own file does not keep,
// lets the merges find tables that mostly delete without reading them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quivel_core {

inline constexpr std::string_view kLiveTablesFileName = "tables.live";
inline constexpr std::string_view kLiveTablesTempName = "tables.live.tmp";

struct LiveTableEntry {
  std::uint64_t id = 0;
  std::uint32_t level = 0;
  std::uint64_t deletions = 0;

  friend bool operator==(const LiveTableEntry&, const LiveTableEntry&) = default;
};

std::string encode_live_tables(std::span<const LiveTableEntry> tables);
// InvalidFormat naming `path` for bytes that are not a whole record.
Result<std::vector<LiveTableEntry>> decode_live_tables(std::string_view bytes, const std::filesystem::path& path);

// Replaces the record of `data_dir` and syncs the directory.
Result<void> save_live_tables(const std::filesystem::path& data_dir, std::span<const LiveTableEntry> tables);
// The record of `data_dir`; none when the store has never written one. A
// record that cannot be read whole is damage: it was replaced atomically.
Result<std::optional<std::vector<LiveTableEntry>>> load_live_tables(const std::filesystem::path& data_dir);

}  // namespace quivel_core
