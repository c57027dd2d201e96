#pragma once

// LsmKV: the on-disk backend of the key-value store. Commits go to the
// write-ahead log and the active memtable; full memtables are frozen and
// written to SSTables; converge brings the store to rest and, with a
// container, packs it into one file.
//
// Readers never wait for writers: every read takes the current LsmView, a
// shared, immutable picture of where committed data lives (active memtable,
// frozen memtables, SSTables), and keeps what it reads alive while it reads.
// Writers (commit, flush, converge) serialise on the commit lock and publish
// a new view with one pointer swap.
//
// Visibility: every version carries its commit sequence. A transaction reads
// at the sequence of the newest commit fully applied when it began, so a
// commit still in flight is never half seen.
//
// One file a concept: lsm_open.cpp opens and recovers the store,
// lsm_read.cpp answers point reads, lsm_scan.cpp walks a view in key order,
// lsm_commit.cpp commits a write set, lsm_large_commit.cpp one too large
// for the log, lsm_log.cpp keeps the log ring, lsm_flush.cpp writes
// memtables to tables and converges, lsm_merge.cpp merges tables, and
// lsm_transaction.cpp holds the transaction over them; lsm_kv.cpp keeps
// the state they share.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/compaction/sstable_meta.h"
#include "core/error.h"
#include "core/kv/empty_stretches.h"
#include "core/kv/kv.h"
#include "core/kv/memory.h"
#include "core/kv/range_guard.h"
#include "core/kv/write_cursor.h"
#include "core/lsm/background_merges.h"
#include "core/lsm/buffer_pool.h"
#include "core/lsm/config.h"
#include "core/lsm/dir_lock.h"
#include "core/lsm/memtable.h"
#include "core/lsm/metrics.h"
#include "core/lsm/reader_cache.h"
#include "core/lsm/sstable_reader.h"
#include "core/lsm/wal.h"

namespace quivel_core {

struct SSTableWriterOptions;
class LsmTransaction;
class LsmSnapshotScan;

// A frozen memtable waiting to become an SSTable, with the log position and
// commit sequence at which it was frozen: once it is an SSTable, the log
// before that position is no longer needed.
struct FrozenMemTable {
  std::shared_ptr<const ImmutableMemTable> table;
  std::uint64_t log_end = 0;
  std::uint64_t last_seq = 0;
};

// A table's file while views list it. A merge that replaces the table
// retires it, and the file goes when the last view that lists the table
// lets go: a read begun on an older view still finds it. A crash before
// then leaves a file no record lists, which the next open removes.
class TableFileLife {
 public:
  explicit TableFileLife(std::filesystem::path path) : path_(std::move(path)) {}
  ~TableFileLife();
  TableFileLife(const TableFileLife&) = delete;
  TableFileLife& operator=(const TableFileLife&) = delete;
  void retire() const { retired_.store(true, std::memory_order_release); }
  bool retired() const { return retired_.load(std::memory_order_acquire); }

