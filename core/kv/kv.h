#pragma once

// The store-neutral face of a key-value transaction. Every layer above the
// storage core reads and writes through KVTransaction, whichever backend
// serves it. Keys and values are byte strings ordered bytewise.

#include <absl/functional/function_ref.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/kv/held_value.h"
#include "core/kv/hnsw_stamp.h"
#include "core/kv/write_set.h"

namespace quivel_core {

enum class TxnMode : std::uint8_t { ReadOnly = 0, ReadWrite = 1 };

struct KVPair {
  std::string key;
  std::string value;
  friend bool operator==(const KVPair&, const KVPair&) = default;
};

// A pair as views into bytes someone else keeps; see KVScan::next_view.
struct KVView {
  std::string_view key;
  std::string_view value;
};

// Consecutive writes of a write set; a whole set converts to one.
using WriteRun = std::ranges::subrange<WriteSet::const_iterator>;

// Keys from `from` up to, not including, `to`; no `to`: up to the last key.
struct KeyStretch {
  std::string_view from;
  std::optional<std::string_view> to;
};

// The writes of `writes` whose keys lie in `stretch`.
WriteRun writes_in(const WriteSet& writes, const KeyStretch& stretch);

// Up to `parts` - 1 keys of `writes`, ascending, that cut them into
// stretches of about as many writes each.
std::vector<std::string> cuts_of(const WriteSet& writes, std::size_t parts);

// About what one pending write holds on the heap: its entry, and the
// strings too long to sit in it.
inline std::size_t held_bytes(const InlineKey& key, const WriteValue& value) {
  return sizeof(WriteSet::value_type) + (key.on_heap() ? key.size() : 0) + value.heap_bytes();
}
// What return_freed_memory is told a write set held once it is let go of:
// the bytes its writes hold, or for a large one, whose entries alone pass
// the floor past which the allocator is asked, those entries' bytes, with
// no walk of a million writes to decide what is decided.
std::size_t freed_bytes_of(const WriteSet& writes);

// Asks the allocator to hand its free pages back to the system once a
// store let go of `freed` bytes at once. It keeps what a statement let go
// of for the next one otherwise, and a process that loaded and rewrote a
// large table once would hold the peak of it for good; the ask walks the
// allocator's free lists, which only a large release is worth.
void return_freed_memory(std::size_t freed);

// One write of a run handed to a transaction at once: the key's new value,
// or nullopt to delete it.
struct KVWrite {
  std::string key;
  std::optional<std::string> value;
};

// A put or deletion whose value is already in the form a write set holds
// it: a bulk load copies each row's encoded value straight into that form
// from the buffer its workers encoded it in, and a store that keeps a
// write set takes it over as it is rather than copying it once more.
struct PreparedWrite {
  std::string key;
  WriteValue value;
};

// One pending write with the value the transaction saw before its first
// write of the key, for the range-change journal.
struct PendingWrite {
  std::string key;
  std::optional<std::string> before;
  std::optional<std::string> after;
  friend bool operator==(const PendingWrite&, const PendingWrite&) = default;
};

// nullopt: the transaction keeps no before-images, and the caller works the
// changes out by comparing snapshots. An empty list is a different answer.
using PendingWrites = std::optional<std::vector<PendingWrite>>;

// Takes one pending write as views valid only during the call: its key, the
// value before the transaction first wrote it, and its value now (nullopt:
// absent). An error stops the walk that called it.
using PendingWriteVisitor = absl::FunctionRef<Result<void>(
    std::string_view key, std::optional<std::string_view> before, std::optional<std::string_view> after)>;

// A walk that hands each pending write to its visitor, in ascending key order.
using PendingWriteWalk = absl::FunctionRef<Result<void>(PendingWriteVisitor)>;

// The list `walk` hands over, each write copied out of its views; `expected`
// is about how many there are, to size the list once.
Result<std::vector<PendingWrite>> copied_pending_writes(std::size_t expected, PendingWriteWalk walk);

// The result of a scan: (key, value) pairs in ascending key order, each key
// once. A scan may read its store as it goes, so a step can fail (a damaged
// block, an I/O error); the scan may be stepped again after a failure.
class KVScan {
 public:
  virtual ~KVScan() = default;
  // The next pair; nullopt at the end.
  virtual Result<std::optional<KVPair>> next() = 0;
  // The same pair read in place: views valid until the scan steps again or
  // its transaction writes. A reader that decodes each pair at once (a
  // statement reading rows) needs no copy of its own, and a scan that
  // reads ahead into buffers it keeps hands out their bytes with no
  // allocation per step. This default holds a copy from next().
  virtual Result<std::optional<KVView>> next_view();

