#include "core/lsm/container.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "core/binary_record.h"
#include "core/fs.h"
#include "core/internal_fault.h"
#include "core/lsm/checkpoint.h"
#include "core/lsm/live_tables.h"
#include "core/lsm/sstable_reader.h"
#include "core/lsm/wal.h"
#include "core/saturating.h"
#include "core/storage/container.h"
#include "core/try.h"

namespace quivel_core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWalFileName = "lsm.wal";
constexpr std::string_view kSstDirName = "sst";
// Files of the engine at the top of a working directory: the log, the
// checkpoint and the temporary files their writers rename into place.
constexpr std::array<std::string_view, 6> kOwnedTopFiles = {
    "lsm.wal", "checkpoint.meta", "lsm.wal.tmp", "checkpoint.tmp", kLiveTablesFileName, kLiveTablesTempName};
constexpr std::string_view kUnpackSuffix = ".sst.tmp";

Error manifest_decode_failed(const BinaryRecordError& e) {
  return Error::InvalidFormat{fmt::format("lsm manifest decode failed: {}", e.message)};
}

bool is_sstable_name(std::string_view name) { return sstable_id_of_file_name(name).has_value(); }

bool is_unpack_temp_name(std::string_view name) {
  return name.size() > kUnpackSuffix.size() && name.ends_with(kUnpackSuffix);
}

// The engine's entries of a working directory, or the first entry that is
// not the engine's. A directory is unsafe to clear when anything else lies
// in it: its path comes from the user, and it may hold the user's files.
struct WorkingDirScan {
  std::vector<fs::path> top_files;
  bool has_sst_dir = false;
  std::vector<fs::path> sst_files;
  std::optional<fs::path> foreign;
};

Result<WorkingDirScan> scan_working_dir(const fs::path& dir) {
  WorkingDirScan scan;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    const auto st = fs::symlink_status(p, ec);
    if (ec) return fail(io_error_at(p, ec));
    const bool owned_file = fs::is_regular_file(st) &&
                            std::find(kOwnedTopFiles.begin(), kOwnedTopFiles.end(), name) != kOwnedTopFiles.end();
    if (owned_file) {
      scan.top_files.push_back(p);
    } else if (name == kSstDirName && fs::is_directory(st)) {
      scan.has_sst_dir = true;
    } else {
      scan.foreign = p;
      return scan;
    }
  }
  if (ec) return fail(io_error_at(dir, ec));
  if (!scan.has_sst_dir) return scan;

  const fs::path sst = dir / kSstDirName;
  for (fs::directory_iterator it(sst, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    const auto st = fs::symlink_status(p, ec);
    if (ec) return fail(io_error_at(p, ec));
    if (fs::is_regular_file(st) && (is_sstable_name(name) || is_unpack_temp_name(name))) {
      scan.sst_files.push_back(p);
    } else {
      scan.foreign = p;
      return scan;
    }
  }
  if (ec) return fail(io_error_at(sst, ec));
  return scan;
}

// Whether `dir` exists as a directory; a non-directory is refused with `refusal`.
Result<bool> existing_directory(const fs::path& dir, const std::string& refusal) {
  std::error_code ec;
  const auto st = fs::status(dir, ec);
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return fail(io_error_at(dir, ec));
  if (!fs::is_directory(st)) return fail(Error::InvalidFormat{refusal});
  return true;
}

Result<void> remove_file(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  if (ec) return fail(io_error_at(p, ec));
  return {};
}

// Syncs a directory's entries; a path that is empty, unreadable or not a
// directory has nothing to sync.
Result<void> sync_directory(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || ec) return {};
  return sync_dir(dir);
}