 private:
  std::filesystem::path path_;
  mutable std::atomic<bool> retired_{false};
};

// One table of the level list with what reads need of it in memory, so a
// read rules the table out or reaches its file without checking it again.
struct LiveSSTable {
  SSTableMeta meta;
  std::shared_ptr<const SSTableLayout> layout;
  std::shared_ptr<const TableFileLife> file;
  // The deletion markers it holds, as far as known: the live-table record
  // keeps the count, a store written without the record does not.
  std::uint64_t deletions = 0;
};

using SSTableLevels = std::vector<std::vector<LiveSSTable>>;

// Where committed data lives at one moment. Never changed once published.
struct LsmView {
  std::shared_ptr<MemTable> active;
  std::vector<FrozenMemTable> frozen;  // oldest first
  std::shared_ptr<const SSTableLevels> levels;
};

struct ConvergeReport {
  std::uint64_t last_sequence = 0;
  std::uint64_t container_bytes = 0;
  std::uint64_t sstable_count = 0;
  std::uint64_t duration_ms = 0;
  bool container_written = false;
};

struct LsmRuntimeStats {
  std::vector<std::uint64_t> sstables_per_level;
  std::uint64_t wal_write_bytes = 0;
  std::uint64_t wal_sync_ms = 0;
  std::uint64_t memtable_size_bytes = 0;
  std::uint64_t memtable_flushes = 0;
  std::uint64_t sstable_read_bytes = 0;
  std::uint64_t compaction_bytes_written = 0;
  std::uint64_t compaction_count = 0;
  std::uint64_t converges = 0;
  std::uint64_t container_bytes_written = 0;
  std::uint64_t converge_ms_total = 0;
  std::uint64_t rehydrate_bytes = 0;
  double buffer_pool_hit_rate = 1.0;
  std::uint64_t buffer_pool_size_bytes = 0;
};

// The read sequences of live transactions; a flush keeps every version one
// of them may still read.
class SnapshotRegistry {
 public:
  std::uint64_t register_at(const std::atomic<std::uint64_t>& visible);
  void release(std::uint64_t seq);
  // The oldest registered sequence, or `fallback` when there is none.
  std::uint64_t oldest(std::uint64_t fallback) const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::size_t> counts_;
};

// A version found by a point read.
using LsmVersion = MemTableEntry;

class LsmKV : public std::enable_shared_from_this<LsmKV> {
 public:
  static Result<std::shared_ptr<LsmKV>> open_with_config(const std::filesystem::path& data_dir, LsmConfig config);
  ~LsmKV();
  LsmKV(const LsmKV&) = delete;
  LsmKV& operator=(const LsmKV&) = delete;

  LsmTransaction begin(TxnMode mode);

  // The newest version of `key` with seq <= read_seq, a deletion included.
  Result<std::optional<LsmVersion>> get_visible_at(std::string_view key, std::uint64_t read_seq) const;
  // Hands `visit` each of `writes` with its value visible at read_seq, in
  // key order: a transaction's pending writes with their before-images.
  Result<void> visit_with_images(std::uint64_t read_seq, WriteRun writes, PendingWriteVisitor visit) const;
  // Validates and applies one transaction; the write set is consumed.
  // `stretches` are read as scans read them (see ReadRange).
  // `hnsw_writes` counts the writes of "hnsw:" keys of transaction `txn_id`.
  Result<void> commit_write_set(std::uint64_t start_seq, const ReadSet& reads, const ReadRanges& stretches,
                                WriteSet writes, CommitSequencers sequencers = {}, std::uint64_t txn_id = 0,
                                std::uint64_t hnsw_writes = 0);
  // Whether `writes` with `more_bytes` of value added would commit as a
  // table rather than through the log: a transaction's change record,
  // which then goes into that table packed, is worth packing.
  bool commits_as_table_with(const WriteSet& writes, std::uint64_t more_bytes) const;
  // The stamp of a transaction that reads at `read_seq` (see HnswKeysStamp).
  std::optional<HnswKeysStamp> hnsw_keys_stamp(std::uint64_t txn_id, std::uint64_t hnsw_writes,
                                               std::uint64_t read_seq) const {
    return hnsw_commits_.stamp_of(txn_id, hnsw_writes, read_seq);
  }
  // Which store this is, for the process's life.
  std::uint64_t identity() const { return hnsw_commits_.store(); }

  // A forward walk at read_seq over the current view, for cursors that live
  // across calls. It reads nothing until its first step; a table that
  // cannot be read fails the step that reaches it.
  Result<std::unique_ptr<LsmSnapshotScan>> open_snapshot_scan(const ScanBounds& bounds,
                                                              std::uint64_t read_seq) const;

  // The read sequence of a new transaction: the newest commit fully applied.
  // It stays registered, so flushes keep what it reads, until end_read.
  std::uint64_t begin_read();
  void end_read(std::uint64_t read_seq);

  // Freezes the active memtable and writes every frozen memtable to an
  // SSTable, then converges: the binding's flush.
  Result<void> flush();
  // Brings the store to rest: every committed version in an SSTable, the
  // log trimmed, and with a container, the container written.
  Result<ConvergeReport> converge();
  // The embedded close: converges once; a failed close may be repeated. A
  // close that meets another one converging waits for it, and succeeds when
  // that one did or converges itself when that one failed.
  Result<void> close();

