// Opening the store: the one entry that creates a new store or recovers
// an existing one. A container is unpacked into its working directory
// first; then every table is checked whole, the log is replayed into a
// fresh memtable past the checkpoint, and the evidence the files give of
// one another (table numbers, the container's manifest, the checkpoint's
// sequence, the log's later frames) is checked, so that a lost or damaged
// file fails the open with its name rather than reading as older data. An
// open that fails leaves nothing it created.

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/fs.h"
#include "core/lsm/checkpoint.h"
#include "core/lsm/container.h"
#include "core/lsm/lsm_kv.h"
#include "core/lsm/live_tables.h"
#include "core/lsm/lsm_kv_internal.h"
#include "core/storage/container.h"
#include "core/storage/format.h"
#include "core/try.h"
#include "core/variant_util.h"

namespace quivel_core {

namespace fs = std::filesystem;

namespace {

// Open table files at most: past it the least recently used is closed.
constexpr std::size_t kReaderCacheLimit = 256;
constexpr std::string_view kWalFileName = "lsm.wal";

struct SstFile {
  std::uint64_t id;
  fs::path path;
};

// The tables of the directory, in id order, which is the order the flushes
// wrote them in. Leftovers of a flush or an unpacking that did not finish
// ("<id>.sst.tmp") are removed: their table never took its name.
Result<std::vector<SstFile>> list_sstables(const fs::path& sst_dir) {
  std::vector<SstFile> files;
  std::vector<fs::path> unfinished;
  std::error_code ec;
  if (!fs::exists(sst_dir, ec)) return files;
  fs::directory_iterator it(sst_dir, ec);
  if (ec) return fail(io_error_at(sst_dir, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (auto id = sstable_id_of_file_name(name)) {
      files.push_back({*id, it->path()});
    } else if (name.ends_with(".tmp") && sstable_id_of_file_name(std::string_view(name).substr(0, name.size() - 4))) {
      unfinished.push_back(it->path());
    }
  }
  if (ec) return fail(io_error_at(sst_dir, ec));
  for (const auto& p : unfinished) {
    fs::remove(p, ec);
    if (ec) return fail(io_error_at(p, ec));
  }
  std::sort(files.begin(), files.end(), [](const SstFile& a, const SstFile& b) { return a.id < b.id; });
  return files;
}

Error missing_table(const fs::path& sst_dir, std::uint64_t id, std::string_view why) {
  return Error::InvalidFormat{
      fmt::format("table file {} is missing: {}", display_path(sstable_path(sst_dir, id)), why)};
}

// The level list as the stored files give it, every table checked whole
// once, here; the readers opened for the check are kept for the cache.
// With a live-table record, the record gives the tables and their order,
// and a table file it does not list is one a change that did not happen
// left behind, or one a removal did not reach: it is removed once the open
// has succeeded. Without one, every table file is live, in id order.
struct LoadedTables {
  SSTableLevels levels;
  std::uint64_t max_seq = 0;  // the newest sequence any table holds
  std::uint64_t next_id = 1;
  bool recorded = false;           // the tables come from a live-table record
  std::vector<std::uint64_t> ids;  // of every live table, ascending
  std::vector<fs::path> unlisted;  // table files the record does not list
  std::vector<std::uint64_t> missing;  // tables the record lists that have no file
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const SSTableReader>>> readers;
};

Result<LoadedTables> load_sstable_levels(const fs::path& data_dir, const fs::path& sst_dir,
                                         std::uint64_t level_count) {
  LoadedTables loaded;
  loaded.levels.resize(level_count);
  QUIVEL_TRY_ASSIGN(auto files, list_sstables(sst_dir));
  QUIVEL_TRY_ASSIGN(auto record, load_live_tables(data_dir));
  std::vector<LiveTableEntry> live;
  if (record) {
    loaded.recorded = true;
    live = std::move(*record);
    for (const auto& f : files) {
      loaded.next_id = std::max(loaded.next_id, saturating_add(f.id, 1));
      const bool listed = std::any_of(live.begin(), live.end(), [&](const LiveTableEntry& t) { return t.id == f.id; });
      if (!listed) loaded.unlisted.push_back(f.path);
    }
  } else {
    for (const auto& f : files) live.push_back({f.id, 0});
  }
  for (const auto& t : live) {
    const fs::path path = sstable_path(sst_dir, t.id);
    loaded.next_id = std::max(loaded.next_id, saturating_add(t.id, 1));
    loaded.ids.push_back(t.id);
    if (t.level >= level_count) {
      return fail(Error::InvalidFormat{fmt::format("{} lists table {} at level {}, but the store has {} levels",
                                                   display_path(data_dir / kLiveTablesFileName), t.id, t.level,
                                                   level_count)});
    }
    if (record && std::none_of(files.begin(), files.end(), [&](const SstFile& f) { return f.id == t.id; })) {
      loaded.missing.push_back(t.id);
      continue;
    }
    auto opened = SSTableReader::open(path);
    if (!opened) return fail(unreadable_sstable(path, opened.error()));
    auto reader = std::make_shared<const SSTableReader>(std::move(*opened));
    auto range = reader->key_range();
    if (!range) continue;  // a table without keys holds nothing to read
    loaded.max_seq = std::max(loaded.max_seq, reader->footer().max_seq);
    loaded.levels[t.level].push_back(
        LiveSSTable{SSTableMeta{std::move(range->first), std::move(range->second), t.id, t.level, reader->file_size()},
                    reader->layout(), std::make_shared<const TableFileLife>(path), t.deletions});
    loaded.readers.emplace_back(t.id, std::move(reader));
  }
  std::sort(loaded.ids.begin(), loaded.ids.end());
  return loaded;
}

// A log the store cannot use is named in the error, as a table is: a
// checksum mismatch alone would leave the user to guess which file failed.
template <class T>
Result<T> naming_log(Result<T> r, const fs::path& wal_path) {
  if (r || r.error().template is<Error::Io>()) return naming_path(std::move(r), wal_path);
  return fail(Error::InvalidFormat{
      fmt::format("log file {} cannot be read: {}", display_path(wal_path), r.error().message())});
}

Error missing_log(const fs::path& wal_path, const fs::path& evidence) {
  return Error::InvalidFormat{fmt::format(
      "log file {} is missing, but {} shows the store was written: the commits only the log held would be lost",
      display_path(wal_path), display_path(evidence))};
}

// Every commit is synced before the next is appended, so only the last
// frame can be torn by a crash; a bad frame with a later commit behind it
// was damaged afterwards, and cutting the log there would drop that commit.
Error damaged_log(const fs::path& wal_path, const RingLayout& layout, const WalReplayStop& stop,
                  std::uint64_t later) {
  return Error::InvalidFormat{fmt::format(
      "log file {} is damaged at offset {}: the frame there cannot be read ({}), yet a later commit follows at "
      "offset {}",
      display_path(wal_path), layout.file_offset(stop.stop_offset), stop.stop_reason, layout.file_offset(later))};
}

// What the stored files say the tables must hold. Flushes number the
// tables from 1 and nothing removes one, so a gap in the numbers is a lost
// file; a container's manifest lists the tables of its last write-back;
// and a checkpoint written by a flush names the newest commit a table
// holds. A container's write-back and its unpacking write one that counts
// sequences no table holds; the migration of a legacy log writes one just
// below the first frame of the log it leaves.
Result<void> check_tables_complete(const LoadedTables& tables, const fs::path& sst_dir,
                                   const std::optional<CheckpointMeta>& checkpoint, const fs::path& checkpoint_path,
                                   const std::optional<fs::path>& container, std::uint64_t first_log_lsn) {
  // The live-table record names every table, and load_sstable_levels has
  // found each: tables it replaced or removed leave gaps in the numbers and
  // may be missing from a container written before.
  if (tables.recorded) {
    if (tables.missing.empty()) return {};
    return fail(missing_table(sst_dir, tables.missing.front(),
                              fmt::format("{} lists it", display_path(sst_dir.parent_path() / kLiveTablesFileName))));
  }
  std::uint64_t expected = 1;
  for (std::uint64_t id : tables.ids) {
    if (id != expected) {
      return fail(missing_table(sst_dir, expected,
                                fmt::format("tables are numbered from 1 and {} holds table {}",
                                            display_path(sst_dir), id)));
    }
    ++expected;
  }
  bool checkpoint_from_flush = true;
  if (container) {
    auto record = read_container_record(*container);
    // An unreadable container is rewritten by the next write-back; the
    // working directory is the store until then.
    if (!record) return {};
    if (*record) {
      for (std::uint64_t id : (*record)->sstable_ids) {
        if (!std::binary_search(tables.ids.begin(), tables.ids.end(), id)) {
          return fail(missing_table(sst_dir, id, fmt::format("the container {} lists it", display_path(*container))));
        }
      }
      checkpoint_from_flush = checkpoint && checkpoint->lsn > (*record)->last_sequence;
    }
  }
  // A commit that began before a flush and ended after it may also land
  // right above the checkpoint; then the newest table goes unchecked.
  const bool below_first_frame = first_log_lsn != 0 && checkpoint && checkpoint->lsn == first_log_lsn - 1;
  if (checkpoint && checkpoint_from_flush && !below_first_frame && checkpoint->lsn > tables.max_seq) {
    return fail(Error::InvalidFormat{fmt::format(
        "a table file is missing from {}: {} records commits up to sequence {} in the tables, which reach only "
        "sequence {}",
        display_path(sst_dir), display_path(checkpoint_path), checkpoint->lsn, tables.max_seq)});
  }
  return {};
}

// A working directory without its log is what the removal after a
// write-back leaves when it is cut short, and then the container holds all
// of it. One holding more than the container (a checkpoint past its
// sequence, a table its manifest does not list) lost commits with its log,
// and unpacking over it would remove the rest.
Result<void> check_logless_working_dir(const fs::path& data_dir, const fs::path& container) {
  const fs::path wal_path = data_dir / kWalFileName;
  const fs::path checkpoint_path = data_dir / kCheckpointFileName;
  const fs::path sst_dir = data_dir / "sst";
  QUIVEL_TRY_ASSIGN(auto checkpoint, naming_path(load_checkpoint_meta(checkpoint_path), checkpoint_path));
  QUIVEL_TRY_ASSIGN(auto files, list_sstables(sst_dir));
  // Only the live tables count: others are what a merge replaced, or
  // what a change that did not happen left.
  QUIVEL_TRY_ASSIGN(auto live, load_live_tables(data_dir));
  if (live) {
    std::erase_if(files, [&](const SstFile& f) {
      return std::none_of(live->begin(), live->end(), [&](const LiveTableEntry& t) { return t.id == f.id; });
    });
  }
  if (!checkpoint && files.empty() && (!live || live->empty())) return {};
  QUIVEL_TRY_ASSIGN(auto record, read_container_record(container));
  if (!record) return {};
  // A table the record lists and the container does not was written
  // after the container, whether its file is still here or not.
  if (live) {
    for (const auto& t : *live) {
      if (std::find(record->sstable_ids.begin(), record->sstable_ids.end(), t.id) == record->sstable_ids.end()) {
        return fail(missing_log(wal_path, data_dir / kLiveTablesFileName));
      }
    }
  }
  if (checkpoint && checkpoint->lsn > record->last_sequence) return fail(missing_log(wal_path, checkpoint_path));
  for (const auto& f : files) {
    if (std::find(record->sstable_ids.begin(), record->sstable_ids.end(), f.id) == record->sstable_ids.end()) {
      return fail(missing_log(wal_path, f.path));
    }
  }
  return {};
}

std::uint64_t apply_wal_replay(MemTable& memtable, const std::vector<WalEntry>& entries) {
  std::uint64_t max_lsn = 0;
  for (const auto& e : entries) {
    max_lsn = std::max(max_lsn, e.lsn);
    std::visit(Overloaded{
                   [&](const WalEntry::Put& p) { memtable.insert_entry(p.key, MemTableEntry{p.value, e.lsn, 0}); },
                   [&](const WalEntry::Delete& d) {
                     memtable.insert_entry(d.key, MemTableEntry{std::nullopt, e.lsn, 0});
                   },
                   [&](const WalEntry::Batch& b) {
                     for (std::size_t i = 0; i < b.ops.size(); ++i) {
                       const auto& op = b.ops[i];
                       std::optional<std::string> value;
                       if (op.op == WalOpType::Put) value = op.value.value_or(std::string());
                       memtable.insert_entry(op.key, MemTableEntry{std::move(value), e.lsn, i});
                     }
                   },
               },
               e.body);
  }
  return max_lsn;
}

// The container a store reads and writes back, its symbolic links followed
// once, here: the write-back then renames over the file they lead to and
// the links stay links, and every link to one file takes the same lock.
// A container that exists must be a file; anything else is refused before
// the open creates anything.
Result<std::optional<fs::path>> resolve_container(const fs::path& data_dir, const ContainerMode& mode) {
  const auto named = container_path_for(data_dir, mode);
  if (!named) return std::optional<fs::path>();
  QUIVEL_TRY(check_path_argument("container", *named));
  QUIVEL_TRY_ASSIGN(fs::path target, follow_symlinks(*named));
  std::error_code ec;
  const auto st = fs::status(target, ec);
  if (st.type() == fs::file_type::not_found) return std::optional<fs::path>(std::move(target));
  if (ec) return fail(io_error_at(target, ec));
  if (fs::is_directory(st)) return fail(io_error_at(target, std::make_error_code(std::errc::is_a_directory)));
  if (!fs::is_regular_file(st)) {
    return fail(Error::Io{IoError{std::make_error_code(std::errc::invalid_argument),
                                  fmt::format("{}: not a regular file", display_path(target))}});
  }
  return std::optional<fs::path>(std::move(target));
}

// What a failed open takes back, so that it leaves nothing it created: the
// directories that were missing (the data directory with all this open
// wrote into it, the others only while empty), a log it created in a data
// directory that existed, and the lock file it created. Without the lock
// only the lock's own missing directories go, and only while empty: what
// else lies on the store's path may be another open's, which holds it.
class OpenRollback {
 public:
  OpenRollback(const fs::path& data_dir, const fs::path& lock_path, std::optional<DirectoryLock>& lock)
      : data_dir_(data_dir), wal_(data_dir / kWalFileName), lock_(lock) {
    data_dir_new_ = missing(data_dir_);
    wal_new_ = missing(wal_);
    note_missing(lock_path.parent_path(), lock_dirs_);
    note_missing(data_dir / "sst", store_dirs_);
  }
  OpenRollback(const OpenRollback&) = delete;
  OpenRollback& operator=(const OpenRollback&) = delete;

  ~OpenRollback() {
    if (kept_) return;
    std::error_code ignored;
    std::vector<fs::path> dirs = lock_dirs_;
    if (lock_) {
      if (data_dir_new_) {
        fs::remove_all(data_dir_, ignored);
      } else if (wal_new_) {
        fs::remove(wal_, ignored);
      }
      lock_->abandon();
      dirs.insert(dirs.end(), store_dirs_.begin(), store_dirs_.end());
    }
    // Deepest first, each once: a directory goes before its parent.
    std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
      return a.native().size() != b.native().size() ? a.native().size() > b.native().size() : a < b;
    });
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    for (const auto& dir : dirs) fs::remove(dir, ignored);
  }