// The directory holding `p`'s entry ("dir/" names "dir", whose parent is wanted).
fs::path parent_or_current(const fs::path& p) {
  fs::path parent = p.has_filename() ? p.parent_path() : p.parent_path().parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Writes `bytes` to `final_path` through its ".sst.tmp" sibling, synced
// before the rename, so an SSTable name only ever holds a whole file.
Result<void> write_unpacked_sstable(const fs::path& final_path, std::string_view bytes) {
  const fs::path tmp = with_extension(final_path, "sst.tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(io_error_from_errno(tmp));
  auto written = write_all(fd, bytes);
  if (written) written = sync_data(fd);
  if (::close(fd) != 0 && written) written = fail(io_error_from_errno());
  written = naming_path(std::move(written), tmp);
  if (written && ::rename(tmp.c_str(), final_path.c_str()) != 0) written = fail(io_error_from_errno(final_path));
  if (!written) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  return written;
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string foreign_entry_text(const fs::path& dir, const fs::path& entry) {
  return fmt::format("working directory {} holds {}, which the storage engine did not create", dir.string(),
                     entry.string());
}

// A failed step of the container writer: the system's error naming the
// file when the system failed it, else the format error.
Error write_failure(const QuivelFileWriter& writer, FormatError e) {
  if (const auto& io = writer.io_failure()) return *io;
  return container_format_error(std::move(e));
}

// The first manifest section that validates, reads and decodes; the error
// of the last one tried when none does.
Result<LsmManifest> load_manifest(const QuivelFileReader& reader, const std::vector<std::uint32_t>& manifest_ids) {
  std::optional<Error> last;
  for (std::uint32_t id : manifest_ids) {
    if (auto v = reader.validate_section(id); !v) {
      last = container_format_error(v.error());
      continue;
    }
    auto bytes = reader.read_section(id);
    if (!bytes) {
      last = container_format_error(bytes.error());
      continue;
    }
    auto manifest = LsmManifest::decode(*bytes);
    if (!manifest) {
      last = manifest.error();
      continue;
    }
    return std::move(*manifest);
  }
  if (!last) internal_fault("container manifest lookup without a manifest section");
  return fail(std::move(*last));
}

// The manifest of an opened container; none in a container written before
// the store held anything. SSTable sections without one are refused: the
// container would open as an empty database.
Result<std::optional<LsmManifest>> find_manifest(const QuivelFileReader& reader, const fs::path& container) {
  std::uint64_t sstable_sections = 0;
  std::vector<std::uint32_t> manifest_ids;
  for (const auto& e : reader.index().entries()) {
    if (e.section_type == static_cast<std::uint8_t>(SectionType::SSTable)) ++sstable_sections;
    if (e.section_type == static_cast<std::uint8_t>(SectionType::LsmManifest)) manifest_ids.push_back(e.section_id);
  }
  if (manifest_ids.empty() && sstable_sections > 0) {
    return fail(Error::InvalidFormat{fmt::format(
        "container {} holds {} SSTable section(s) but no LSM manifest; refusing to open it as an empty database",
        container.string(), sstable_sections)});
  }
  if (manifest_ids.empty()) return std::optional<LsmManifest>();
  QUIVEL_TRY_ASSIGN(auto manifest, load_manifest(reader, manifest_ids));
  return std::optional<LsmManifest>(std::move(manifest));
}

}  // namespace

// ---- Manifest ----

Result<std::string> LsmManifest::encode() const {
  std::size_t size = 40;
  for (const auto& t : tables) size += 48 + t.first_key.size() + t.last_key.size();
  BinaryWriter w(size);
  w.u32(version);
  w.u64(last_sequence);
  w.u64(next_sequence);
  w.u64(created_ms);
  w.u16(sstable_format_version);
  w.u16(wal_format_version);
  w.length(tables.size());
  for (const auto& t : tables) {
    w.u64(t.sstable_id);
    w.u32(t.level);
    w.u32(t.section_id);
    w.u64(t.size_bytes);
    w.u64(t.entry_count);
    w.bytes(t.first_key);
    w.bytes(t.last_key);
  }
  return w.take();
}

Result<LsmManifest> LsmManifest::decode(std::string_view bytes) {
  BinaryReader r(bytes);
  LsmManifest m;
#define QUIVEL_MANIFEST_READ(field, expr)                           \
  do {                                                              \
    auto v = (expr);                                                \
    if (!v) return fail(manifest_decode_failed(v.error()));         \
    field = std::move(*v);                                          \
  } while (0)
  QUIVEL_MANIFEST_READ(m.version, r.u32());
  // Checked before the rest: a newer manifest may lay out its fields differently.
  if (m.version > kLsmManifestVersion) {
    return fail(Error::InvalidFormat{fmt::format("lsm manifest version {} is newer than supported version {}",
                                                 m.version, kLsmManifestVersion)});
  }
  QUIVEL_MANIFEST_READ(m.last_sequence, r.u64());
  QUIVEL_MANIFEST_READ(m.next_sequence, r.u64());
  QUIVEL_MANIFEST_READ(m.created_ms, r.u64());
  QUIVEL_MANIFEST_READ(m.sstable_format_version, r.u16());
  QUIVEL_MANIFEST_READ(m.wal_format_version, r.u16());
  std::uint64_t count = 0;
  QUIVEL_MANIFEST_READ(count, r.length());
  m.tables.reserve(BinaryReader::capped_reserve(count, 48));
  for (std::uint64_t i = 0; i < count; ++i) {
    LsmManifestTable t;
    QUIVEL_MANIFEST_READ(t.sstable_id, r.u64());
    QUIVEL_MANIFEST_READ(t.level, r.u32());
    QUIVEL_MANIFEST_READ(t.section_id, r.u32());
    QUIVEL_MANIFEST_READ(t.size_bytes, r.u64());
    QUIVEL_MANIFEST_READ(t.entry_count, r.u64());
    QUIVEL_MANIFEST_READ(t.first_key, r.bytes());
    QUIVEL_MANIFEST_READ(t.last_key, r.bytes());
    m.tables.push_back(std::move(t));
  }
#undef QUIVEL_MANIFEST_READ
  if (auto done = r.finish(); !done) return fail(manifest_decode_failed(done.error()));
  return m;
}

// ---- Write-back ----

Result<ContainerWriteReport> write_container(const fs::path& container, const fs::path& sst_dir,
                                             const std::vector<SSTableMeta>& tables, std::uint64_t last_sequence) {
  return write_container(container, sst_dir, tables, last_sequence, unix_time_us());
}

Result<ContainerWriteReport> write_container(const fs::path& container, const fs::path& sst_dir,
                                             const std::vector<SSTableMeta>& tables, std::uint64_t last_sequence,
                                             std::uint64_t now_us) {
  const auto start = std::chrono::steady_clock::now();
  // Beside the container under its full name, so two containers of one
  // folder never share a temporary file.
  fs::path temp = container;
  temp += ".tmp";
  QUIVEL_TRY_ASSIGN(auto writer, QuivelFileWriter::create(container, temp, now_us));

  // Sections are added one by one; a failure here leaves nothing worth keeping.
  auto pack = [&]() -> Result<void> {
    LsmManifest manifest;
    manifest.last_sequence = last_sequence;
    manifest.next_sequence = saturating_add(last_sequence, 1);
    manifest.created_ms = now_us / 1000;
    manifest.tables.reserve(tables.size());
    std::uint64_t total_entries = 0;
    std::uint64_t total_bytes = 0;
    for (const auto& meta : tables) {
      if (meta.level > std::numeric_limits<std::uint32_t>::max()) {
        internal_fault(fmt::format("sstable {} has level {}, beyond the manifest's range", meta.id, meta.level));
      }
      const fs::path path = sst_dir / sstable_file_name(meta.id);
      QUIVEL_TRY_ASSIGN(const std::string bytes, read_whole_file(path));
      QUIVEL_TRY_ASSIGN(const auto reader, naming_path(SSTableReader::open(path), path));
      auto section = writer.add_section_with_compression_and_range(SectionType::SSTable, bytes);
      if (!section) return fail(write_failure(writer, section.error()));
      const std::uint64_t entries = reader.header().entry_count;
      manifest.tables.push_back(LsmManifestTable{meta.id, static_cast<std::uint32_t>(meta.level), *section,
                                                 bytes.size(), entries, meta.first_key, meta.last_key});
      total_entries = saturating_add(total_entries, entries);
      total_bytes = saturating_add(total_bytes, bytes.size());
    }
    QUIVEL_TRY_ASSIGN(const std::string encoded, manifest.encode());
    auto section = writer.add_section_with_compression_and_range(SectionType::LsmManifest, encoded);
    if (!section) return fail(write_failure(writer, section.error()));
    writer.set_total_entries(total_entries);
    writer.set_total_sstable_bytes(total_bytes);
    writer.set_last_sequence(last_sequence);
    return {};
  };
  if (auto packed = pack(); !packed) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(std::move(packed).error());
  }

  // finalize consumes the writer's file; the object, and its I/O failure, stay.
  if (auto done = std::move(writer).finalize(); !done) return fail(write_failure(writer, done.error()));
  QUIVEL_TRY(sync_directory(parent_or_current(container)));

  ContainerWriteReport report;
  std::error_code ec;
  const auto size = fs::file_size(container, ec);
  report.container_bytes = ec ? 0 : size;
  report.sstable_count = tables.size();
  report.duration_ms = elapsed_ms(start);
  return report;
}

// ---- Unpacking ----

Result<void> finish_rehydrate(const fs::path& data_dir, const WalConfig& wal, std::uint64_t last_sequence) {
  const fs::path checkpoint = data_dir / std::string(kCheckpointFileName);
  QUIVEL_TRY(naming_path(save_checkpoint_meta(checkpoint, CheckpointMeta::at(last_sequence)), checkpoint));
  {
    const fs::path log = data_dir / std::string(kWalFileName);
    QUIVEL_TRY_ASSIGN(auto writer, naming_path(WalWriter::create(log, wal, saturating_add(last_sequence, 1)), log));
  }
  return sync_directory(data_dir);
}

Result<std::uint64_t> rehydrate(const fs::path& container, const fs::path& data_dir, const WalConfig& wal) {
  const std::string refusal = fmt::format("refusing to unpack the container {} there", container.string());

  // Everything that can refuse the unpacking comes before anything is
  // removed: a foreign file, an unreadable container or a bad manifest
  // leaves the directory as it was.
  std::optional<WorkingDirScan> stale;
  QUIVEL_TRY_ASSIGN(const bool exists,
                    existing_directory(data_dir, fmt::format("working directory {} is not a directory; {}",
                                                             data_dir.string(), refusal)));
  if (exists) {
    QUIVEL_TRY_ASSIGN(stale, scan_working_dir(data_dir));
    if (stale->foreign) {
      return fail(Error::InvalidFormat{fmt::format("{}; {}", foreign_entry_text(data_dir, *stale->foreign), refusal)});
    }
  }

  QUIVEL_TRY_ASSIGN(const auto reader, QuivelFileReader::open(container));
  QUIVEL_TRY_ASSIGN(const auto manifest, find_manifest(reader, container));

  if (stale) {
    for (const auto& p : stale->top_files) QUIVEL_TRY(remove_file(p));
    for (const auto& p : stale->sst_files) QUIVEL_TRY(remove_file(p));
  }
  // The working directory's entry must outlive a crash once the log in it
  // holds commits: without it the next open unpacks the container again
  // and loses them.
  const fs::path sst_dir = data_dir / kSstDirName;
  QUIVEL_TRY(create_directories_durably(sst_dir));

  if (!manifest) {
    QUIVEL_TRY(finish_rehydrate(data_dir, wal, reader.footer().last_sequence));
    return std::uint64_t{0};
  }

  std::uint64_t unpacked = 0;
  for (const auto& table : manifest->tables) {
    if (auto v = reader.validate_section(table.section_id); !v) return fail(container_format_error(v.error()));
    auto bytes = reader.read_section(table.section_id);
    if (!bytes) return fail(container_format_error(bytes.error()));
    if (bytes->size() != table.size_bytes) {
      return fail(Error::InvalidFormat{fmt::format("container section {} length {} does not match manifest size {}",
                                                   table.section_id, bytes->size(), table.size_bytes)});
    }
    QUIVEL_TRY(write_unpacked_sstable(sst_dir / sstable_file_name(table.sstable_id), *bytes));
    unpacked = saturating_add(unpacked, bytes->size());
  }
  QUIVEL_TRY(sync_directory(sst_dir));
  // The manifest's tables in its order, which is the level list's.
  std::vector<LiveTableEntry> live;
  live.reserve(manifest->tables.size());
  for (const auto& table : manifest->tables) live.push_back({table.sstable_id, table.level});
  QUIVEL_TRY(save_live_tables(data_dir, live));
  QUIVEL_TRY(finish_rehydrate(data_dir, wal, manifest->last_sequence));
  return unpacked;
}

Result<std::optional<ContainerRecord>> read_container_record(const fs::path& container) {
  std::error_code ec;
  const auto size = fs::file_size(container, ec);
  if (ec || size == 0) return std::optional<ContainerRecord>();
  QUIVEL_TRY_ASSIGN(const auto reader, QuivelFileReader::open(container));
  QUIVEL_TRY_ASSIGN(const auto manifest, find_manifest(reader, container));
  ContainerRecord record;
  record.last_sequence = manifest ? manifest->last_sequence : reader.footer().last_sequence;
  if (manifest) {
    for (const auto& table : manifest->tables) record.sstable_ids.push_back(table.sstable_id);
  }
  return std::optional<ContainerRecord>(std::move(record));
}

// ---- Removal ----

Result<void> remove_working_files(const fs::path& data_dir) {
  const std::string refusal = "leaving the directory in place";
  QUIVEL_TRY_ASSIGN(const bool exists,
                    existing_directory(data_dir, fmt::format("working directory {} is not a directory; {}",
                                                             data_dir.string(), refusal)));
  if (!exists) return {};
  QUIVEL_TRY_ASSIGN(const auto scan, scan_working_dir(data_dir));
  // Removing only part of it would take the log and leave a directory that
  // the next open can neither recover from nor unpack into.
  if (scan.foreign) {
    return fail(Error::InvalidFormat{fmt::format("{}; {}", foreign_entry_text(data_dir, *scan.foreign), refusal)});
  }

  // The log goes first and durably: without it the next open unpacks the
  // container again instead of trusting a half-removed directory.
  const fs::path wal = data_dir / kWalFileName;
  for (const auto& p : scan.top_files) {
    if (p == wal) {
      QUIVEL_TRY(remove_file(p));
      QUIVEL_TRY(sync_directory(data_dir));
    }
  }
  for (const auto& p : scan.top_files) {
    if (p != wal) QUIVEL_TRY(remove_file(p));
  }
  for (const auto& p : scan.sst_files) QUIVEL_TRY(remove_file(p));
  // Plain removals of directories, which fail if anything appeared meanwhile.
  if (scan.has_sst_dir) QUIVEL_TRY(remove_file(data_dir / kSstDirName));
  // A working directory reached through a symbolic link is one the user
  // placed: it is emptied, and the link and the directory stay, so the
  // next open unpacks into the same place.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(data_dir, ec))) return sync_directory(data_dir);
  QUIVEL_TRY(remove_file(data_dir));
  return sync_directory(parent_or_current(data_dir));
}

}  // namespace quivel_core
