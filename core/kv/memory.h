#pragma once

// MemoryKV: the backend of every in-memory database. An ordered map of
// committed data shared by all transactions of the process, optimistic
// transactions validated at commit, and an optional byte limit.
//
// Each key keeps a short chain of committed versions. The newest is what a
// new transaction sees; older ones stay only while a pinned snapshot (an
// open transaction, scan or cursor) can still see them, so a transaction
// reads the store as of its start however long it runs, and no reader holds
// a lock between calls: commits never wait for scans or cursors.
//
// Two files can be attached at construction: a commit log that every
// commit appends its writes to, and an SSTable file that flush() writes a
// copy of the committed data to. Memory stays the whole truth: nothing loads
// either file, and reads never fall back to the SSTable file.

#include <absl/container/btree_map.h>
#include <absl/container/inlined_vector.h>
#include <absl/functional/function_ref.h>
#include <absl/types/compare.h>

#include <atomic>
#include <compare>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_arena.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/hash_table.h"
#include "core/inline_key.h"
#include "core/kv/kv.h"
#include "core/kv/packed_value.h"
#include "core/kv/range_guard.h"
#include "core/kv/version_chain.h"
#include "core/log/wal.h"
#include "core/slab_heap.h"

namespace quivel_core {

class MemoryKV;
class SstableReader;

// Keys a transaction read from committed data, checked again at commit.
using ReadSet = FlatHashSet<std::string>;

// A stretch of committed data a transaction's scan passed from end to end:
// every key in [first, last] that the transaction's snapshot holds was
// read. A scan keeps one up to date at the cost of a key copy per step,
// where recording each key costs a hash insert, and a commit checks it in
// one walk over the data.
struct ReadRange {
  std::string first;
  std::string last;
};
using ReadRanges = std::vector<ReadRange>;

// The keys a scan of a store's transaction records one by one before it
// records a stretch: a short scan, a lookup of one row say, costs none.
inline constexpr std::size_t kKeysBeforeStretch = 32;

// Keeps the committed versions visible at `version` while it lives.
class SnapshotPin {
 public:
  SnapshotPin(std::shared_ptr<const MemoryKV> store, std::uint64_t version)
      : store_(std::move(store)), version_(version) {}
  ~SnapshotPin();
  SnapshotPin(const SnapshotPin&) = delete;
  SnapshotPin& operator=(const SnapshotPin&) = delete;

  std::uint64_t version() const { return version_; }
  const std::shared_ptr<const MemoryKV>& store() const { return store_; }

 private:
  std::shared_ptr<const MemoryKV> store_;
  std::uint64_t version_;
};

using SnapshotPinPtr = std::shared_ptr<const SnapshotPin>;

// Where a scan looks: keys from `start` (inclusive) that begin with
// `prefix` when there is one and are below `end` when there is one.
struct ScanBounds {
  std::string start;
  std::optional<std::string> prefix;
  std::optional<std::string> end;
  // The reader wants the keys alone: the values are left empty.
  bool keys_only = false;

  static ScanBounds for_prefix(std::string_view prefix);
  static ScanBounds for_range(std::string_view start, std::string_view end);
  static ScanBounds from(std::string_view start);

  // Whether a key at or after `start` is still inside.
  bool admits(std::string_view key) const {
    if (prefix && !key.starts_with(*prefix)) return false;
    return !end || key < std::string_view(*end);
  }
};

struct MemoryKVParams {
  std::optional<std::size_t> memory_limit;
  // An open log that every commit appends to and syncs; none by default.
  std::unique_ptr<log::wal::WalWriter> log = nullptr;
  // Where flush() writes the SSTable file; none by default.
  std::optional<std::filesystem::path> sstable_path = std::nullopt;
};

struct MemoryRuntimeStats {
  std::uint64_t total_bytes = 0;
  std::uint64_t kv_bytes = 0;
  std::uint64_t index_bytes = 0;
};

class MemoryTransaction;

class MemoryKV : public std::enable_shared_from_this<MemoryKV> {
  // A committed version; its value's bytes are in the store's arena, or
  // packed, its data then pointing at the PackedValue (bytes_of reads both).
  using Version = CommittedVersion;
  using Chain = VersionChain;
  using KeyOrder = BytewiseOrder;
  using Key = InlineKey;
  // An entry is 48 bytes: absl's 256-byte nodes would hold five, and a
  // point read of a large store would miss the cache at each of some
  // fifteen levels. Nodes of twenty-one keep it five or six deep.
  // Its nodes come from the store's own slabs.
  using Data = WideBtreeMap<Key, Chain, KeyOrder, 1024, SlabAllocator<std::pair<const Key, Chain>>>;