  // The open succeeded: everything stays.
  void keep() { kept_ = true; }

 private:
  static bool missing(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
  }

  static void note_missing(fs::path dir, std::vector<fs::path>& out) {
    if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();  // "a/b/" is "a/b"
    for (fs::path p = dir; !p.empty() && missing(p); p = p.parent_path()) {
      out.push_back(p);
      if (p == p.parent_path()) break;
    }
  }

  fs::path data_dir_;
  fs::path wal_;
  std::optional<DirectoryLock>& lock_;
  bool data_dir_new_ = false;
  bool wal_new_ = false;
  std::vector<fs::path> lock_dirs_;
  std::vector<fs::path> store_dirs_;
  bool kept_ = false;
};

}  // namespace

struct LsmKV::Recovered {
  WalWriter wal;
  std::shared_ptr<MemTable> active;
  std::uint64_t next_sequence = 1;
  std::uint64_t checkpoint_timestamp_ms = 0;
  SSTableLevels levels;
  std::uint64_t next_sstable_id = 1;
  std::uint64_t rehydrate_bytes = 0;
};

Result<std::shared_ptr<LsmKV>> LsmKV::open_with_config(const fs::path& data_dir, LsmConfig config) {
  if (config.level_count == 0) return fail(Error::InvalidParameter{"level_count", "must be at least 1"});
  QUIVEL_TRY(check_path_argument("data_dir", data_dir));
  QUIVEL_TRY_ASSIGN(auto container, resolve_container(data_dir, config.container));
  const fs::path lock_path = container ? container_lock_path(*container) : lock_path_for(data_dir, config.container);
  // Declared before the rollback, so that the rollback runs while the lock is held.
  std::optional<DirectoryLock> lock;
  OpenRollback rollback(data_dir, lock_path, lock);
  {
    QUIVEL_TRY_ASSIGN(auto acquired, DirectoryLock::acquire(data_dir, lock_path));
    lock.emplace(std::move(acquired));
  }

  const fs::path wal_path = data_dir / kWalFileName;
  const fs::path checkpoint_path = data_dir / kCheckpointFileName;
  const fs::path sst_dir = data_dir / "sst";
  std::error_code ec;
  std::uint64_t rehydrate_bytes = 0;
  if (container && !fs::exists(wal_path, ec)) {
    const auto size = fs::file_size(*container, ec);
    // A container too short for its header and footer is a cut one, not
    // an empty database: opening it as one would let the next close
    // replace the file. An empty file is a database never written.
    if (!ec && size > 0 && size < kContainerHeaderSize + kContainerFooterSize) {
      return fail(container_format_error(FormatError::IncompleteWrite{}));
    }
    if (!ec && size > 0) {
      QUIVEL_TRY(check_logless_working_dir(data_dir, *container));
      QUIVEL_TRY_ASSIGN(rehydrate_bytes, rehydrate(*container, data_dir, config.wal));
    }
  }
  QUIVEL_TRY(create_directories_durably(sst_dir));
  QUIVEL_TRY_ASSIGN(auto tables, load_sstable_levels(data_dir, sst_dir, config.level_count));

  auto active = std::make_shared<MemTable>();
  std::optional<WalWriter> wal;
  std::optional<CheckpointMeta> checkpoint;
  std::uint64_t next_sequence = 1;
  if (!fs::exists(wal_path, ec)) {
    // Only a new store has no log: the log is made before anything else
    // is written, and the working directory of a container loses it only
    // to an unpacking, which has just put it back.
    if (fs::exists(checkpoint_path, ec) || !tables.ids.empty() || tables.recorded) {
      // A table file that is there, else the record that lists tables.
      std::optional<std::uint64_t> present;
      for (std::uint64_t id : tables.ids) {
        if (std::find(tables.missing.begin(), tables.missing.end(), id) == tables.missing.end()) present = id;
      }
      const fs::path evidence = present                         ? sstable_path(sst_dir, *present)
                                : fs::exists(checkpoint_path, ec) ? checkpoint_path
                                                                  : data_dir / kLiveTablesFileName;
      return fail(missing_log(wal_path, evidence));
    }
    QUIVEL_TRY_ASSIGN(checkpoint, naming_path(load_checkpoint_meta(checkpoint_path), checkpoint_path));
    const std::uint64_t first_lsn = first_lsn_after(checkpoint);
    QUIVEL_TRY_ASSIGN(auto created, naming_path(WalWriter::create(wal_path, config.wal, first_lsn), wal_path));
    wal.emplace(std::move(created));
    next_sequence = first_lsn;
  } else {
    QUIVEL_TRY_ASSIGN(auto version,
                      naming_log(detect_wal_format_version(wal_path, config.wal.segment_size,
                                                            config.wal.max_segments),
                                  wal_path));
    if (version < 2) QUIVEL_TRY(naming_log(migrate_legacy_wal(wal_path, checkpoint_path, config.wal), wal_path));
    QUIVEL_TRY_ASSIGN(checkpoint, naming_path(load_checkpoint_meta(checkpoint_path), checkpoint_path));
    QUIVEL_TRY_ASSIGN(auto reader, naming_log(WalReader::open(wal_path, config.wal), wal_path));
    QUIVEL_TRY_ASSIGN(auto outcome, naming_log(reader.replay_with_resync(), wal_path));
    if (outcome.stop) {
      // Frames left over from an earlier lap of the ring are older than
      // everything the tables and the accepted frames hold.
      std::uint64_t above = std::max(checkpoint ? checkpoint->lsn : 0, tables.max_seq);
      if (!outcome.entries.empty()) above = std::max(above, outcome.entries.back().lsn);
      QUIVEL_TRY_ASSIGN(auto later, naming_log(reader.find_frame_after(outcome.stop->stop_offset, above), wal_path));
      if (later) return fail(damaged_log(wal_path, reader.layout(), *outcome.stop, *later));
    }
    const std::uint64_t first_lsn = outcome.entries.empty() ? 0 : outcome.entries.front().lsn;
    QUIVEL_TRY(check_tables_complete(tables, sst_dir, checkpoint, checkpoint_path, container, first_lsn));
    std::vector<WalEntry> kept;
    kept.reserve(outcome.entries.size());
    for (auto& e : outcome.entries) {
      if (!checkpoint_covers(checkpoint, e.lsn)) kept.push_back(std::move(e));
    }
    const std::uint64_t max_lsn = apply_wal_replay(*active, kept);
    next_sequence = saturating_add(std::max(checkpoint ? checkpoint->lsn : 0, max_lsn), 1);
    QUIVEL_TRY_ASSIGN(auto opened, naming_log(WalWriter::open(wal_path, config.wal), wal_path));
    if (outcome.stop) QUIVEL_TRY(naming_log(opened.truncate_tail_to(outcome.stop->stop_offset), wal_path));
    wal.emplace(std::move(opened));
  }

  // The checkpoint and the log are not the only record of how far the
  // sequence went: with the checkpoint lost after the log was trimmed, a
  // sequence below the tables' would hide every version they hold.
  next_sequence = std::max(next_sequence, saturating_add(tables.max_seq, 1));

  Recovered recovered{std::move(*wal),
                      std::move(active),
                      next_sequence,
                      checkpoint ? checkpoint->timestamp_ms : 0,
                      std::move(tables.levels),
                      tables.next_id,
                      rehydrate_bytes};
  if (!tables.unlisted.empty()) {
    for (const auto& p : tables.unlisted) {
      fs::remove(p, ec);
      if (ec) return fail(io_error_at(p, ec));
    }
    QUIVEL_TRY(sync_dir(sst_dir));
  }
  rollback.keep();
  auto store = std::shared_ptr<LsmKV>(
      new LsmKV(data_dir, std::move(config), std::move(container), std::move(*lock), std::move(recovered)));
  // The newest tables are the likeliest to be read first.
  for (auto& [id, reader] : tables.readers) store->readers_.insert(id, std::move(reader));
  // What earlier runs left unmerged, or a store written before merges.
  if (store->view()->levels->front().size() > 1) store->wake_merges();
  return store;
}