  // Merges tables on the calling thread until no merge is worth it (see
  // merge_policy.h), as a close does; the store merges in the background
  // otherwise. A fault a background merge threw is raised here.
  Result<void> settle_merges();

  LsmRuntimeStats runtime_stats() const;
  void set_cache_capacity_bytes(std::size_t bytes);
  // The byte budget of one query's buffering operators (PRAGMA
  // memory_limit); none: unbounded. The store itself is not limited.
  void set_query_memory_limit(std::optional<std::size_t> limit) {
    std::lock_guard lock(query_limit_mu_);
    query_limit_ = limit;
  }
  std::optional<std::size_t> query_memory_limit() const {
    std::lock_guard lock(query_limit_mu_);
    return query_limit_;
  }

  std::shared_ptr<const LsmView> view() const;
  // The shared reader of a table of the current view, opened on first use.
  Result<std::shared_ptr<const SSTableReader>> sstable_reader(std::uint64_t id) const;
  Result<std::shared_ptr<const SSTableReader>> sstable_reader(const LiveSSTable& table) const;

  const LsmConfig& config() const { return config_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::optional<std::filesystem::path>& container_path() const { return container_path_; }
  std::uint64_t next_sequence() const { return next_sequence_.load(); }
  std::uint64_t visible_sequence() const { return visible_seq_.load(std::memory_order_acquire); }
  std::uint64_t next_sstable_id() const { return next_sstable_id_.load(); }
  std::uint64_t next_txn_id() { return next_txn_id_.fetch_add(1); }
  SnapshotRegistry& snapshots() { return snapshots_; }
  LsmMetrics& metrics() const { return *metrics_; }
  BufferPool& buffer_pool() const { return *pool_; }

 private:
  friend class LsmTransaction;
  struct Recovered;
  LsmKV(std::filesystem::path data_dir, LsmConfig config, std::optional<std::filesystem::path> container,
        DirectoryLock lock, Recovered recovered);

  // Everything below requires commit_mu_.
  // The steps of commit_write_set, in order. Fails with TxnConflict when a
  // commit since start_seq changed what the transaction read or writes.
  Result<void> check_conflicts(std::uint64_t start_seq, const ReadSet& reads, const ReadRanges& stretches,
                               const WriteSet& writes, const CommitSequencers& sequencers);
  // Writes the batch of `commit_seq` to the log and its versions into the
  // active memtable, above the visible sequence; a batch that fails is
  // taken out of both. The answer is the view whose memtable took it.
  Result<std::shared_ptr<const LsmView>> log_and_insert(std::uint64_t commit_seq, WriteSet& writes);
  // Makes the commit visible to transactions that begin after it.
  void publish_commit(std::uint64_t commit_seq, std::uint64_t start_seq, std::uint64_t txn_id,
                      std::uint64_t hnsw_writes);
  // Flushes after a commit that filled `active`, the memtable it went into.
  void flush_if_full(const MemTable& active);
  // Makes room in the log for a frame of `frame_size` bytes: a full ring
  // has the memtables flushed, so that the active one is sealed before,
  // not while, the batch goes into it.
  Result<void> make_log_room_for(std::uint64_t frame_size);
  // Whether a commit whose frame takes `frame_size` bytes is too large for
  // the log: past this share of the ring it would have the memtables
  // flushed for room about every time, and past the ring it cannot go.
  static constexpr std::uint64_t kLogShareOfOneCommit = 4;
  bool commits_as_table(std::uint64_t frame_size) const;
  // Commits `writes` at `commit_seq` as a table of its own, listed in the
  // live-table record (lsm_large_commit.cpp says how); the answer is the
  // view that holds it. `writes` is emptied once the record holds them.
  Result<std::shared_ptr<const LsmView>> commit_as_table(std::uint64_t commit_seq, WriteSet& writes);
  // Appends and syncs one batch of `frame_size` bytes, in a log with room
  // for it (see WalWriter::append_with_stats for `encoded`); the answer is
  // where the log ended before it, for a commit that must cut the batch
  // off again.
  Result<std::uint64_t> append_batch(const WalEntry& entry, std::uint64_t frame_size,
                                     absl::FunctionRef<void(std::size_t)> encoded);
  // Cuts the log back to `end` after a commit that failed once its batch
  // was in the log, so that the batch does not come back after a restart:
  // when the log refuses, every later commit is refused; when there is no
  // memory to write its header with, the cut waits for retry_log_cut.
  void cut_log_tail(std::uint64_t end);
  // Makes a cut that waits before the log takes anything more; exhausted
  // memory still, when it cannot.
  void retry_log_cut();
  Result<void> make_log_room();
  void seal_active();
  // Writes the oldest frozen memtables to SSTables until `keep` are left
  // queued, then trims the log.
  Result<void> persist_frozen_beyond(std::size_t keep);
  struct TableFile;
  // How the store's settings shape every table it writes.
  SSTableWriterOptions writer_options() const;
  // Writes table `id` from `table` under its temporary name; safe beside
  // other such writes.
  Result<TableFile> write_table_file(std::uint64_t id, const ImmutableMemTable& table, std::uint64_t keep_from) const;
  // Gives a written table its name and its reader, for the level list.
  Result<LiveSSTable> install_table(TableFile file);
  // Makes `levels` the store's tables on disk: the live-table record
  // lists them, in their order, once this returns.
  Result<void> record_live_tables(const SSTableLevels& levels);
  Result<void> trim_log(std::uint64_t log_end, std::uint64_t last_seq);
  void refresh_memtable_size_metrics();
  // One merge of what merge_policy.h picks, if anything (lsm_merge.cpp);
  // the answer says whether one was made. Gives up once `stop` is set.
  Result<bool> merge_once(const std::atomic<bool>& stop);
  // The set of tables changed: the background thread looks for a merge.
  void wake_merges() {
    if (config_.background_merges) merges_.wake();
  }
  void publish(std::shared_ptr<const LsmView> view);
  Result<ConvergeReport> converge_locked();

  LsmConfig config_;
  std::filesystem::path data_dir_;
  std::filesystem::path sst_dir_;
  std::filesystem::path wal_path_;
  std::optional<std::filesystem::path> container_path_;
  DirectoryLock lock_;

  std::shared_ptr<LsmMetrics> metrics_;
  std::unique_ptr<BufferPool> pool_;

  mutable std::mutex view_mu_;
  std::shared_ptr<const LsmView> view_;

  mutable SSTableReaderCache readers_;

  std::mutex commit_mu_;
  WalWriter wal_;                      // under commit_mu_
  std::optional<Error> failed_;        // a log that could not be made consistent again; under commit_mu_
  std::optional<std::uint64_t> uncut_log_end_;  // where the log is to be cut back to; under commit_mu_
  bool dirty_ = false;                 // under commit_mu_
  bool container_current_ = false;     // under commit_mu_
  std::uint64_t checkpoint_timestamp_ms_ = 0;  // under commit_mu_
  std::atomic<bool> closed_{false};
  // Serialises close: a second close waits for the outcome of the first.
  std::mutex close_mu_;

  std::atomic<std::uint64_t> next_sequence_;
  std::atomic<std::uint64_t> visible_seq_;
  std::atomic<std::uint64_t> next_txn_id_{1};
  HnswCommitLog hnsw_commits_;  // recorded under commit_mu_
  std::atomic<std::uint64_t> next_sstable_id_;
  SnapshotRegistry snapshots_;

  mutable std::mutex query_limit_mu_;
  std::optional<std::size_t> query_limit_;  // under query_limit_mu_

  // One merge at a time, whether on the background thread or a caller's.
  std::mutex merge_mu_;
  // Last, so that its thread ends before anything it uses.
  BackgroundMerges merges_{[this](const std::atomic<bool>& stop) { return merge_once(stop); }};
};

// Walks the store in key order as one view showed it, yielding each key
// that has a version visible at the read sequence. It holds the view and
// the blocks it reads, so commits, flushes, merges and converges never
// wait for it: memtables it holds only gain versions newer than its read
// sequence, flushed and merged tables are new files, and a merged table's
// inputs stay on disk while a view lists them. Each source keeps its next
// candidate, so a step reads only from the sources it moves on, and a
// table's candidate points into the block it was decoded from: a step
// copies only the key and value it yields.
class LsmSnapshotScan {
 public:
  LsmSnapshotScan(std::shared_ptr<const LsmKV> store, std::shared_ptr<const LsmView> view, const ScanBounds& bounds,
                  std::uint64_t read_seq);
  LsmSnapshotScan(const LsmSnapshotScan&) = delete;
  LsmSnapshotScan& operator=(const LsmSnapshotScan&) = delete;
  ~LsmSnapshotScan();