  // Skips n pairs and returns the one after them.
  Result<std::optional<KVPair>> nth(std::size_t n);
  Result<std::vector<KVPair>> collect();

 private:
  KVPair held_;  // what the default next_view returned last
};

using KVScanPtr = std::unique_ptr<KVScan>;

// A scan over pairs gathered up front.
class VectorScan final : public KVScan {
 public:
  explicit VectorScan(std::vector<KVPair> pairs) : pairs_(std::move(pairs)) {}
  Result<std::optional<KVPair>> next() override;

 private:
  std::vector<KVPair> pairs_;
  std::size_t pos_ = 0;
};

// Reads a key as the committing transaction leaves it: its own pending
// write first, else the newest committed value.
using CommitTimeReader = std::function<Result<std::optional<std::string>>(std::string_view key)>;

// Writes that can only be worked out when a transaction commits, such as a
// counter that orders the commits of concurrent transactions. A store runs
// it under its commit lock once the transaction has passed validation, and
// leaves the keys it writes out of the conflict check: it saw their newest
// values. It adds its writes to `writes`, which already holds the
// transaction's own.
using CommitSequencer = std::function<Result<void>(const CommitTimeReader& read, WriteSet& writes)>;

// Runs the sequencers in order over `writes`; each reads what the earlier
// ones wrote. `committed` reads the store's newest committed value. The
// values they put packed are unpacked after, unless `keeps_packed`: the
// caller then takes them as they are (see WriteSet::put_packed).
Result<void> run_sequencers(std::vector<CommitSequencer>& sequencers, WriteSet& writes,
                            const std::function<Result<std::optional<std::string>>(std::string_view)>& committed,
                            bool keeps_packed = false);

// Runs a sequencer at once, for a transaction that cannot defer it to its
// commit: it reads through `get` and its writes are applied through `write`,
// so its keys take part in the conflict check like any other.
Result<void> run_sequencer_now(
    const CommitSequencer& sequencer, const std::function<Result<std::optional<std::string>>(std::string_view)>& get,
    const std::function<Result<void>(std::string key, std::optional<std::string> value)>& write);

// What every transaction serves, whoever holds it: point reads and writes,
// the pending writes the range-change journal reads, and the writes worked
// out at commit. Plain transactions (KVTransaction) and session-owned ones
// (OwnedKVTransaction) both derive from it, each adding its own scans and
// its own end.
class KVTransactionBase {
 public:
  virtual ~KVTransactionBase() = default;