LsmKV::LsmKV(fs::path data_dir, LsmConfig config, std::optional<fs::path> container, DirectoryLock lock,
             Recovered recovered)
    : config_(std::move(config)),
      data_dir_(std::move(data_dir)),
      sst_dir_(data_dir_ / "sst"),
      wal_path_(data_dir_ / kWalFileName),
      container_path_(std::move(container)),
      lock_(std::move(lock)),
      metrics_(std::make_shared<LsmMetrics>()),
      pool_(std::make_unique<BufferPool>(config_.buffer_pool_capacity, config_.buffer_pool_ttl_ms)),
      readers_(kReaderCacheLimit),
      wal_(std::move(recovered.wal)),
      checkpoint_timestamp_ms_(recovered.checkpoint_timestamp_ms),
      next_sequence_(recovered.next_sequence),
      visible_seq_(recovered.next_sequence == 0 ? 0 : recovered.next_sequence - 1),
      next_sstable_id_(recovered.next_sstable_id) {
  metrics_->memtable_size_bytes = recovered.active->approximate_size();
  metrics_->rehydrate_bytes = recovered.rehydrate_bytes;
  view_ = std::make_shared<const LsmView>(
      LsmView{std::move(recovered.active), {}, std::make_shared<const SSTableLevels>(std::move(recovered.levels))});
}

}  // namespace quivel_core