  // The next key past the one returned last, with its newest version
  // visible at the read sequence (a deletion has no value); nullopt at the
  // end. An error leaves the scan where it was: the next call reads the
  // same block again.
  Result<std::optional<SSTableEntry>> next();
  // The same into `out`, whose strings keep their buffers from one step to
  // the next; false at the end. A long scan then allocates for no entry.
  Result<bool> next_into(SSTableEntry& out);

  std::size_t table_count() const { return tables_.size(); }

 private:
  friend class LsmKV;
  // One frozen memtable read forward from where its last step stopped:
  // the table never changes, so its position in the map stays valid.
  struct FrozenCursor {
    MemTableMap::const_iterator at;  // the entry after head's, once started
    bool started = false;
    std::optional<SSTableEntryView> head;  // into the table, which view_ holds
    bool done = false;
  };
  // One SSTable read forward, block by block.
  struct TableCursor {
    const LiveSSTable* table = nullptr;  // in view_, which the scan holds
    std::size_t next_block = 0;
    DataBlockPtr block;   // the block being read
    std::string scratch;  // its entries, when it is stored compressed
    SSTableEntryDecoder decoder{std::string_view()};
    std::string last_key;  // whose visible version was taken
    bool has_last_key = false;
    std::optional<SSTableEntryView> head;  // into `block` or `scratch`
    bool done = false;
  };

