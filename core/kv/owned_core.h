#pragma once

// What the session-owned transactions of both backends share: the state
// behind one mutex (write buffer, read set, savepoints, the closed and
// cursor-open flags), its checks, and the cursor that merges the store's
// entries with the pending writes. A backend supplies the stored side:
// point reads, the stored entries a cursor walks, and the commit.
//
// No owned cursor holds a lock of its store between calls, and none makes
// a commit wait: each reads the snapshot its transaction keeps readable.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/kv/empty_stretches.h"
#include "core/kv/kv.h"
#include "core/kv/memory.h"
#include "core/kv/memory_scan.h"
#include "core/kv/owned.h"
#include "core/kv/range_guard.h"
#include "core/kv/write_cursor.h"
#include "core/read_write_lock.h"

namespace quivel_core {

// A savepoint: what rolling back to it restores.
struct OwnedSavepoint {
  std::uint64_t id = 0;
  WriteSet write_set;
  CommitSequencers::Mark sequencers;
};

// One change of the write set under a statement mark: where its key ends
// in the log's key bytes, and the key's entry before the change (none
// where the write set did not hold the key).
struct StatementUndoEntry {
  std::size_t key_end = 0;
  std::optional<WriteValue> before;
};

// What rolling back to the open statement mark restores: each change of
// the write set since, oldest first, and the number of sequencers. The
// keys lie end to end in one string, which spares each write of a
// statement an allocation of its own.
struct StatementUndo {
  std::vector<StatementUndoEntry> entries;
  std::string keys;
  CommitSequencers::Mark sequencers;
  std::uint64_t mark = 0;  // 0: no mark is open
};

struct OwnedTxnState {
  std::vector<OwnedSavepoint> savepoints;  // oldest first
  ReadSet read_set;
  // What the cursors' long walks read, as stretches; see PassedKeys.
  ReadRanges read_stretches;
  WriteSet write_set;
  CommitSequencers sequencers;
  // The changes of write_set go through it.
  WriteCursor writes;
  // Writes of "hnsw:" keys, and rollbacks that undid any, for the stamp of
  // what the transaction sees: it only grows.
  std::uint64_t hnsw_writes = 0;
  StatementUndo statement;
  std::uint64_t next_statement_mark = 1;
  std::uint64_t txn_id = 0;
  std::uint64_t next_savepoint_id = 1;
  TxnMode mode = TxnMode::ReadOnly;
  bool cursor_open = false;
  std::uint8_t closed = kTxnOpen;  // kTxnCommitted as soon as a commit is accepted
};

// The state behind its mutex, shared by a transaction and its cursor, so a
// cursor outliving its transaction object still sees how it ended. A
// backend adds what keeps its snapshot readable.
struct OwnedTxnShared {
  virtual ~OwnedTxnShared() = default;
  // Lets the store drop what only this transaction could still read;
  // called under the mutex when the transaction ends.
  virtual void end_snapshot() {}

  // Taken alone several times for each row a statement writes, and shared
  // only by the walks of the pending writes, which a commit runs on
  // several threads at once.
  ReadWriteLock mutex;
  OwnedTxnState state;
};

// A key a cursor step passes: with its value, or without one where the key
// is deleted.
struct OwnedCursorEntry {
  std::string key;
  std::optional<std::string> value;
  friend bool operator==(const OwnedCursorEntry&, const OwnedCursorEntry&) = default;
};

// The stored side of a cursor: the store's keys inside the bounds in
// ascending order, each with its newest version the transaction can see
// (deleted keys may appear, without a value).
class OwnedStoredSource {
 public:
  virtual ~OwnedStoredSource() = default;
  // The next key after the one returned last; nullopt at the end. After an
  // error the next call tries the same place again.
  virtual Result<std::optional<OwnedCursorEntry>> next() = 0;
  // next into `out`, whose strings a source may write over; false at the end.
  virtual Result<bool> next_into(OwnedCursorEntry& out) {
    auto entry = next();
    if (!entry) return std::unexpected(std::move(entry).error());
    if (!*entry) return false;
    out = std::move(**entry);
    return true;
  }
};

using OwnedStoredSourcePtr = std::unique_ptr<OwnedStoredSource>;

// Records the stored keys one walk of a stored source passes, in
// ascending order, for the commit to check. The first few go into the read
// set one by one, so a lookup of a row costs no stretch; the keys after
// them make one stretch from the first to the latest, which a store checks
// as every key in between that a source of the snapshot yields: a key copy
// a step where a key each would cost a hash insert and an allocation.
class PassedKeys {
 public:
  void record(OwnedTxnState& st, const std::string& key);

 private:
  std::size_t one_by_one_ = 0;
  std::optional<std::size_t> stretch_;  // in st.read_stretches
};

// The cursor of every owned transaction. Stored keys it passes are recorded
// as reads; a pending write replaces the stored version of its key.
class OwnedCursor final : public OwnedKVScan {
 public:
  OwnedCursor(std::shared_ptr<OwnedTxnShared> shared, ScanBounds bounds, OwnedStoredSourcePtr source);
  ~OwnedCursor() override;
  OwnedCursor(const OwnedCursor&) = delete;
  OwnedCursor& operator=(const OwnedCursor&) = delete;