 public:
  // Where one reader's last point read ended in the committed data. A
  // statement reads the rows it has just scanned in ascending key order,
  // and each such read steps on from the last instead of searching a map
  // of every key; a commit that applies writes makes the cursor stale, and
  // the next read searches again.
  class ReadCursor {
   private:
    friend class MemoryKV;
    Data::const_iterator at_;  // the lower bound of last_key_
    std::string last_key_;
    std::uint64_t generation_ = 0;
    bool valid_ = false;
  };

  static std::shared_ptr<MemoryKV> new_with_params(MemoryKVParams params);

  MemoryTransaction begin(TxnMode mode);

  // Registers the current commit version as a snapshot.
  SnapshotPinPtr pin_snapshot() const;
  std::uint64_t next_txn_id() { return next_txn_id_.fetch_add(1); }
  // The version of the latest commit that is visible to new transactions.
  std::uint64_t commit_version() const { return visible_version_.load(std::memory_order_acquire); }

  // The committed value visible at `snapshot`.
  std::optional<std::string> read_at(std::string_view key, std::uint64_t snapshot) const;
  // The same, starting from where `cursor` left off, which it then marks.
  std::optional<std::string> read_at(std::string_view key, std::uint64_t snapshot, ReadCursor& cursor) const;
  // The same as the store holds it: a packed value is handed over packed.
  std::optional<HeldValue> read_held_at(std::string_view key, std::uint64_t snapshot, ReadCursor& cursor) const;
  // Hands `take` the first committed pair visible at `snapshot` from
  // `from` (past it unless `inclusive`) below `end`, with whether another
  // visible pair below `end` follows it; false when there is none. `take`
  // runs under the data lock and reads nothing of the store.
  bool first_at(std::string_view from, bool inclusive, std::string_view end, std::uint64_t snapshot,
                absl::FunctionRef<void(std::string_view key, std::string_view value, bool more)> take) const;
  // Hands `visit` each committed key of [from, end) visible at `snapshot`,
  // in order, until it returns false. `visit` runs under the data lock and
  // reads nothing of the store.
  void visit_keys_at(std::string_view from, std::string_view end, std::uint64_t snapshot,
                     absl::FunctionRef<bool(std::string_view key)> visit) const;
  // Whether no committed pair of [from, end) is visible at `snapshot`.
  // When none is, `stored_to` is set to where the stretch from `from` that
  // holds no key at all ends: the first key stored at or after `from`
  // (none: past the last), or `end` where keys of the range are stored but
  // none is visible. Later commits add only what `snapshot` does not see,
  // so the stretch stays empty for it.
  bool none_visible(std::string_view from, std::string_view end, std::uint64_t snapshot,
                    std::optional<std::string>& stored_to) const;
  // Hands `visit` each of `writes` in key order with the committed value
  // visible at `snapshot` as its before-image, read in place by a walk of
  // the data alongside the writes. The data lock is held across a batch of
  // keys at a time and let go between batches, so that a large write set
  // keeps no commit waiting long; `visit` must not call the store.
  Result<void> visit_written(WriteRun writes, std::uint64_t snapshot, PendingWriteVisitor visit) const;
  // Appends to `out` up to `max` pairs visible at `snapshot` inside `bounds`,
  // past `after` (or from bounds.start when null). False once the bounds are
  // exhausted.
  bool scan_at(const ScanBounds& bounds, const std::string* after, std::uint64_t snapshot, std::size_t max,
               std::vector<KVPair>& out) const;
  // The same written over `out` from its first entry, whose strings keep
  // their buffers, for a reader that refills one batch; `filled` is set to
  // the pairs written and the entries past them are left as they were.
  bool scan_into(const ScanBounds& bounds, const std::string* after, std::uint64_t snapshot, std::size_t max,
                 std::vector<KVPair>& out, std::size_t& filled) const;

  // Validates the read set and the stretches scans read, and the write set,
  // against versions committed after `start_version`, runs the sequencers,
  // and applies the writes as one new version. `snapshot` pins the start
  // version, so that what each stretch held then is still there to compare
  // with; it is let go once validation is done.
  // `hnsw_writes` counts the transaction's writes of "hnsw:" keys.
  Result<void> commit(std::uint64_t txn_id, std::uint64_t start_version, const ReadSet& reads,
                      const ReadRanges& ranges, SnapshotPinPtr snapshot, WriteSet writes,
                      CommitSequencers sequencers, std::uint64_t hnsw_writes = 0);
  // The stamp of a transaction that reads at `snapshot` (see HnswKeysStamp).
  std::optional<HnswKeysStamp> hnsw_keys_stamp(std::uint64_t txn_id, std::uint64_t hnsw_writes,
                                               std::uint64_t snapshot) const {
    return hnsw_commits_.stamp_of(txn_id, hnsw_writes, snapshot);
  }
  // Which store this is, for the process's life.
  std::uint64_t identity() const { return hnsw_commits_.store(); }