  bool passed(std::string_view key) const { return has_position_ && key <= std::string_view(position_); }
  void advance_frozen(std::size_t i);
  Result<void> advance_table(TableCursor& t);
  void advance_active();

  std::shared_ptr<const LsmKV> store_;
  std::shared_ptr<const LsmView> view_;
  std::string start_;
  std::optional<std::string> end_;  // exclusive; a prefix's end folded in
  std::uint64_t read_seq_;
  std::string position_;  // the key returned last, when has_position_
  bool has_position_ = false;

  // The active memtable offers no positioned search, only a copy of a
  // range, so it is read in runs of a bounded number of keys, each copied
  // over the entries of the one before; the first run is short, so a scan
  // that stops early copies little, and each later one doubles up to a cap.
  std::vector<SSTableEntry> active_run_;
  std::size_t active_filled_ = 0;
  std::size_t active_next_ = 0;
  std::size_t active_run_keys_ = 64;
  bool active_done_ = false;

  std::vector<FrozenCursor> frozen_;  // parallel to view_->frozen
  std::vector<TableCursor> tables_;
  // Tables with a candidate, as a min-heap by (key, table order): tables
  // wait for their merge a while, and a step should not visit every one.
  std::vector<std::size_t> heap_;
  // Tables whose candidate was taken and must move on first.
  std::vector<std::size_t> stale_tables_;
};

// A transaction on the LSM store: buffered writes, validated and applied at
// commit. It reads the store as it stood at begin.
class LsmTransaction final : public KVTransaction {
 public:
  // What the transaction's scans share with it: a scan records reads as it
  // goes and merges the pending writes as they stand at each step, also
  // when it outlives a move of the transaction.
  struct State {
    bool open = true;
    ReadSet reads;
    WriteSet writes;
    // Every change of writes before the end goes through it.
    WriteCursor cursor;
    // Changes whenever a key joins or leaves writes (see PendingCursor).
    std::uint64_t shape = 0;
    CommitSequencers sequencers;
    // Writes of "hnsw:" keys, for the stamp of what the transaction sees.
    std::uint64_t hnsw_writes = 0;
    // Taken by a scan while it records into reads and sequencers: the
    // scans of a statement's read-ahead step apart on threads.
    std::mutex recording;
    // Stretches the store was found to hold nothing of at begin, which stay
    // so for this transaction whatever later commits add: a statement's
    // next batch asks inside them, and its change record's before-images
    // there are known absent. Under their own lock, as the record's walks
    // run on threads at once.
    EmptyStretches empty;
    std::mutex empty_mutex;
  };

