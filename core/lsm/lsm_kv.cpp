#include "core/lsm/lsm_kv.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <limits>
#include <span>
#include <new>

#include "core/bytes.h"
#include "core/fs.h"
#include "core/internal_fault.h"
#include "core/kv/memory_scan.h"
#include "core/kv/range_guard.h"
#include "core/kv/write_fetcher.h"
#include "core/lsm/checkpoint.h"
#include "core/lsm/committed_walk.h"
#include "core/lsm/container.h"
#include "core/lsm/empty_gaps.h"
#include "core/lsm/sstable_writer.h"
#include "core/lsm/wal_frame_size.h"
#include "core/parallel.h"
#include "core/storage/container.h"
#include "core/storage/format.h"
#include "core/try.h"

namespace quivel_core {

namespace fs = std::filesystem;

namespace {

// Open table files at most: past it the least recently used is closed.
constexpr std::size_t kReaderCacheLimit = 256;
constexpr std::string_view kWalFileName = "lsm.wal";
// A commit of this many writes at least fills the memtable on one thread
// while another writes its log frame, the two longest steps of a large
// commit; the memtable takes the operations in runs of kFilledOps. A
// statement of a thousand rows with one index (two thousand writes)
// already saves more than the thread costs.
constexpr std::size_t kLogBesideMemtableOps = 1024;
constexpr std::size_t kFilledOps = 1024;
// Frozen memtables a flush writes at once at most.
constexpr std::size_t kMaxFlushThreads = 8;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxSequence - b ? kMaxSequence : a + b;
}

fs::path sstable_path(const fs::path& sst_dir, std::uint64_t id) { return sst_dir / sstable_file_name(id); }

// The error of a table the store cannot use, naming its file: a store
// that skipped it would answer with older values, or without the keys it
// holds, as if nothing were wrong.
Error unreadable_sstable(const fs::path& path, const Error& e) {
  if (const auto* io = e.get_if<Error::Io>()) {
    return Error::Io{IoError{io->error.code, fmt::format("SSTable {}: {}", path.string(), io->error.text)}};
  }
  return Error::InvalidFormat{fmt::format("SSTable {} cannot be read: {}", path.string(), e.message())};
}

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

// The level list as the directory holds it, every table checked whole
// once, here; the readers opened for the check are kept for the cache.
struct LoadedTables {
  SSTableLevels levels;
  std::uint64_t max_seq = 0;  // the newest sequence any table holds
  std::uint64_t next_id = 1;
  std::vector<std::uint64_t> ids;  // of every table file, ascending
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const SSTableReader>>> readers;
};

Result<LoadedTables> load_sstable_levels(const fs::path& sst_dir, std::uint64_t level_count) {
  LoadedTables loaded;
  loaded.levels.resize(level_count);
  QUIVEL_TRY_ASSIGN(auto files, list_sstables(sst_dir));
  for (const auto& f : files) {
    loaded.next_id = std::max(loaded.next_id, saturating_add(f.id, 1));
    loaded.ids.push_back(f.id);
    auto opened = SSTableReader::open(f.path);
    if (!opened) return fail(unreadable_sstable(f.path, opened.error()));
    auto reader = std::make_shared<const SSTableReader>(std::move(*opened));
    auto range = reader->key_range();
    if (!range) continue;  // a table without keys holds nothing to read
    loaded.max_seq = std::max(loaded.max_seq, reader->footer().max_seq);
    loaded.levels[0].push_back(
        LiveSSTable{SSTableMeta{std::move(range->first), std::move(range->second), f.id, 0, reader->file_size()},
                    reader->layout()});
    loaded.readers.emplace_back(f.id, std::move(reader));
  }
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

Error missing_table(const fs::path& sst_dir, std::uint64_t id, std::string_view why) {
  return Error::InvalidFormat{
      fmt::format("table file {} is missing: {}", display_path(sstable_path(sst_dir, id)), why)};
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
  if (!checkpoint && files.empty()) return {};
  QUIVEL_TRY_ASSIGN(auto record, read_container_record(container));
  if (!record) return {};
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

bool newer(const LsmVersion& a, const LsmVersion& b) {
  return a.seq > b.seq || (a.seq == b.seq && a.op_index > b.op_index);
}

}  // namespace

// ---- snapshots ----

std::uint64_t SnapshotRegistry::register_at(const std::atomic<std::uint64_t>& visible) {
  std::lock_guard lock(mu_);
  const std::uint64_t seq = visible.load(std::memory_order_acquire);
  ++counts_[seq];
  return seq;
}

void SnapshotRegistry::release(std::uint64_t seq) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(seq);
  if (it == counts_.end()) internal_fault("lsm snapshot released twice");
  if (--it->second == 0) counts_.erase(it);
}

std::uint64_t SnapshotRegistry::oldest(std::uint64_t fallback) const {
  std::lock_guard lock(mu_);
  return counts_.empty() ? fallback : counts_.begin()->first;
}

// ---- open and recovery ----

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
  QUIVEL_TRY_ASSIGN(auto tables, load_sstable_levels(sst_dir, config.level_count));