  // Whether commits are logged: the log then takes every value's bytes.
  bool logs_writes() const { return log_ != nullptr; }

  Result<void> check_memory_limit(std::size_t additional) const;
  void set_memory_limit(std::optional<std::size_t> limit);
  std::optional<std::size_t> memory_limit() const;
  // Key plus value bytes of the newest committed value of every key.
  std::size_t used_bytes() const;
  MemoryRuntimeStats runtime_stats() const;

  // Writes the committed data as of now to the SSTable file, validates the
  // file and installs it for sstable_get, replacing the previous one; a
  // failure leaves the previous one installed. Without an SSTable path it
  // does nothing.
  Result<void> flush();
  // The key's value in the installed SSTable file; absent without one.
  Result<std::optional<std::string>> sstable_get(std::string_view key) const;
  const std::optional<std::filesystem::path>& sstable_path() const { return sstable_path_; }

  // Committed versions kept for snapshots beyond the newest of each key.
  std::size_t retained_versions() const;
  // Bytes of the blocks that hold the committed values, dead ones included.
  std::size_t value_arena_bytes() const;

  // A value a commit puts that is long enough to pack, and whether its
  // writer asked for it to be kept unpacked.
  struct LongValue {
    std::string key;
    bool unpacked = false;
  };

 private:
  friend class SnapshotPin;