  LsmTransaction(std::shared_ptr<LsmKV> store, TxnMode mode);
  LsmTransaction(LsmTransaction&& other) noexcept;
  LsmTransaction& operator=(LsmTransaction&&) = delete;
  LsmTransaction(const LsmTransaction&) = delete;
  ~LsmTransaction() override;

  Result<std::optional<std::string>> get(std::string_view key) override;
  Result<void> put(std::string key, std::string value) override;
  Result<void> del(std::string key) override;
  Result<void> write_prepared_run(std::span<PreparedWrite> writes) override;
  // Streamed: each step reads only what it yields. A read-write
  // transaction records every committed key a step passes, a deletion
  // included; a read-only one, which never validates, records nothing.
  Result<KVScanPtr> scan_prefix(std::string_view prefix) override;
  Result<KVScanPtr> scan_range(std::string_view start, std::string_view end) override;
  // A range that neither the writes nor the store holds a key of is
  // answered without a scan; it records nothing, as its scan would.
  bool range_surely_empty(std::string_view start, std::string_view end) override;
  Result<bool> read_first(std::string_view start, std::string_view end,
                          absl::FunctionRef<void(const KVView& pair, bool more)> read) override;
  Result<void> commit_self() override;
  Result<void> rollback_self() override;
  // Every pending write with the committed value it replaces, as seen at begin.
  Result<PendingWrites> journal_pending_writes() override;
  // The same a write at a time, each before-image read as its turn comes.
  Result<bool> visit_pending_writes_in(const KeyStretch& stretch, PendingWriteVisitor visit) override;
  std::size_t pending_writes_hint() override { return is_open() ? state_->writes.size() : 0; }
  std::vector<std::string> pending_write_cuts(std::size_t parts) override {
    return is_open() ? cuts_of(state_->writes, parts) : std::vector<std::string>();
  }
  Result<void> sequence_at_commit(CommitSequencer sequencer) override;
  bool keeps_packed_values(std::size_t bytes) override {
    return is_open() && store_->commits_as_table_with(state_->writes, bytes);
  }
  std::optional<HnswKeysStamp> hnsw_keys_stamp() override {
    if (!is_open()) return std::nullopt;
    return store_->hnsw_keys_stamp(txn_id_, state_->hnsw_writes, read_seq_);
  }
  std::optional<SnapshotStamp> snapshot_stamp() override {
    if (!is_open() || mode_ != TxnMode::ReadOnly) return std::nullopt;
    return SnapshotStamp{store_->identity(), read_seq_};
  }

  TxnMode mode() const { return mode_; }
  bool has_pending_writes() const { return is_open() && !state_->writes.empty(); }
  std::uint64_t start_sequence() const { return read_seq_; }
  std::uint64_t txn_id() const { return txn_id_; }
  const ReadSet& read_set() const { return state_->reads; }
  const WriteSet& write_set() const { return state_->writes; }

 private:
  Result<KVScanPtr> scan(ScanBounds bounds);
  // The writes of `writes` with their before-images, in key order.
  Result<void> visit_images(WriteRun writes, PendingWriteVisitor visit);
  bool is_open() const { return state_ && state_->open; }
  void end();

  std::shared_ptr<LsmKV> store_;
  TxnMode mode_;
  std::uint64_t read_seq_ = 0;
  std::uint64_t txn_id_ = 0;
  std::shared_ptr<State> state_;
  // What the write set held when the transaction ended. The statement above
  // lets go of about as much again (its input, its journal's copies) once
  // the transaction is done with: a large one is handed back then too.
  std::size_t released_ = 0;
};

}  // namespace quivel_core