  virtual Result<std::optional<std::string>> get(std::string_view key) = 0;
  // get as the store holds the value: packed where the in-memory store
  // keeps it packed, for a reader of a few of its parts. This default reads
  // it through get.
  virtual Result<std::optional<HeldValue>> get_held(std::string_view key);
  virtual Result<void> put(std::string key, std::string value) = 0;
  virtual Result<void> del(std::string key) = 0;
  // Asks that the value this transaction puts under `key` be kept as it
  // is where the store packs long values: a value every query reads a
  // stretch at a time (a columnar segment) would otherwise have its frames
  // unpacked by each. A hint about memory alone, which this default
  // ignores.
  virtual void keep_unpacked(std::string_view /*key*/) {}
  virtual Result<PendingWrites> journal_pending_writes() = 0;
  // Hands `visit` exactly what journal_pending_writes lists, in ascending
  // key order, read in place: the journal of a bulk statement needs no list
  // of copies of every row it wrote. `visit` must not call this
  // transaction. False when this transaction cannot, and the caller asks
  // for the list; that is this default.
  Result<bool> visit_pending_writes(PendingWriteVisitor visit) { return visit_pending_writes_in({}, visit); }
  // The same for the writes of keys in `stretch`. Walks of stretches that
  // do not overlap may run on several threads at once.
  virtual Result<bool> visit_pending_writes_in(const KeyStretch& /*stretch*/, PendingWriteVisitor /*visit*/) {
    return false;
  }
  // About how many writes visit_pending_writes would hand over, for a
  // caller sizing what it makes of them; 0 where not known.
  virtual std::size_t pending_writes_hint() { return 0; }
  // Up to `parts` - 1 keys, ascending, that cut the pending writes into
  // stretches of about as many writes each, for walks on several threads;
  // none where walks at once would gain nothing (this default).
  virtual std::vector<std::string> pending_write_cuts(std::size_t /*parts*/) { return {}; }
  // Whether a value of `bytes` bytes that a sequencer puts packed at this
  // transaction's commit is stored packed (WriteSet::put_packed), so that
  // packing it pays; it is unpacked for the commit otherwise, as by this
  // default.
  virtual bool keeps_packed_values(std::size_t /*bytes*/) { return false; }
  // Runs `sequencer` when this transaction commits. This default cannot
  // defer it and runs it now, through get, put and del.
  virtual Result<void> sequence_at_commit(CommitSequencer sequencer);
  // Which "hnsw:" keys the transaction sees as of now (see HnswKeysStamp):
  // a kept graph serves it only under an equal stamp. None where that
  // cannot be proven, as by this default, or once the transaction ended.
  virtual std::optional<HnswKeysStamp> hnsw_keys_stamp() { return std::nullopt; }
  // Which committed state the transaction reads (see SnapshotStamp), while
  // it is open and read-only; none where that cannot be proven, as by this
  // default, or for a transaction that may write.
  virtual std::optional<SnapshotStamp> snapshot_stamp() { return std::nullopt; }
};

// A transaction that its holder ends, and whose scans are plain KVScans.
class KVTransaction : public KVTransactionBase {
 public:
  // Puts or deletes each of `writes` in order, taking their strings; a
  // failure leaves the writes before it made. A bulk statement hands over
  // a batch of rows at once, in ascending key order, where a put a row
  // would pass each row's strings down through every layer of
  // transaction. This default puts and deletes them one by one.
  virtual Result<void> write_run(std::span<KVWrite> writes);
  // The same for writes whose values are prepared; this default puts and
  // deletes copies of them one by one.
  virtual Result<void> write_prepared_run(std::span<PreparedWrite> writes);
  // What `next` makes of a stored or pending value (none where the key
  // holds none), or none to leave the key as it is.
  using Rewrite = absl::FunctionRef<std::optional<std::string>(std::optional<std::string_view> value)>;
  // Reads `key` as get() does and puts what `next` makes of the value
  // read, as put() does, unless it makes none. A statement advances its
  // table's row id counter this way, and a per-row INSERT is one such
  // statement a row: one call serves where a get and a put would each
  // take the transaction and look the key up. `next` must not call the
  // transaction. This default gets, then puts.
  virtual Result<void> rewrite(std::string key, Rewrite next);
  // Every key that starts with `prefix`.
  virtual Result<KVScanPtr> scan_prefix(std::string_view prefix) = 0;
  // Every key in [start, end).
  virtual Result<KVScanPtr> scan_range(std::string_view start, std::string_view end) = 0;
  // The same scan for a reader of the keys alone (a count): it reads and
  // records what scan_range does, but a backend may hand its pairs out with
  // empty values instead of copying them. This default is scan_range.
  virtual Result<KVScanPtr> scan_range_keys(std::string_view start, std::string_view end) {
    return scan_range(start, end);
  }
  // Hands `visit` each key of [start, end) in order, as a view valid only
  // during the call, until it returns false; reads and records what
  // scan_range_keys does when its reader stops at that key. `visit` must
  // not call the transaction. This default walks such a scan.
  virtual Result<void> visit_range_keys(std::string_view start, std::string_view end,
                                        absl::FunctionRef<bool(std::string_view key)> visit);
  // The first pair in [start, end), handed to `read` as views valid only
  // during the call, with whether the range may hold pairs after it (false
  // only when it holds none); false when the range is empty. A lookup of
  // one index entry needs no scan of its own. It reads and records what a
  // scan of the range that stopped at that pair would. This default opens
  // such a scan.
  virtual Result<bool> read_first(std::string_view start, std::string_view end,
                                  absl::FunctionRef<void(const KVView& pair, bool more)> read);
  // True when [start, end) holds no pair, neither pending nor stored, as
  // far as the transaction can tell without reading one; false where that
  // is not certain. It records nothing, as read_first records nothing of
  // a range it finds empty: a statement that would look up many keys one
  // by one may ask once for the stretch they span. This default cannot tell.
  virtual bool range_surely_empty(std::string_view /*start*/, std::string_view /*end*/) { return false; }
  // Commit and rollback end the transaction whatever they return.
  virtual Result<void> commit_self() = 0;
  virtual Result<void> rollback_self() = 0;
};

}  // namespace quivel_core