  // The next live entry; deleted keys are skipped.
  Result<std::optional<KVPair>> next_entry() override;
  Result<bool> next_entry_into(KVPair& slot) override;
  Result<void> close() override;

  // The next key from the store or the write set, deleted keys included;
  // nullopt at the end, which finishes the cursor.
  Result<std::optional<OwnedCursorEntry>> step();

 private:
  void finish();
  // step into `out`, false at the end. The strings `out` held go to the
  // next read of the source, so that a caller handing back the same entry
  // step after step reads without allocating.
  Result<bool> step_into(OwnedCursorEntry& out);

  std::shared_ptr<OwnedTxnShared> shared_;
  ScanBounds bounds_;
  OwnedStoredSourcePtr source_;  // null once finished
  std::optional<OwnedCursorEntry> stored_;  // read from the source, not passed yet
  bool stored_done_ = false;
  OwnedCursorEntry spare_;  // strings for the next read of the source
  // The write set holds still while the cursor is open: writes, savepoints
  // and the transaction's end are refused until it closes.
  PendingCursor pending_;
  std::optional<std::string> position_;
  PassedKeys passed_;
};

class OwnedSnapshotScan;

// Disjoint ranges of keys, each start to end (none: no end).
using KeyRanges = std::map<std::string, std::optional<std::string>, std::less<>>;

// The sixteen operations of an owned transaction over a backend's hooks.
class OwnedTransactionCore : public OwnedKVTransaction {
 public:
  ~OwnedTransactionCore() override;

  std::uint64_t id() const final { return id_; }
  TxnMode mode() const final { return mode_; }
  OwnedTransactionCore* core() final { return this; }
  Result<std::optional<std::string>> get(std::string_view key) final;
  Result<std::optional<HeldValue>> get_held(std::string_view key) final;
  Result<void> put(std::string key, std::string value) final;
  Result<void> del(std::string key) final;
  void keep_unpacked(std::string_view key) final;
  // KVTransaction::rewrite of the adapter: the read and the write under
  // one taking of the state, as get() then put() would make them.
  Result<void> rewrite(std::string key, KVTransaction::Rewrite next);
  Result<std::uint64_t> create_savepoint() final;
  Result<void> rollback_to_savepoint(std::uint64_t id) final;
  Result<void> release_savepoint(std::uint64_t id) final;
  Result<StatementMark> mark_statement() final;
  Result<void> rollback_to_statement_mark(StatementMark mark) final;
  Result<void> release_statement_mark(StatementMark mark) final;
  Result<OwnedKVScanPtr> scan_prefix(std::string_view prefix) final;
  Result<OwnedKVScanPtr> scan_range(std::string_view start, std::string_view end) final;
  Result<OwnedKVScanPtr> scan_from(std::string_view start) final;
  // The write set with before-images: each key's value in the snapshot,
  // which is what the transaction saw before its first write of the key.
  Result<PendingWrites> journal_pending_writes() final;
  // The same in place, under the state mutex, shared, for the whole walk:
  // a large write set is walked in stretches on several threads at once.
  Result<bool> visit_pending_writes_in(const KeyStretch& stretch, PendingWriteVisitor visit) final;
  std::size_t pending_writes_hint() final;
  std::vector<std::string> pending_write_cuts(std::size_t parts) final;
  Result<void> sequence_at_commit(CommitSequencer sequencer) final;
  std::optional<HnswKeysStamp> hnsw_keys_stamp() final;
  std::optional<SnapshotStamp> snapshot_stamp() final;
  Result<void> commit() final;
  Result<void> rollback() final;

  Result<OwnedKVScanPtr> open_cursor(ScanBounds bounds);

  // A scan for a KVTransaction view of this transaction (the adapter's):
  // what the range holds at the call, whatever the transaction does while
  // the scan is open, and the reads a cursor over the whole range records.
  // It reads as it goes rather than copying the range when it opens.
  Result<KVScanPtr> snapshot_scan(ScanBounds bounds);
  // KVTransaction::read_first of the adapter over such a scan, with the
  // same reads and results and no scan made: a range that neither the
  // write set nor the store holds a key of, the lookup of a key a load is
  // about to write, opens no cursor at all.
  Result<bool> read_first(std::string_view start, std::string_view end,
                          absl::FunctionRef<void(const KVView& pair, bool more)> read);
  // KVTransaction::range_surely_empty of the adapter: the test read_first
  // makes before it opens a cursor, over [start, end).
  bool surely_empty(std::string_view start, std::string_view end);

 protected:
  // `shared` holds the id and mode already.
  explicit OwnedTransactionCore(std::shared_ptr<OwnedTxnShared> shared);

