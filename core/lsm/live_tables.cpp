/*
 * Turns a list of tables into one checksummed byte string and back, and keeps that string on disk.
 * Saving encodes the whole list and replaces the file through the temporary name, so nothing is
 * ever appended. Loading reads the file whole and passes it to the decoder, which checks mark,
 * version, length and checksum before any table reaches the caller.
 */
#include "core/lsm/live_tables.h"

#include <fmt/format.h>

#include "core/binary_record.h"
#include "core/crc32.h"
#include "core/fs.h"
#include "core/try.h"

namespace quivel_core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "QLVT";
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 16;  // magic, version, count
constexpr std::size_t kEntrySize = 20;   // id, level, deletions

Error damaged(const fs::path& path, std::string_view why) {
  return Error::InvalidFormat{fmt::format("live table record {} is damaged: {}", display_path(path), why)};
}

}  // namespace

std::string encode_live_tables(std::span<const LiveTableEntry> tables) {
  BinaryWriter w(kHeaderSize + tables.size() * kEntrySize + 4);
  w.raw(kMagic);
  w.u32(kVersion);
  w.u64(tables.size());
  for (const auto& t : tables) {
    w.u64(t.id);
    w.u32(t.level);
    w.u64(t.deletions);
  }
  w.u32(crc32(w.data()));
  return w.take();
}

Result<std::vector<LiveTableEntry>> decode_live_tables(std::string_view bytes, const fs::path& path) {
  // A record of no tables is 20 bytes, so anything shorter fails here, before the subtraction
  // below could wrap.
  if (bytes.size() < kHeaderSize + 4) return fail(damaged(path, fmt::format("{} bytes is too short", bytes.size())));
  const std::string_view body = bytes.substr(0, bytes.size() - 4);
  BinaryReader r(bytes);
  const auto magic = r.raw(kMagic.size());
  if (!magic || *magic != kMagic) return fail(damaged(path, "it does not start with the record's mark"));
  const auto version = r.u32();
  if (!version || *version != kVersion) {
    return fail(damaged(path, fmt::format("version {} is not one this build reads", version.value_or(0))));
  }
  const auto count = r.u64();
  // Dividing the length, not multiplying the count, keeps a huge damaged count from overflowing,
  // and it must pass before the reserve below. With 60 bytes, the body is 56 and (56 - 16) / 20
  // allows exactly 2 tables.
  if (!count || *count != (body.size() - kHeaderSize) / kEntrySize || (body.size() - kHeaderSize) % kEntrySize != 0) {
    return fail(damaged(path, "its length does not match its count of tables"));
  }
  std::vector<LiveTableEntry> tables;
  tables.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto id = r.u64();
    const auto level = r.u32();
    const auto deletions = r.u64();
    if (!id || !level || !deletions) return fail(damaged(path, "it ends inside a table"));
    tables.push_back({*id, *level, *deletions});
  }
  const auto checksum = r.u32();
  // The checksum covers `body`, which leaves out the four checksum bytes themselves.
  if (!checksum || *checksum != crc32(body)) return fail(damaged(path, "its checksum does not match"));
  return tables;
}

Result<void> save_live_tables(const fs::path& data_dir, std::span<const LiveTableEntry> tables) {
  const fs::path path = data_dir / kLiveTablesFileName;
  QUIVEL_TRY(naming_path(replace_file(path, data_dir / kLiveTablesTempName, encode_live_tables(tables)), path));
  return sync_dir(data_dir);
}

Result<std::optional<std::vector<LiveTableEntry>>> load_live_tables(const fs::path& data_dir) {
  const fs::path path = data_dir / kLiveTablesFileName;
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  // Tested before `ec`, which a missing file may set too. The link itself is examined, so a
  // dangling link does not pass for a store without a record.
  if (st.type() == fs::file_type::not_found) return std::optional<std::vector<LiveTableEntry>>();
  if (ec) return fail(io_error_at(path, ec));
  QUIVEL_TRY_ASSIGN(const std::string bytes, read_whole_file(path));
  QUIVEL_TRY_ASSIGN(auto tables, decode_live_tables(bytes, path));
  return std::optional<std::vector<LiveTableEntry>>(std::move(tables));
}

}  // namespace quivel_core