  auto active = std::make_shared<MemTable>();
  std::optional<WalWriter> wal;
  std::optional<CheckpointMeta> checkpoint;
  std::uint64_t next_sequence = 1;
  if (!fs::exists(wal_path, ec)) {
    // Only a new store has no log: the log is made before anything else
    // is written, and the working directory of a container loses it only
    // to an unpacking, which has just put it back.
    if (fs::exists(checkpoint_path, ec) || !tables.ids.empty()) {
      const fs::path evidence = tables.ids.empty() ? checkpoint_path : sstable_path(sst_dir, tables.ids.back());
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
  rollback.keep();
  auto store = std::shared_ptr<LsmKV>(
      new LsmKV(data_dir, std::move(config), std::move(container), std::move(*lock), std::move(recovered)));
  // The newest tables are the likeliest to be read first.
  for (auto& [id, reader] : tables.readers) store->readers_.insert(id, std::move(reader));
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

LsmKV::~LsmKV() {
  try {
    std::lock_guard lock(commit_mu_);
    if (uncut_log_end_) cut_log_tail(*uncut_log_end_);
  } catch (...) {
    // Dropping never fails; a batch left uncut comes back on the next open.
  }
  if (!container_path_) return;
  try {
    std::lock_guard lock(commit_mu_);
    if (!converge_locked()) return;
    if (config_.remove_workdir_on_close && container_current_) (void)remove_working_files(data_dir_);
  } catch (...) {
    // Dropping never fails; the next open recovers from the working directory.
  }
}

// ---- reads ----

std::shared_ptr<const LsmView> LsmKV::view() const {
  std::lock_guard lock(view_mu_);
  return view_;
}

void LsmKV::publish(std::shared_ptr<const LsmView> view) {
  std::lock_guard lock(view_mu_);
  view_ = std::move(view);
}

Result<std::shared_ptr<const SSTableReader>> LsmKV::sstable_reader(const LiveSSTable& table) const {
  return readers_.get(table.meta.id, table.layout);
}

Result<std::shared_ptr<const SSTableReader>> LsmKV::sstable_reader(std::uint64_t id) const {
  const auto v = view();
  for (const auto& level : *v->levels) {
    for (const auto& t : level) {
      if (t.meta.id == id) return sstable_reader(t);
    }
  }
  return fail(Error::Io{IoError::from_errno(ENOENT)});
}

namespace {

// The stretch of each table of a view, in the order visible_in_tables
// meets them, that a reader of ascending keys last found free there: the
// keys that follow on fall in it, and are answered without asking the
// table, whose stretches every reader shares under a lock.
using KnownGaps = std::vector<std::optional<EmptyGaps::Stretch>>;

// The newest version of `key` visible at read_seq in the view's SSTables.
Result<std::optional<LsmVersion>> visible_in_tables(const LsmKV& store, const LsmView& v, std::string_view key,
                                                    std::uint64_t read_seq, KnownGaps* known = nullptr) {
  std::optional<LsmVersion> best;
  // Hashed once a table's filter is asked, which a stretch may spare.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> key_hashes;
  std::size_t index = 0;
  for (const auto& level : *v.levels) {
    // Newest first: each flush appends its table, so once a version is
    // found, the older tables rarely hold a newer one, and the footer's
    // sequence range says so without touching their files.
    for (auto t = level.rbegin(); t != level.rend(); ++t, ++index) {
      if (best && t->layout->footer.max_seq <= best->seq) continue;
      // The stretches a load's key checks found free hold the keys its
      // commit looks up again, in order.
      if (known != nullptr) {
        if (index >= known->size()) known->resize(index + 1);
        std::optional<EmptyGaps::Stretch>& gap = (*known)[index];
        if (gap && gap->first <= key && key < gap->second) continue;
        EmptyGaps::Stretch found;
        if (t->layout->empty_gaps.cover(key, &found)) {
          gap = std::move(found);
          continue;
        }
      } else if (t->layout->empty_gaps.cover(key)) {
        continue;
      }
      if (!key_hashes) key_hashes = BloomFilter::hashes(key);
      if (!t->layout->may_hold(key, *key_hashes, read_seq)) continue;
      QUIVEL_TRY_ASSIGN(auto reader, store.sstable_reader(*t));
      QUIVEL_TRY_ASSIGN(auto entry,
                        reader->get_cached(store.buffer_pool(), store.metrics(), t->meta.id, key, read_seq));
      if (!entry) continue;
      LsmVersion version{std::move(entry->value), entry->seq, entry->op_index};
      if (!best || newer(version, *best)) best = std::move(version);
    }
  }
  return best;
}

// get_visible_at in one view: any view published since read_seq gives the
// same answer, so a caller looking up many keys takes one.
Result<std::optional<LsmVersion>> visible_in(const LsmKV& store, const LsmView& v, std::string_view key,
                                             std::uint64_t read_seq) {
  if (auto found = v.active->get(key, read_seq)) return found;
  for (auto it = v.frozen.rbegin(); it != v.frozen.rend(); ++it) {
    if (auto found = it->table->get(key, read_seq)) return found;
  }
  return visible_in_tables(store, v, key, read_seq);
}

// What visible_in answers, for keys asked in ascending order: a write set's
// before-images. Each memtable is read on from where the previous key's
// search stopped (memtable.h says why), the active one under its read lock,
// which is let go between batches of keys so that commits do not wait long.
class AscendingVisibleReads {
 public:
  AscendingVisibleReads(const LsmKV& store, const LsmView& v, std::uint64_t read_seq)
      : store_(store), v_(v), read_seq_(read_seq), active_(*v.active), frozen_(v.frozen.size()) {}

  // The version, valid until the next call (it may lie in a frozen table,
  // which the view holds, or the active one, whose lock the reader holds
  // meanwhile); null when the key has none.
  Result<const MemTableVersion*> get(std::string_view key) {
    if (++reads_ % kKeysPerHold == 0) active_.release();
    if (const MemTableVersion* found = active_.get(key, read_seq_)) return found;
    for (std::size_t i = v_.frozen.size(); i-- > 0;) {
      if (const MemTableVersion* found = v_.frozen[i].table->get_ascending(frozen_[i], key, read_seq_)) {
        return found;
      }
    }
    QUIVEL_TRY_ASSIGN(held_, visible_in_tables(store_, v_, key, read_seq_, &known_gaps_));
    if (!held_) return nullptr;
    held_version_ = MemTableVersion{held_->value, held_->seq, held_->op_index};
    return &held_version_;
  }

 private:
  static constexpr std::size_t kKeysPerHold = 1024;

  const LsmKV& store_;
  const LsmView& v_;
  std::uint64_t read_seq_;
  MemTable::AscendingReader active_;
  std::vector<AscendingPosition> frozen_;  // as v_.frozen
  KnownGaps known_gaps_;
  std::size_t reads_ = 0;
  std::optional<LsmVersion> held_;
  MemTableVersion held_version_;  // into held_
};

}  // namespace

Result<std::optional<LsmVersion>> LsmKV::get_visible_at(std::string_view key, std::uint64_t read_seq) const {
  return visible_in(*this, *view(), key, read_seq);
}

namespace {

// Whether a version of `key` newer than start_seq is committed in `v`.
Result<bool> committed_after(const LsmKV& store, const LsmView& v, std::string_view key, std::uint64_t start_seq) {
  // A table holds a version newer than start_seq only when it took a
  // commit after it: after a load, or with one writer, most hold none, and
  // the key is looked up in none of them. Where one has, it is asked for
  // its newest version of the key, which is newer exactly when the newest
  // version of all is.
  if (v.active->max_seq() > start_seq) {
    if (auto found = v.active->get(key, kMaxSequence)) return found->seq > start_seq;
  }
  for (auto it = v.frozen.rbegin(); it != v.frozen.rend(); ++it) {
    if (it->table->max_seq().value_or(0) <= start_seq) continue;
    if (auto found = it->table->get(key, kMaxSequence)) return found->seq > start_seq;
  }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> key_hashes;
  for (const auto& level : *v.levels) {
    for (const LiveSSTable& t : level) {
      if (t.layout->footer.max_seq <= start_seq) continue;
      if (!key_hashes) key_hashes = BloomFilter::hashes(key);
      if (!t.layout->may_hold(key, *key_hashes, kMaxSequence)) continue;
      QUIVEL_TRY_ASSIGN(auto reader, store.sstable_reader(t));
      QUIVEL_TRY_ASSIGN(auto entry,
                        reader->get_cached(store.buffer_pool(), store.metrics(), t.meta.id, key, kMaxSequence));
      if (entry && entry->seq > start_seq) return true;
    }
  }
  return false;
}

// The committed keys one scan of a transaction passed, from the first to
// the latest, carried among its sequencers (as a range guard is) so that a
// scan of a whole table records two keys rather than every key it reads.
// The scan keeps `range` up to date; run as a sequencer it does nothing.
struct ScannedStretch {
  std::shared_ptr<ReadRange> range;

  Result<void> operator()(const CommitTimeReader&, WriteSet&) const { return {}; }
};

bool only_stretches(const CommitSequencers& sequencers) {
  return sequencers.short_guards().empty() &&
         std::all_of(sequencers.others().begin(), sequencers.others().end(),
                     [](const CommitSequencer& s) { return s.target<ScannedStretch>() != nullptr; });
}

}  // namespace

// ---- snapshot scans ----

LsmSnapshotScan::LsmSnapshotScan(std::shared_ptr<const LsmKV> store, std::shared_ptr<const LsmView> view,
                                 const ScanBounds& bounds, std::uint64_t read_seq)
    : store_(std::move(store)), view_(std::move(view)), read_seq_(read_seq) {
  WalkRange range(bounds);
  frozen_.resize(view_->frozen.size());
  if (!range.empty()) {
    for (const auto& level : *view_->levels) {
      for (const auto& t : level) {
        const std::optional<std::size_t> block = first_block_of(t, range, read_seq_);
        if (!block) continue;
        TableCursor cursor;
        cursor.next_block = *block;
        cursor.table = &t;
        tables_.push_back(std::move(cursor));
        stale_tables_.push_back(tables_.size() - 1);
      }
    }
  }
  start_ = std::move(range.start);
  end_ = std::move(range.end);
}

LsmSnapshotScan::~LsmSnapshotScan() = default;

Result<std::unique_ptr<LsmSnapshotScan>> LsmKV::open_snapshot_scan(const ScanBounds& bounds,
                                                                   std::uint64_t read_seq) const {
  return std::make_unique<LsmSnapshotScan>(shared_from_this(), view(), bounds, read_seq);
}

namespace {

// Whether a memtable or table of `v` took a commit since start_seq.
bool took_commit_since(const LsmView& v, std::uint64_t start_seq) {
  if (v.active->max_seq() > start_seq) return true;
  for (const FrozenMemTable& f : v.frozen) {
    if (f.table->max_seq().value_or(0) > start_seq) return true;
  }
  for (const auto& level : *v.levels) {
    for (const LiveSSTable& t : level) {
      if (t.layout->footer.max_seq > start_seq) return true;
    }
  }
  return false;
}

// The memtables and tables of `v` that took a commit since start_seq, the
// only ones that can hold a version newer than it; null when there are none,
// as after a load, or with one writer.
std::shared_ptr<const LsmView> committed_since(const LsmView& v, std::uint64_t start_seq) {
  if (!took_commit_since(v, start_seq)) return nullptr;
  auto newer = std::make_shared<LsmView>();
  newer->active = v.active->max_seq() > start_seq ? v.active : std::make_shared<MemTable>();
  for (const FrozenMemTable& f : v.frozen) {
    if (f.table->max_seq().value_or(0) > start_seq) newer->frozen.push_back(f);
  }
  auto levels = std::make_shared<SSTableLevels>();
  for (const auto& level : *v.levels) {
    auto& kept = levels->emplace_back();
    for (const LiveSSTable& t : level) {
      if (t.layout->footer.max_seq > start_seq) kept.push_back(t);
    }
  }
  newer->levels = std::move(levels);
  return newer;
}

// Whether a commit since start_seq changed a key of `range` that the
// snapshot at start_seq held, a deletion included: exactly the keys a scan
// records, and for each the answer committed_after gives. `newer` holds
// what committed_since found; its newest version of a key is newer than
// start_seq exactly when the newest of all is.
Result<bool> stretch_changed(const LsmKV& store, std::shared_ptr<const LsmView> newer, const ReadRange& range,
                             std::uint64_t start_seq) {
  // [first, last]: the end is the first key after `last`.
  std::string end = range.last;
  end.push_back('\0');
  LsmSnapshotScan scan(store.shared_from_this(), std::move(newer), ScanBounds::for_range(range.first, end),
                       kMaxSequence);
  SSTableEntry entry;
  for (;;) {
    QUIVEL_TRY_ASSIGN(bool more, scan.next_into(entry));
    if (!more) return false;
    if (entry.seq <= start_seq) continue;
    QUIVEL_TRY_ASSIGN(auto held, store.get_visible_at(entry.key, start_seq));
    if (held) return true;
  }
}

}  // namespace

void LsmSnapshotScan::advance_frozen(std::size_t i) {
  FrozenCursor& c = frozen_[i];
  if (c.head && passed(c.head->key)) c.head.reset();
  if (c.head || c.done) return;
  const MemTableMap& map = view_->frozen[i].table->entries();
  if (!c.started) {
    // The one search of the map; the steps after it only move on.
    const std::string_view from = has_position_ ? std::string_view(position_) : std::string_view(start_);
    c.at = map.lower_bound(internal_key_seek_first(from));
    c.started = true;
  }
  for (; c.at != map.end(); ++c.at) {
    const std::string_view user_key = internal_key_user_key(c.at->first);
    if (end_ && user_key >= std::string_view(*end_)) break;
    const MemTableVersion& e = c.at->second;
    // A key passed, the older versions of the one taken last among them,
    // or a version newer than the read.
    if (e.seq > read_seq_ || passed(user_key)) continue;
    c.head = SSTableEntryView{user_key, e.value, e.seq, e.op_index};
    ++c.at;
    return;
  }
  c.done = true;
}

Result<void> LsmSnapshotScan::advance_table(TableCursor& t) {
  if (t.head && passed(t.head->key)) t.head.reset();
  SSTableEntryView e;
  while (!t.head && !t.done) {
    QUIVEL_TRY_ASSIGN(const bool more, t.decoder.next(e));
    if (!more) {
      if (t.next_block == t.table->layout->index.size()) {
        t.done = true;
        break;
      }
      // next_block moves only once the block is read and its entries are
      // at hand, so a failed step tries the same block again. The reader is
      // held only for the read: a scan over many tables keeps no file open.
      QUIVEL_TRY_ASSIGN(auto reader, store_->sstable_reader(*t.table));
      QUIVEL_TRY_ASSIGN(auto block, reader->read_block_cached(store_->buffer_pool(), store_->metrics(),
                                                              t.table->meta.id, t.next_block));
      QUIVEL_TRY_ASSIGN(const std::string_view entries, reader->block_entries(*block, t.scratch));
      t.block = std::move(block);
      t.decoder = t.table->layout->decoder_from(t.next_block, entries, start_);
      ++t.next_block;
      continue;
    }
    if (e.key < std::string_view(start_)) continue;
    if (end_ && e.key >= std::string_view(*end_)) {
      t.done = true;
      break;
    }
    // Versions of a key come newest first: after its first visible one,
    // the rest are older.
    if (t.has_last_key && e.key == std::string_view(t.last_key)) continue;
    if (e.seq > read_seq_) continue;
    t.last_key.assign(e.key);
    t.has_last_key = true;
    if (passed(e.key)) continue;
    t.head = e;
  }
  if (t.done) {
    t.block.reset();
    t.scratch = {};
  }
  return {};
}

void LsmSnapshotScan::advance_active() {
  constexpr std::size_t kMaxRunKeys = 1024;
  while (active_next_ < active_filled_ && passed(active_run_[active_next_].key)) ++active_next_;
  if (active_next_ < active_filled_ || active_done_) return;
  // Every key of the run before is passed, so the next run starts after the position.
  KeyBound lower = has_position_ ? KeyBound::excluded(position_) : KeyBound::included(start_);
  KeyBound upper = end_ ? KeyBound::excluded(*end_) : KeyBound::unbounded();
  active_filled_ = view_->active->collect_scan_into(lower, upper, read_seq_, active_run_keys_, active_run_);
  active_next_ = 0;
  active_done_ = active_filled_ < active_run_keys_;
  active_run_keys_ = std::min(active_run_keys_ * 2, kMaxRunKeys);
}

Result<std::optional<SSTableEntry>> LsmSnapshotScan::next() {
  SSTableEntry out;
  QUIVEL_TRY_ASSIGN(const bool found, next_into(out));
  if (!found) return std::optional<SSTableEntry>();
  return std::optional<SSTableEntry>(std::move(out));
}

Result<bool> LsmSnapshotScan::next_into(SSTableEntry& out) {
  if (end_ && *end_ <= start_) return false;
  // std heaps keep the greatest on top: order so the smallest key, then the
  // earliest table, comes first.
  auto after_in_heap = [this](std::size_t a, std::size_t b) {
    const std::string_view ka = tables_[a].head->key;
    const std::string_view kb = tables_[b].head->key;
    return ka > kb || (ka == kb && a > b);
  };
  while (!stale_tables_.empty()) {
    const std::size_t i = stale_tables_.back();
    QUIVEL_TRY(advance_table(tables_[i]));
    stale_tables_.pop_back();
    if (tables_[i].head) {
      heap_.push_back(i);
      std::push_heap(heap_.begin(), heap_.end(), after_in_heap);
    }
  }
  std::optional<std::string_view> min_key;
  if (!heap_.empty()) min_key = tables_[heap_.front()].head->key;
  for (std::size_t i = 0; i < frozen_.size(); ++i) {
    advance_frozen(i);
    const FrozenCursor& c = frozen_[i];
    if (c.head && (!min_key || std::string_view(c.head->key) < *min_key)) min_key = c.head->key;
  }
  advance_active();
  SSTableEntry* active = active_next_ < active_filled_ ? &active_run_[active_next_] : nullptr;
  if (active && (!min_key || std::string_view(active->key) <= *min_key)) min_key = active->key;
  if (!min_key) return false;

  // Every source whose next key is the smallest has that key's newest
  // version in the source; the newest of them is the newest of all, since
  // a source holding a visible version of the key would offer it here.
  // Memtables go first and the newer frozen memtable before the older, so
  // on a full tie the earlier source wins. The key is copied once, as the
  // position, before any candidate it points into moves on.
  position_.assign(*min_key);
  has_position_ = true;
  const std::string_view key = position_;
  struct Best {
    std::uint64_t seq;
    std::uint64_t op_index;
  };
  std::optional<Best> best;
  SSTableEntry* best_active = nullptr;
  // A frozen memtable's or a table's candidate.
  std::optional<SSTableEntryView> best_view;
  auto better = [&](std::uint64_t seq, std::uint64_t op) {
    return !best || seq > best->seq || (seq == best->seq && op > best->op_index);
  };
  if (active && active->key == key) {
    best = Best{active->seq, active->op_index};
    best_active = active;
  }
  for (auto it = frozen_.rbegin(); it != frozen_.rend(); ++it) {
    if (it->head && it->head->key == key && better(it->head->seq, it->head->op_index)) {
      best = Best{it->head->seq, it->head->op_index};
      best_active = nullptr;
      best_view = it->head;
    }
  }
  while (!heap_.empty() && tables_[heap_.front()].head->key == key) {
    std::pop_heap(heap_.begin(), heap_.end(), after_in_heap);
    const std::size_t i = heap_.back();
    heap_.pop_back();
    const SSTableEntryView& head = *tables_[i].head;
    if (better(head.seq, head.op_index)) {
      best = Best{head.seq, head.op_index};
      best_active = nullptr;
      best_view = head;
    }
    stale_tables_.push_back(i);
  }
  if (best_view) {
    out.key.assign(key);
    if (!best_view->value) {
      out.value.reset();
    } else if (out.value) {
      out.value->assign(*best_view->value);
    } else {
      out.value.emplace(*best_view->value);
    }
    out.seq = best_view->seq;
    out.op_index = best_view->op_index;
  } else {
    // Swapped, not moved: the run's slot keeps the buffers out had, for
    // the next run to copy over. The slot's key is no longer the one
    // taken, so the run moves past it here.
    std::swap(out, *best_active);
    ++active_next_;
  }
  // The other heads at the position are dropped on the next step; the
  // tables' only once the copy above is made, as their blocks may go.
  return true;
}

// ---- commit ----

Result<void> LsmKV::commit_write_set(std::uint64_t start_seq, const ReadSet& reads, const ReadRanges& stretches,
                                     WriteSet writes, CommitSequencers sequencers, std::uint64_t txn_id,
                                     std::uint64_t hnsw_writes) {
  // What the scans read is validated only with something to commit, as
  // read keys are.
  if (writes.empty() && only_stretches(sequencers)) return {};
  std::lock_guard lock(commit_mu_);
  retry_log_cut();
  if (failed_) return fail(*failed_);
  const auto current = view();
  // With nothing committed since our start, as after a load or with one
  // writer, no key can conflict: committed_after would look in no table.
  if (const auto newer = committed_since(*current, start_seq)) {
    auto conflicts = [&](std::string_view key) { return committed_after(*this, *current, key, start_seq); };
    for (const auto& key : reads) {
      QUIVEL_TRY_ASSIGN(bool c, conflicts(key));
      if (c) return fail(Error::TxnConflict{});
    }
    for (const ReadRange& stretch : stretches) {
      QUIVEL_TRY_ASSIGN(bool c, stretch_changed(*this, newer, stretch, start_seq));
      if (c) return fail(Error::TxnConflict{});
    }
    for (const CommitSequencer& sequencer : sequencers.others()) {
      const auto* stretch = sequencer.target<ScannedStretch>();
      if (stretch == nullptr) continue;
      QUIVEL_TRY_ASSIGN(bool c, stretch_changed(*this, newer, *stretch->range, start_seq));
      if (c) return fail(Error::TxnConflict{});
    }
    for (const auto& [key, value] : writes) {
      QUIVEL_TRY_ASSIGN(bool c, conflicts(key));
      if (c) return fail(Error::TxnConflict{});
    }
    // A guarded stretch fails on any commit under a key in it since our
    // start, keys our snapshot did not hold included. Such a version is
    // only where a commit since our start went: a load's guard a row costs
    // nothing with no other writer.
    QUIVEL_TRY(for_each_range_guard(sequencers, [&](std::string_view prefix) -> Result<void> {
      QUIVEL_TRY_ASSIGN(auto scan, open_snapshot_scan(ScanBounds::for_prefix(prefix), kMaxSequence));
      for (;;) {
        QUIVEL_TRY_ASSIGN(auto entry, scan->next());
        if (!entry) break;
        if (entry->seq > start_seq) return fail(Error::TxnConflict{});
      }
      return {};
    }));
  }
  QUIVEL_TRY(run_sequencers(sequencers.others(), writes, [&](std::string_view key) -> Result<std::optional<std::string>> {
    QUIVEL_TRY_ASSIGN(auto found, get_visible_at(key, kMaxSequence));
    return found ? std::move(found->value) : std::nullopt;
  }));
  if (writes.empty()) return {};

  const std::uint64_t commit_seq = next_sequence_.fetch_add(1);
  // The log encodes the write set where it lies, and the memtable takes its
  // values from it: none is copied on the way.
  WalEntry entry{commit_seq, WalEntry::Batch{{}, &writes}};
  const std::size_t op_count = writes.size();
  // The values the log writes from their own bytes, last: the memtable
  // points at them where they lie, lists them here as it does, and takes
  // them over once the log ends.
  std::vector<std::string*> lent;
  QUIVEL_TRY_ASSIGN(const std::uint64_t frame_size, make_log_room_for(entry));
  // After any flush for room: the memtable the versions go into.
  const auto v = view();

  // The memtable is filled while the log is written, each operation's
  // value moved in once the log has encoded it; a long one, which the log
  // writes from its own bytes after the rest, is pointed at where it lies
  // and taken over once the log has ended. The versions lie above
  // the published sequence, where no reader looks, until both are done. A
  // log that fails has them taken out again; a memtable that runs out of
  // memory part-way, each insert allocating, has the batch cut off the log
  // too, so that the commit fails whole, neither published by the next
  // commit nor replayed after a restart (cut_log_tail says what becomes of
  // a cut that cannot be made). A small batch is logged first and alone: a
  // thread would cost it more than it saves.
  constexpr std::size_t kLogEnded = std::numeric_limits<std::size_t>::max();
  std::atomic<std::size_t> encoded{0};
  std::atomic<bool> log_failed{false};
  Result<std::uint64_t> logged = 0;
  std::exception_ptr log_fault;
  const auto write_log = [&] {
    try {
      logged = append_batch(entry, frame_size, [&](std::size_t ops_encoded) {
        encoded.store(ops_encoded, std::memory_order_release);
        encoded.notify_one();
      });
    } catch (...) {
      log_fault = std::current_exception();
    }
    log_failed.store(log_fault || !logged, std::memory_order_relaxed);
    encoded.store(kLogEnded, std::memory_order_release);
    encoded.notify_one();
  };
  std::size_t placed = 0;
  std::exception_ptr fill_fault;
  // A commit far larger than the memtable (a load's) is merged with it
  // beside it and put in place whole, so that nothing placed is taken back.
  const bool merged = op_count >= kLogBesideMemtableOps && MemTable::CommitMerge::worth_it(*v->active, op_count);
  const auto fill = [&] {
    try {
      std::optional<MemTable::CommitMerge> merge;
      if (merged) merge.emplace(*v->active, commit_seq);
      std::size_t start = 0;
      WriteSet::iterator at = writes.begin();
      while (start < op_count && !log_failed.load(std::memory_order_relaxed)) {
        const std::size_t end = std::min(op_count, start + kFilledOps);
        for (std::size_t seen = encoded.load(std::memory_order_acquire); seen < end;
             seen = encoded.load(std::memory_order_acquire)) {
          encoded.wait(seen, std::memory_order_acquire);
        }
        if (merge) {
          merge->add(at, end - start, start + 1, kWalStraightValueBytes, lent);
        } else {
          std::size_t run = 0;
          try {
            v->active->insert_commit(at, end - start, commit_seq, start + 1, run, kWalStraightValueBytes, lent);
          } catch (...) {
            placed += run;
            throw;
          }
          placed += run;
        }
        start = end;
      }
      if ((merge || !lent.empty()) && start == op_count) {
        // In place, and the lent values taken over, only once the log has
        // ended, and only if it took the batch: a log failing after it
        // would find nothing to take back.
        for (std::size_t seen = encoded.load(std::memory_order_acquire); seen != kLogEnded;
             seen = encoded.load(std::memory_order_acquire)) {
          encoded.wait(seen, std::memory_order_acquire);
        }
        if (!log_failed.load(std::memory_order_relaxed)) {
          if (merge) {
            merge->install(lent);
          } else {
            v->active->adopt_lent(lent);
          }
        }
      }
    } catch (...) {
      fill_fault = std::current_exception();
    }
  };
  if (op_count >= kLogBesideMemtableOps) {
    // The memtable fills here: its blocks come from this thread's heap,
    // where the values it takes from the write set are freed.
    run_beside(write_log, fill);
  } else {
    write_log();
    if (!log_failed.load(std::memory_order_relaxed)) fill();
  }
  const auto take_back = [&] {
    std::size_t i = 0;
    for (auto w = writes.begin(); i < placed; ++w) v->active->erase_entry(w->first, commit_seq, ++i);
    refresh_memtable_size_metrics();
  };
  if (log_fault || !logged) {
    take_back();
    if (log_fault) std::rethrow_exception(log_fault);
    return fail(logged.error());
  }
  dirty_ = true;
  container_current_ = false;
  if (fill_fault) {
    take_back();
    // What the write set holds goes first, so that the cut finds memory to
    // write the log's header with.
    writes.clear();
    cut_log_tail(*logged);
    std::rethrow_exception(fill_fault);
  }
  hnsw_commits_.record(commit_seq, start_seq, txn_id, hnsw_writes);
  visible_seq_.store(commit_seq, std::memory_order_release);
  refresh_memtable_size_metrics();

  // The commit is durable and visible; a flush that fails now, for want of
  // memory too, leaves its memtable queued for the next flush rather than
  // failing the commit.
  if (v->active->approximate_size() >= config_.memtable_flush_threshold) {
    try {
      seal_active();
      (void)persist_frozen_beyond(config_.max_immutable_memtables);
    } catch (const std::bad_alloc&) {
    }
    refresh_memtable_size_metrics();
  }
  return {};
}

Result<std::uint64_t> LsmKV::make_log_room_for(const WalEntry& entry) {
  // Counted, not encoded: the writer encodes the frame as it appends it.
  QUIVEL_TRY_ASSIGN(const std::uint64_t frame_size, wal_frame_size(entry));
  const auto& layout = wal_.layout();
  if (frame_size <= layout.ring_len && layout.ring_len - wal_.used_bytes() < frame_size) {
    QUIVEL_TRY(make_log_room());
  }
  return frame_size;
}

Result<std::uint64_t> LsmKV::append_batch(const WalEntry& entry, std::uint64_t frame_size,
                                          absl::FunctionRef<void(std::size_t)> encoded) {
  // Where the frame goes: an emptied log starts its next one at 0 rather
  // than where the last one ended.
  const std::uint64_t end_before = wal_.end_offset();
  const std::uint64_t used_before = wal_.used_bytes();
  const std::uint64_t previous_end = used_before == 0 ? 0 : end_before;
  Result<WalAppendStats> appended;
  std::uint64_t sync_ms = 0;
  try {
    appended = wal_.append_with_stats(entry, frame_size, encoded);
    if (!appended) return fail(appended.error());
    metrics_->wal_write_bytes += appended->bytes_written;
    sync_ms = appended->sync_ms;
    if (config_.wal.sync_mode.kind != WalSyncMode::Kind::Always && sync_ms == 0) {
      auto synced = wal_.force_sync();
      if (!synced) {
        // The batch must not come back after a restart as a commit that was
        // reported failed: cut it off, or refuse every later commit.
        if (!wal_.truncate_tail_to(previous_end)) failed_ = synced.error();
        return fail(synced.error());
      }
      sync_ms = *synced;
    }
  } catch (...) {
    // Memory ran out part-way through: a frame the log counts already is cut
    // off again, as after a failed sync.
    if (wal_.end_offset() != end_before || wal_.used_bytes() != used_before) cut_log_tail(previous_end);
    throw;
  }
  metrics_->wal_sync_ms += sync_ms;
  return previous_end;
}

void LsmKV::cut_log_tail(std::uint64_t end) {
  uncut_log_end_ = end;
  try {
    if (auto cut = wal_.truncate_tail_to(end); !cut) failed_ = std::move(cut).error();
  } catch (const std::bad_alloc&) {
    return;
  }
  uncut_log_end_.reset();
}

void LsmKV::retry_log_cut() {
  if (!uncut_log_end_) return;
  cut_log_tail(*uncut_log_end_);
  if (uncut_log_end_) throw std::bad_alloc();
}

// ---- flush ----

void LsmKV::seal_active() {
  const auto v = view();
  // An empty memtable holds nothing to write and no log to release.
  if (v->active->entry_count() == 0) return;
  // What allocates comes before the seal, after which the active memtable
  // takes no insert: running out of memory leaves it active and open.
  auto next = std::make_shared<LsmView>(*v);
  next->frozen.reserve(next->frozen.size() + 1);
  std::shared_ptr<MemTable> fresh = std::make_shared<MemTable>();
  next->frozen.push_back(FrozenMemTable{v->active->seal(), wal_.end_offset(), visible_seq_.load()});
  next->active = std::move(fresh);
  publish(std::move(next));
  metrics_->memtable_flushes += 1;
}

// Under its final name a table is always whole: open takes every "<id>.sst"
// as a table and fails on one it cannot read, so the file is written and
// synced under a temporary name first, and an interrupted flush leaves only
// a leftover that open removes. The writer checksums the file as it lies on
// disk, and hands on the layout it wrote, which reading the file back and
// checking every block again would only rebuild: a later open of the store
// checks the file whole.
struct LsmKV::TableFile {
  std::uint64_t id = 0;
  std::shared_ptr<SSTableLayout> layout;
  std::string first_key;
  std::string last_key;
};

Result<LsmKV::TableFile> LsmKV::write_table_file(std::uint64_t id, const ImmutableMemTable& table,
                                                 std::uint64_t keep_from) const {
  const fs::path tmp = with_extension(sstable_path(sst_dir_, id), "sst.tmp");
  const SSTableWriterOptions options{config_.compression, config_.block_size, config_.bloom_enabled,
                                     config_.bloom_false_positive_rate};
  auto writer = naming_path(SSTableWriter::create(tmp, options), tmp);
  if (!writer) return fail(writer.error());
  TableFile file;
  file.id = id;
  std::string_view last_key;
  bool any = false;
  // The versions go straight from the memtable into the file's blocks.
  Result<void> added;
  table.visit_versions_for_flush(keep_from, [&](const SSTableEntryView& e) {
    if (!any) file.first_key = e.key;
    any = true;
    last_key = e.key;
    added = writer->add(e);
    return added.has_value();
  });
  if (!added) return fail(naming_path(std::move(added), tmp).error());
  auto layout = naming_path(writer->finish(), tmp);
  if (!layout) return fail(layout.error());
  file.layout = std::move(*layout);
  file.last_key = last_key;
  return file;
}

Result<LiveSSTable> LsmKV::install_table(TableFile file) {
  const fs::path path = sstable_path(sst_dir_, file.id);
  const fs::path tmp = with_extension(path, "sst.tmp");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(io_error_from_errno(path));
  QUIVEL_TRY(sync_dir(sst_dir_));
  file.layout->path = path;
  auto opened = SSTableReader::reopen(std::move(file.layout));
  if (!opened) return fail(unreadable_sstable(path, opened.error()));
  auto reader = std::make_shared<const SSTableReader>(std::move(*opened));
  LiveSSTable table{SSTableMeta{std::move(file.first_key), std::move(file.last_key), file.id, 0, reader->file_size()},
                    reader->layout()};
  readers_.insert(file.id, std::move(reader));
  return table;
}

// Everything committed up to `last_seq` is in SSTables now: say so in the
// checkpoint, then release the log before `log_end`.
Result<void> LsmKV::trim_log(std::uint64_t log_end, std::uint64_t last_seq) {
  const auto checkpoint = CheckpointMeta::at(last_seq);
  const fs::path checkpoint_path = data_dir_ / kCheckpointFileName;
  QUIVEL_TRY(naming_path(save_checkpoint_meta(checkpoint_path, checkpoint), checkpoint_path));
  QUIVEL_TRY(sync_dir(data_dir_));
  checkpoint_timestamp_ms_ = checkpoint.timestamp_ms;
  // An emptied log starts over at offset 0, and an older position may
  // then lie beyond it: with nothing left, there is nothing to release.
  if (log_end != wal_.start_offset() && wal_.used_bytes() != 0) {
    QUIVEL_TRY(naming_path(wal_.advance_start(log_end), wal_path_));
  }
  return {};
}

Result<void> LsmKV::persist_frozen_beyond(std::size_t keep) {
  const auto v = view();
  if (v->frozen.size() <= keep) return {};
  const std::size_t n = v->frozen.size() - keep;
  const std::uint64_t keep_from = snapshots_.oldest(kMaxSequence);
  // What installing allocates is had before any file is written.
  auto next = std::make_shared<LsmView>(*v);
  auto levels = std::make_shared<SSTableLevels>(*v->levels);
  (*levels)[0].reserve((*levels)[0].size() + n);
  std::vector<Result<TableFile>> files(n);
  std::vector<std::exception_ptr> faults(n);
  std::vector<std::optional<std::uint64_t>> ids(n);
  // The ids the tables would take written one after another: in the
  // queue's order, none for a table with nothing to write (flushes run
  // under the commit lock, one at a time).
  const std::uint64_t first_id = next_sstable_id_.load();
  std::uint64_t id = first_id;
  for (std::size_t i = 0; i < n; ++i) {
    if (!v->frozen[i].table->empty()) ids[i] = id++;
  }
  next_sstable_id_.store(id);
  const auto remove_unplaced = [&](std::size_t from) {
    for (std::size_t i = from; i < n; ++i) {
      if (!ids[i]) continue;
      std::error_code ignored;
      fs::remove(with_extension(sstable_path(sst_dir_, *ids[i]), "sst.tmp"), ignored);
    }
  };

  // The tables are written at once, each on a thread, since each is a
  // pass of its own over its memtable, its file and its checksums. They
  // take their places in the queue's order, so that no table is read
  // before an older memtable that is still queued.
  const std::size_t workers = std::min(n, std::min(kMaxFlushThreads, usable_processors().value_or(1)));
  const auto write = [&](std::size_t part) {
    for (std::size_t i = part; i < n; i += workers) {
      if (!ids[i]) continue;
      try {
        files[i] = write_table_file(*ids[i], *v->frozen[i].table, keep_from);
      } catch (...) {
        faults[i] = std::current_exception();
      }
    }
  };
  try {
    if (workers <= 1) {
      write(0);
    } else {
      run_parts(workers, write);
    }
  } catch (...) {
    remove_unplaced(0);
    next_sstable_id_.store(first_id);
    throw;
  }

  // As one flush after another: the first that failed ends the flush,
  // with the ones before it in place and its memtable and those after it
  // queued, their ids given back.
  std::size_t placed = 0;
  Result<void> outcome;
  std::exception_ptr fault;
  for (; placed < n; ++placed) {
    if (!ids[placed]) continue;
    if (faults[placed]) {
      fault = faults[placed];
      break;
    }
    Result<TableFile>& file = files[placed];
    if (!file) {
      outcome = fail(file.error());
      break;
    }
    try {
      auto table = install_table(std::move(*file));
      if (!table) {
        outcome = fail(table.error());
        break;
      }
      (*levels)[0].push_back(std::move(*table));
    } catch (...) {
      fault = std::current_exception();
      break;
    }
  }
  if (placed < n) {
    remove_unplaced(placed);
    std::uint64_t unused = id;
    for (std::size_t i = placed; i < n; ++i) {
      if (ids[i]) {
        unused = *ids[i];
        break;
      }
    }
    next_sstable_id_.store(unused);
  }
  if (placed > 0) {
    next->frozen.erase(next->frozen.begin(), next->frozen.begin() + static_cast<std::ptrdiff_t>(placed));
    next->levels = std::move(levels);
    publish(std::move(next));
    const FrozenMemTable& newest_placed = v->frozen[placed - 1];
    QUIVEL_TRY(trim_log(newest_placed.log_end, newest_placed.last_seq));
  }
  if (fault) std::rethrow_exception(fault);
  return outcome;
}

Result<void> LsmKV::make_log_room() {
  seal_active();
  QUIVEL_TRY(persist_frozen_beyond(0));
  refresh_memtable_size_metrics();
  return {};
}

void LsmKV::refresh_memtable_size_metrics() {
  const auto v = view();
  std::uint64_t total = v->active->approximate_size();
  for (const auto& f : v->frozen) total = saturating_add(total, f.table->approximate_size());
  metrics_->memtable_size_bytes = total;
}

Result<void> LsmKV::flush() {
  std::lock_guard lock(commit_mu_);
  seal_active();
  auto persisted = persist_frozen_beyond(0);
  refresh_memtable_size_metrics();
  if (!persisted) return persisted;
  QUIVEL_TRY(converge_locked());
  return {};
}

Result<ConvergeReport> LsmKV::converge() {
  std::lock_guard lock(commit_mu_);
  return converge_locked();
}

Result<ConvergeReport> LsmKV::converge_locked() {
  retry_log_cut();
  ConvergeReport report;
  const std::uint64_t next = next_sequence_.load();
  report.last_sequence = next == 0 ? 0 : next - 1;
  if (container_path_ && !dirty_ && container_current_) return report;

  seal_active();
  auto persisted = persist_frozen_beyond(0);
  refresh_memtable_size_metrics();
  if (!persisted) return fail(persisted.error());
  // Nothing is left that only the log holds. Without a container the
  // checkpoint names the newest commit, which a table then holds, so that
  // the next open can tell a lost table; the write-back's own sequence
  // also counts transactions begun since.
  QUIVEL_TRY(trim_log(wal_.end_offset(), container_path_ ? report.last_sequence : visible_seq_.load()));
  if (!container_path_) {
    dirty_ = false;
    return report;
  }

  std::vector<SSTableMeta> tables;
  for (const auto& level : *view()->levels) {
    for (const auto& t : level) tables.push_back(t.meta);
  }
  QUIVEL_TRY_ASSIGN(auto written, write_container(*container_path_, sst_dir_, tables, report.last_sequence));
  dirty_ = false;
  container_current_ = true;
  metrics_->converges += 1;
  metrics_->container_bytes_written += written.container_bytes;
  metrics_->converge_ms_total += written.duration_ms;
  report.container_bytes = written.container_bytes;
  report.sstable_count = written.sstable_count;
  report.duration_ms = written.duration_ms;
  report.container_written = true;
  return report;
}

Result<void> LsmKV::close() {
  std::lock_guard lock(close_mu_);
  if (closed_.exchange(true)) return {};
  Result<ConvergeReport> converged;
  try {
    converged = converge();
  } catch (...) {
    // Out of memory, say: a later close converges again.
    closed_.store(false);
    throw;
  }
  if (!converged) {
    closed_.store(false);
    return fail(converged.error());
  }
  return {};
}

LsmRuntimeStats LsmKV::runtime_stats() const {
  LsmRuntimeStats s;
  for (const auto& level : *view()->levels) s.sstables_per_level.push_back(level.size());
  const LsmMetrics& m = *metrics_;
  s.wal_write_bytes = m.wal_write_bytes;
  s.wal_sync_ms = m.wal_sync_ms;
  s.memtable_size_bytes = m.memtable_size_bytes;
  s.memtable_flushes = m.memtable_flushes;
  s.sstable_read_bytes = m.sstable_read_bytes;
  s.compaction_bytes_written = m.compaction_bytes_written;
  s.compaction_count = m.compaction_count;
  s.converges = m.converges;
  s.container_bytes_written = m.container_bytes_written;
  s.converge_ms_total = m.converge_ms_total;
  s.rehydrate_bytes = m.rehydrate_bytes;
  const std::uint64_t hits = pool_->hits(), misses = pool_->misses();
  s.buffer_pool_hit_rate = hits + misses == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(hits + misses);
  s.buffer_pool_size_bytes = pool_->used_bytes();
  return s;
}

void LsmKV::set_cache_capacity_bytes(std::size_t bytes) { pool_->set_capacity(bytes); }

LsmTransaction LsmKV::begin(TxnMode mode) { return LsmTransaction(shared_from_this(), mode); }

// ---- transactions ----

std::uint64_t LsmKV::begin_read() {
  next_sequence_.fetch_add(1);
  return snapshots_.register_at(visible_seq_);
}

void LsmKV::end_read(std::uint64_t read_seq) { snapshots_.release(read_seq); }

LsmTransaction::LsmTransaction(std::shared_ptr<LsmKV> store, TxnMode mode)
    : store_(std::move(store)), mode_(mode), state_(std::make_shared<State>()) {
  read_seq_ = store_->begin_read();
  txn_id_ = store_->next_txn_id();
}

LsmTransaction::LsmTransaction(LsmTransaction&& other) noexcept
    : store_(std::move(other.store_)),
      mode_(other.mode_),
      read_seq_(other.read_seq_),
      txn_id_(other.txn_id_),
      state_(std::move(other.state_)),
      released_(std::exchange(other.released_, 0)) {}

LsmTransaction::~LsmTransaction() {
  end();
  return_freed_memory(released_);
}

void LsmTransaction::end() {
  if (!is_open()) return;
  state_->open = false;
  store_->end_read(read_seq_);
  state_->reads.clear();
  state_->writes.clear();
  state_->cursor.reset();
  ++state_->shape;
  state_->sequencers.clear();
}

Result<std::optional<std::string>> LsmTransaction::get(std::string_view key) {
  if (!is_open()) return fail(Error::TxnClosed{});
  if (auto it = state_->cursor.find(state_->writes, key); it != state_->writes.end()) return it->second.to_optional();
  // Only a commit that writes validates reads.
  if (mode_ == TxnMode::ReadWrite) state_->reads.emplace(key);
  QUIVEL_TRY_ASSIGN(auto found, store_->get_visible_at(key, read_seq_));
  if (!found) return std::optional<std::string>();
  return std::move(found->value);
}

Result<void> LsmTransaction::put(std::string key, std::string value) {
  if (!is_open()) return fail(Error::TxnClosed{});
  if (mode_ != TxnMode::ReadWrite) return fail(Error::TxnReadOnly{});
  if (is_hnsw_key(key)) ++state_->hnsw_writes;
  if (state_->cursor.assign(state_->writes, std::move(key), std::move(value))) ++state_->shape;
  return {};
}

Result<void> LsmTransaction::del(std::string key) {
  if (!is_open()) return fail(Error::TxnClosed{});
  if (mode_ != TxnMode::ReadWrite) return fail(Error::TxnReadOnly{});
  if (is_hnsw_key(key)) ++state_->hnsw_writes;
  if (state_->cursor.assign(state_->writes, std::move(key), std::nullopt)) ++state_->shape;
  return {};
}

namespace {

// A plain transaction's scan: the store's snapshot cursor merged with the
// transaction's pending writes, one step at a time. The pending side is
// taken as it stands at every step, since the transaction may write while
// the scan is open.
class LsmTransactionScan final : public KVScan {
 public:
  LsmTransactionScan(CommittedWalkPtr committed, std::shared_ptr<LsmTransaction::State> state, ScanBounds bounds,
                     bool record_reads)
      : committed_(std::move(committed)),
        state_(std::move(state)),
        bounds_(std::move(bounds)),
        record_reads_(record_reads) {}

  Result<std::optional<KVPair>> next() override {
    QUIVEL_TRY_ASSIGN(const std::optional<KVView> view, next_view());
    if (!view) return std::optional<KVPair>();
    return std::optional<KVPair>(KVPair{std::string(view->key), std::string(view->value)});
  }

  // The pair as views into the committed side's source or into the write set.
  Result<std::optional<KVView>> next_view() override {
    for (;;) {
      // Asked before the committed side steps, while the position, which
      // may be the key it yielded last, is sure to be readable. An empty
      // write set has nothing ahead, and its cursor searches afresh once a
      // key joins it, so the position is copied only for a set to search.
      const WriteSet::value_type* pending = nullptr;
      if (!state_->writes.empty()) {
        if (has_position_) held_position_.assign(position_);
        pending = pending_.after(state_->writes, state_->shape, bounds_, has_position_ ? &held_position_ : nullptr);
      }
      if (!has_head_ && !committed_done_) {
        QUIVEL_TRY_ASSIGN(has_head_, committed_->next_view(head_));
        committed_done_ = !has_head_;
        // Whatever this transaction makes of the key, its commit must fail
        // if another commit changes the version it read.
        if (has_head_ && record_reads_ && state_->open) record_read(head_.key);
      }
      if (!has_head_ && !pending) return std::optional<KVView>();

      has_position_ = true;
      if (pending && (!has_head_ || std::string_view(pending->first) <= head_.key)) {
        if (has_head_ && head_.key == std::string_view(pending->first)) has_head_ = false;
        // Copied: the transaction may write before the next step.
        pending_key_.assign(pending->first);
        position_ = pending_key_;
        if (pending->second) return std::optional<KVView>(KVView{position_, *pending->second});
        continue;
      }
      position_ = head_.key;
      has_head_ = false;
      if (head_.value) return std::optional<KVView>(KVView{position_, *head_.value});
    }
  }

 private:
  // The first keys go into the read set one by one: a short scan, a lookup
  // of one row say, then costs no stretch. The scan passes every committed
  // key in its bounds in order, so the keys it read past them are those of
  // the stretch from the next one to its latest, which is the scan's own.
  void record_read(std::string_view key) {
    if (stretch_) {
      stretch_->last.assign(key);
      return;
    }
    std::lock_guard lock(state_->recording);
    if (keys_recorded_ < kKeysBeforeStretch) {
      state_->reads.insert(std::string(key));
      ++keys_recorded_;
      return;
    }
    auto range = std::make_shared<ReadRange>(ReadRange{std::string(key), std::string(key)});
    state_->sequencers.push_back(ScannedStretch{range});
    stretch_ = std::move(range);
  }

  CommittedWalkPtr committed_;
  std::shared_ptr<LsmTransaction::State> state_;
  ScanBounds bounds_;
  bool record_reads_;
  SSTableEntryView head_;  // the committed side's next key, when has_head_
  bool has_head_ = false;
  bool committed_done_ = false;
  // The key yielded or passed last, once has_position_: the committed
  // side's last key, or pending_key_.
  std::string_view position_;
  bool has_position_ = false;
  std::string pending_key_;
  std::string held_position_;  // the position as the write set's cursor takes it
  PendingCursor pending_;
  // The stretch this scan records into, held by the transaction's sequencers.
  std::shared_ptr<ReadRange> stretch_;
  std::size_t keys_recorded_ = 0;  // into the read set
};

}  // namespace

Result<KVScanPtr> LsmTransaction::scan_prefix(std::string_view prefix) { return scan(ScanBounds::for_prefix(prefix)); }

Result<KVScanPtr> LsmTransaction::scan_range(std::string_view start, std::string_view end) {
  if (end <= start) return KVScanPtr(std::make_unique<VectorScan>(std::vector<KVPair>{}));
  return scan(ScanBounds::for_range(start, end));
}

bool LsmTransaction::range_surely_empty(std::string_view start, std::string_view end) {
  if (!is_open() || !(start < end)) return false;
  State& s = *state_;
  const auto at = s.cursor.lower_bound(s.writes, start);
  if (at != s.writes.end() && std::string_view(at->first) < end) return false;
  {
    std::lock_guard lock(s.empty_mutex);
    if (s.empty.cover(start, end)) return true;
  }
  std::optional<std::string> stored_to;
  if (!committed_walk_surely_empty(*store_, ScanBounds::for_range(start, end), read_seq_, &stored_to)) return false;
  std::lock_guard lock(s.empty_mutex);
  s.empty.note(start, end, std::move(stored_to));
  return true;
}

Result<bool> LsmTransaction::read_first(std::string_view start, std::string_view end,
                                        absl::FunctionRef<void(const KVView& pair, bool more)> read) {
  if (range_surely_empty(start, end)) return false;
  return KVTransaction::read_first(start, end, read);
}

Result<KVScanPtr> LsmTransaction::scan(ScanBounds bounds) {
  if (!is_open()) return fail(Error::TxnClosed{});
  return KVScanPtr(std::make_unique<LsmTransactionScan>(open_committed_walk(*store_, bounds, read_seq_), state_,
                                                        std::move(bounds), mode_ == TxnMode::ReadWrite));
}

Result<void> LsmTransaction::commit_self() {
  if (!is_open()) return fail(Error::TxnClosed{});
  Result<void> r;
  State& s = *state_;
  released_ = freed_bytes_of(s.writes);
  if (!s.writes.empty() || !s.sequencers.empty()) {
    r = store_->commit_write_set(read_seq_, s.reads, {}, std::move(s.writes), std::move(s.sequencers), txn_id_,
                                 s.hnsw_writes);
  }
  end();
  return_freed_memory(released_);
  return r;
}

Result<void> LsmTransaction::rollback_self() {
  if (!is_open()) return fail(Error::TxnClosed{});
  released_ = freed_bytes_of(state_->writes);
  end();
  return_freed_memory(released_);
  return {};
}

Result<void> LsmTransaction::sequence_at_commit(CommitSequencer sequencer) {
  if (!is_open()) return fail(Error::TxnClosed{});
  if (mode_ != TxnMode::ReadWrite) return fail(Error::TxnReadOnly{});
  state_->sequencers.push_back(std::move(sequencer));
  return {};
}

Result<PendingWrites> LsmTransaction::journal_pending_writes() {
  if (!is_open()) return fail(Error::TxnClosed{});
  return copied_pending_writes(state_->writes.size(), [&](PendingWriteVisitor visit) {
    return visit_images(WriteRun(state_->writes.begin(), state_->writes.end()), visit);
  });
}

Result<bool> LsmTransaction::visit_pending_writes_in(const KeyStretch& stretch, PendingWriteVisitor visit) {
  if (!is_open()) return fail(Error::TxnClosed{});
  QUIVEL_TRY(visit_images(writes_in(state_->writes, stretch), visit));
  return true;
}

Result<void> LsmTransaction::visit_images(WriteRun writes, PendingWriteVisitor visit) {
  std::vector<EmptyStretches::View> known;
  {
    // Nothing notes a stretch while the writes are walked: they view it.
    std::lock_guard lock(state_->empty_mutex);
    known = state_->empty.joined();
  }
  return visit_known_empty(known, writes, visit,
                           [&](WriteRun run) { return store_->visit_with_images(read_seq_, run, visit); });
}

Result<void> LsmKV::visit_with_images(std::uint64_t read_seq, WriteRun writes, PendingWriteVisitor visit) const {
  const auto v = view();
  AscendingVisibleReads before_images(*this, *v, read_seq);
  WriteFetcher fetching(writes.begin(), writes.end());
  for (const auto& [key, after] : writes) {
    fetching.step();
    QUIVEL_TRY_ASSIGN(const MemTableVersion* before, before_images.get(key));
    const std::optional<std::string_view> image = before ? before->value : std::nullopt;
    QUIVEL_TRY(visit(key, image, after ? std::optional<std::string_view>(*after) : std::nullopt));
  }
  return {};
}

}  // namespace quivel_core