  // The stored value of `key` as this transaction sees it. Sets `record`
  // when the read must be validated at commit. Runs under the state mutex.
  virtual Result<std::optional<std::string>> read_stored(std::string_view key, bool& record) = 0;
  // The same as the store holds it (KVTransactionBase::get_held); this
  // default reads it through read_stored.
  virtual Result<std::optional<HeldValue>> read_stored_held(std::string_view key, bool& record);
  virtual Result<OwnedStoredSourcePtr> open_source(const ScanBounds& bounds) = 0;
  // True when a source over [start, end) would yield nothing; false where
  // that is not known for certain. When true, `stored_to` tells how far
  // the store holds nothing the snapshot sees: up to that key, or past
  // every key when none. Runs without the state mutex, while the
  // transaction's cursor is taken.
  virtual bool source_surely_empty(std::string_view /*start*/, std::string_view /*end*/,
                                   std::optional<std::string>& /*stored_to*/) {
    return false;
  }
  // Validates and applies the writes of a read-write transaction that has
  // some writes or sequencers; the transaction is closed already, its
  // snapshot still held (a backend may let go of it once it has checked).
  virtual Result<void> commit_writes(ReadSet reads, ReadRanges stretches, WriteSet writes,
                                     CommitSequencers sequencers) = 0;
  // Hands `visit` each of `writes` with its value in the snapshot, in key
  // order. The images are read when the journal asks, not as each key is
  // first written: a bulk load would otherwise look up every key it adds
  // a second time, and hold a copy of the write set's keys. A written key
  // is checked for conflicts at commit whatever was read of it, so reading
  // its image later changes no outcome. Runs under the state mutex, with
  // the snapshot held.
  virtual Result<void> visit_images(WriteRun writes, PendingWriteVisitor visit) = 0;
  // The store's stamp for this transaction with `hnsw_writes` such writes
  // (see HnswKeysStamp); none proves nothing. Runs under the state mutex.
  virtual std::optional<HnswKeysStamp> stamp_of(std::uint64_t /*hnsw_writes*/) { return std::nullopt; }
  // The store and the snapshot this transaction reads at (see SnapshotStamp).
  virtual SnapshotStamp snapshot_of() const = 0;
  // What `ask` answers of the write set as it stands, read under the state
  // mutex, shared; false once the transaction has ended.
  bool ask_write_set(absl::FunctionRef<bool(const WriteSet& writes)> ask);
  // The count the commit of the writes goes by; commit_writes reads it.
  std::uint64_t committed_hnsw_writes() const { return committed_hnsw_writes_; }

 private:
  friend class OwnedSnapshotScan;

  // What an operation that changes what the open snapshot scans would read
  // on (Fill), or that their cursor would refuse (Park), does to them first.
  enum class Settle : std::uint8_t { Park, Fill };

  // A point read of `key`, as a Value made from its bytes: the write set's
  // value, else `read(key, record)`'s, the read recorded where it asks.
  template <class Value, class ReadStored>
  Result<std::optional<Value>> read_key(std::string_view key, ReadStored read);
  Result<void> write(std::string key, std::optional<std::string> value);
  // write() once the state is taken and the scans settled.
  Result<void> write_locked(OwnedTxnState& st, std::string key, std::optional<std::string> value);
  Result<OwnedKVScanPtr> open_unsettled_cursor(ScanBounds bounds);
  // Nothing where the operation is refused whatever the scans do: the
  // transaction ended, or a cursor not of a snapshot scan is open. A Fill
  // that fails leaves the scans as they were.
  Result<void> settle_scans(Settle how);
  void park_scans();
  // Before the transaction ends: the scans read their rest, or keep the
  // error that stopped them.
  void fill_or_abandon_scans();
  // Whether a commit now would validate its reads.
  bool commit_validates_reads();
  // A scan released before the end of `bounds`, after reading up to `last`
  // (none: no key yet).
  void note_released(const ScanBounds& bounds, const std::optional<std::string>& last);
  // A scan let go of before its range ends, after reading up to `last`:
  // it reads on a few pairs through `cursor` (null: none), which may end
  // the range, and notes what it leaves unread.
  void release_scan(const ScanBounds& bounds, OwnedKVScanPtr& cursor, std::optional<std::string>& last);
  Result<void> record_unread();
  Result<void> record_stored_keys(const std::string& start, const std::optional<std::string>& end);

  std::shared_ptr<OwnedTxnShared> shared_;
  std::uint64_t id_;
  TxnMode mode_;
  // The snapshot scans still reading from the transaction, and the one
  // holding its cursor. Only the step that runs the transaction uses them,
  // as it does the scans.
  std::vector<OwnedSnapshotScan*> snapshot_scans_;
  OwnedSnapshotScan* cursor_holder_ = nullptr;
  // What snapshot scans released before their end left unread. A cursor
  // over their whole range would have recorded the stored keys there as
  // reads, so a commit that validates reads records them first, but for
  // the parts such scans read (statements that read in batches start each
  // batch's scan inside the range the last one left).
  KeyRanges unread_;
  KeyRanges released_read_;
  // Stretches the store was found to hold nothing of at the snapshot,
  // which never changes: they stay empty for this transaction, whatever
  // later commits add. Used under the state mutex.
  EmptyStretches empty_;
  // A released scan could not note its range (an allocation failed): no
  // commit can show its reads unchanged.
  bool unread_lost_ = false;
  std::uint64_t committed_hnsw_writes_ = 0;
};

}  // namespace quivel_core