  explicit MemoryKV(MemoryKVParams params);
  // Calls `emit(key, value)` for up to `max` pairs of scan_at, under the
  // data lock; scan_at's answer.
  template <class Emit>
  bool visit_at(const ScanBounds& bounds, const std::string* after, std::uint64_t snapshot, std::size_t max,
                Emit emit) const;
  // The steps of commit(), in its order. The checks fail with TxnConflict
  // on a commit since `start_version` that the transaction's reads, writes,
  // scanned stretches or range guards meet.
  bool changed_since(Data::const_iterator it, std::string_view key, std::uint64_t start_version) const;
  bool written_since(Data::const_iterator it, std::string_view key, std::uint64_t start_version) const;
  Result<void> check_read_and_written_keys(std::uint64_t start_version, const ReadSet& reads,
                                           const WriteSet& writes) const;
  Result<void> check_read_stretches(std::uint64_t start_version, const ReadRanges& ranges) const;
  Result<void> check_range_guards(std::uint64_t start_version, const CommitSequencers& sequencers) const;
  // Key plus value bytes the writes add, less those of the values they replace.
  std::int64_t size_change(const WriteSet& writes) const;
  // Places every write as a version under the data lock; memory running out
  // part-way takes the placed versions and the log's group back and rethrows.
  // With `replaced`, no snapshot can read a version the writes replace: a
  // key's lone version is overwritten in place and kept there for
  // dropping once the commit is published. The writes applied leave
  // `writes` as they go, but for those prune_written must visit. How many
  // writes met a key already there and left it a version to prune.
  std::size_t apply_writes(WriteSet& writes, std::uint64_t version, std::unique_lock<std::shared_mutex>& lock,
                           std::uint64_t log_mark, std::vector<Version>* replaced);
  // Versions pinned snapshots read at, ascending, the store's own pin past
  // every version included.
  using PinnedVersions = absl::InlinedVector<std::uint64_t, 8>;
  // Drops the versions of the keys written that no snapshot reads (those
  // below `floor` alone without `pins`), and those below `floor` of keys
  // left waiting since earlier commits; `met` is apply_writes' count.
  void prune_written(const WriteSet& writes, std::uint64_t version, std::uint64_t floor, const PinnedVersions* pins,
                     std::size_t met);
  void account_size_change(std::int64_t delta);
  // Appends the commit's writes as one synced group; a failed group is cut
  // off the log again.
  Result<void> write_wal(std::uint64_t txn_id, const WriteSet& writes);
  void unpin(std::uint64_t version) const;
  // Publishes `version` to new transactions and returns the oldest version
  // any snapshot can still read at; `pins` gets the pinned versions, or is
  // left null when there was no memory to list them.
  std::uint64_t publish(std::uint64_t version, std::optional<PinnedVersions>& pins);
  // The same, with snapshots_mutex_ held by the caller.
  std::uint64_t publish_locked(std::uint64_t version, std::optional<PinnedVersions>& pins);
  // Drops versions no snapshot at or above `floor` can see, and with `pins`
  // those none of them reads, the newest kept; false when the key is left
  // with no version at all.
  bool prune(Chain& chain, std::uint64_t floor, const PinnedVersions* pins = nullptr);
  void prune_key(const std::string& key, std::uint64_t floor);
  // Counts a version's bytes out of the live ones of the arena, and frees
  // them at once when the arena keeps them whole or they are packed.
  void drop_value(const Version& v) {
    if (!v.has_value()) return;
    arena_live_ -= v.size;
    release_bytes(v);
  }
  void release_bytes(const Version& v);
  // A version of `value` (a deletion when null) with its bytes in the
  // arena, taken from the string where the arena keeps it whole.
  Version make_version(std::uint64_t version, WriteValue& value);
  // A version of a value the commit's writes hold packed; under the data lock.
  Version make_packed_version(std::uint64_t version, std::shared_ptr<const PackedValue> packed);
  // Packs the values that the commit of `version` placed, where
  // that pays and memory allows; under the commit lock, after the apply.
  void pack_values(const std::vector<LongValue>& values, std::uint64_t version);
  // The version's packed value, when it has one.
  const PackedValue* packed_of(const Version& v) const { return shared_packed_of(v).get(); }
  const std::shared_ptr<const PackedValue>& shared_packed_of(const Version& v) const {
    static const std::shared_ptr<const PackedValue> kNone;
    if (v.size < PackedValue::kPackFrom || packed_.empty()) return kNone;
    const auto it = packed_.find(v.data);
    return it == packed_.end() ? kNone : it->second;
  }
  // The entry of `key` or the one after it, found from where `cursor` left
  // off, which it then marks; under the data lock.
  Data::const_iterator seek(std::string_view key, ReadCursor& cursor) const;
  // The bytes of a version that holds a value: in place, or unpacked into
  // `unpacked`, which they then last as long as.
  std::string_view bytes_of(const Version& v, std::string& unpacked) const {
    const PackedValue* packed = packed_of(v);
    if (packed == nullptr) return v.value();
    packed->unpack(unpacked);
    return unpacked;
  }
  // Copies the live values into a new arena once the old one holds dead
  // bytes past a quarter of the live ones, and lets the old one go; under
  // the data lock.
  void compact_values();
  // The newest version of an entry, when it holds a value.
  static const Version* newest_value(const Chain& chain) {
    const Version& newest = chain.back();
    return newest.has_value() ? &newest : nullptr;
  }
  // The value of `chain` visible at `snapshot`.
  std::optional<std::string> visible_value(const Chain& chain, std::uint64_t snapshot) const;
  // The same in place; null when the key holds no value at `snapshot`.
  // Here rather than beside the reads: commits check stretches with it.
  static const Version* visible_at(const Chain& chain, std::uint64_t snapshot) {
    for (auto v = chain.rbegin(); v != chain.rend(); ++v) {
      if (v->version <= snapshot) return v->has_value() ? &*v : nullptr;
    }
    return nullptr;
  }
  // The same for a walk over many keys: most keys hold one version, and a
  // snapshot at or past it sees it.
  static const Version* visible_in_scan(const Chain& chain, std::uint64_t snapshot) {
    if (chain.size() != 1) return visible_at(chain, snapshot);
    return chain.front().version <= snapshot && chain.front().has_value() ? &chain.front() : nullptr;
  }

  // Commits are serialized here; only commits change `data_`, so a commit
  // reads it without `data_mutex_` and takes it only to apply.
  std::mutex commit_mutex_;
  mutable std::shared_mutex data_mutex_;
  // The memory of `data_`'s nodes, which outlives them.
  SlabHeap heap_;
  Data data_{SlabAllocator<Data::value_type>(heap_)};
  // The bytes of every committed value, and how many of them a version
  // still holds; both change under the data lock.
  ByteArena arena_;
  std::size_t arena_live_ = 0;  // packed values by the bytes they stand for
  // The packed values, by the address each version points at.
  FlatHashMap<const char*, std::shared_ptr<const PackedValue>> packed_;
  // Raised under the data lock as a commit applies its writes, which may
  // move entries: a ReadCursor from an older generation is stale.
  std::uint64_t generation_ = 0;
  // Keys holding older versions, with the version after which a snapshot
  // floor past it lets them shrink to one (ascending).
  std::deque<std::pair<std::uint64_t, std::string>> superseded_;

  std::atomic<std::uint64_t> next_txn_id_{1};
  HnswCommitLog hnsw_commits_;  // recorded under the commit lock
  std::atomic<std::uint64_t> commit_version_{0};   // allocated by commits
  std::atomic<std::uint64_t> visible_version_{0};  // applied and readable

  mutable std::mutex snapshots_mutex_;
  mutable absl::btree_map<std::uint64_t, std::size_t> pinned_;  // version to count

  mutable std::mutex limits_mutex_;
  std::optional<std::size_t> limit_;
  std::size_t used_ = 0;

  std::mutex log_mutex_;
  std::unique_ptr<log::wal::WalWriter> log_;

  std::optional<std::filesystem::path> sstable_path_;
  std::mutex flush_mutex_;  // one flush at a time rewrites the file
  mutable std::mutex sstable_mutex_;
  std::shared_ptr<const SstableReader> sstable_;
};

// A plain transaction on the in-memory store: reads at its start version,
// buffers its writes and is validated at commit.
class MemoryTransaction final : public KVTransaction {
 public:
  MemoryTransaction(std::shared_ptr<MemoryKV> store, TxnMode mode);

  std::uint64_t id() const;
  std::uint64_t start_version() const;
  TxnMode mode() const;
  // 0 open, 1 committed, 2 rolled back.
  std::uint8_t state() const;
  // Whether any write waits for the commit.
  bool has_pending_writes() const;

  Result<std::optional<std::string>> get(std::string_view key) override;
  Result<std::optional<HeldValue>> get_held(std::string_view key) override;
  Result<void> put(std::string key, std::string value) override;
  void keep_unpacked(std::string_view key) override;
  Result<void> del(std::string key) override;
  Result<void> write_run(std::span<KVWrite> writes) override;
  Result<void> write_prepared_run(std::span<PreparedWrite> writes) override;
  Result<KVScanPtr> scan_prefix(std::string_view prefix) override;
  Result<KVScanPtr> scan_range(std::string_view start, std::string_view end) override;
  Result<KVScanPtr> scan_range_keys(std::string_view start, std::string_view end) override;
  // Walks the store's keys in place when the range holds no pending write,
  // holding the store's data lock for the walk: for walks that stop soon,
  // such as a count up to a limit.
  Result<void> visit_range_keys(std::string_view start, std::string_view end,
                                absl::FunctionRef<bool(std::string_view key)> visit) override;
  bool range_surely_empty(std::string_view start, std::string_view end) override;
  Result<bool> read_first(std::string_view start, std::string_view end,
                          absl::FunctionRef<void(const KVView& pair, bool more)> read) override;
  Result<void> commit_self() override;
  Result<void> rollback_self() override;
  Result<PendingWrites> journal_pending_writes() override;
  Result<bool> visit_pending_writes_in(const KeyStretch& stretch, PendingWriteVisitor visit) override;
  std::size_t pending_writes_hint() override;
  std::vector<std::string> pending_write_cuts(std::size_t parts) override;
  bool keeps_packed_values(std::size_t bytes) override;
  Result<void> sequence_at_commit(CommitSequencer sequencer) override;
  std::optional<HnswKeysStamp> hnsw_keys_stamp() override;
  std::optional<SnapshotStamp> snapshot_stamp() override;

  struct Core;

 private:
  // Whether the transaction may write now.
  Result<void> check_writable() const;
  // A point read of `key`, as a Value made from its bytes: the write set's
  // value, else `read(store, key, snapshot, cursor)`'s, the read recorded.
  template <class Value, class ReadStored>
  Result<std::optional<Value>> read_key(std::string_view key, ReadStored read);
  Result<void> write(std::string&& key, std::optional<std::string>&& value);
  Result<KVScanPtr> scan(ScanBounds bounds);
  // Shared with the transaction's scans, which record what they read.
  std::shared_ptr<Core> core_;
};

// The write set in key order with each key's before-image (none where
// `before_images` holds no entry for it).
PendingWrites list_pending_writes(const WriteSet& writes, const WriteSet& before_images);
// The same handed to `visit` in place.
Result<void> visit_listed_writes(WriteRun writes, const WriteSet& before_images, PendingWriteVisitor visit);

// States of an in-memory transaction.
enum : std::uint8_t { kTxnOpen = 0, kTxnCommitted = 1, kTxnRolledBack = 2 };

}  // namespace quivel_core
