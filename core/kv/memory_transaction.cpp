// Plain transactions on the in-memory store: a snapshot pin, a buffer of
// pending writes merged into every read and scan, the reads recorded for
// the commit to check, and the listing of pending writes with their
// before-images.

#include "core/kv/memory.h"

#include <cstring>
#include <utility>
#include <vector>

#include "core/internal_fault.h"
#include "core/kv/memory_scan.h"
#include "core/kv/write_cursor.h"
#include "core/try.h"

namespace quivel_core {

namespace {
class MemoryScan;
}  // namespace

struct MemoryTransaction::Core {
  // What the statement above let go of alongside the write set (its input,
  // its journal's copies) it mostly frees after the commit, once the
  // transaction is done with: a large one is handed back again then.
  ~Core() { return_freed_memory(released); }

  std::shared_ptr<MemoryKV> store;
  SnapshotPinPtr pin;
  std::uint64_t id;
  std::uint64_t start_version;
  TxnMode mode;
  std::uint8_t state = kTxnOpen;
  // Writes of "hnsw:" keys, for the stamp of what the transaction sees.
  std::uint64_t hnsw_writes = 0;
  ReadSet read_set;     // of get
  ReadRanges read_ranges;  // of scans, one a scan
  WriteSet write_set;
  // Changes whenever a key joins or leaves write_set (see PendingCursor).
  std::uint64_t write_set_shape = 0;
  // Every change of write_set before the commit goes through it.
  WriteCursor writes;
  MemoryKV::ReadCursor store_cursor;  // of get's reads
  CommitSequencers sequencers;
  // The pairs of the transaction's last scans, lent to its next ones, the
  // last one ended first. A statement reads its table in batches, each by
  // a scan of its own, or in stretches that threads read side by side, a
  // scan a stretch; a scan that starts with another's pairs copies
  // committed bytes into strings already allocated instead of allocating
  // one a pair.
  static constexpr std::size_t kSpareScans = 64;
  struct SparePairs {
    std::vector<KVPair> pairs;
    std::size_t bytes;  // of their strings' buffers
  };
  std::vector<SparePairs> spare_pairs;
  std::size_t spare_bytes = 0;

  // The room for the spares is made here, where a scan opens and may
  // fail, so that a scan's end keeps its pairs without allocating.
  std::vector<KVPair> take_spare_pairs() {
    if (spare_pairs.capacity() == 0) spare_pairs.reserve(kSpareScans);
    if (spare_pairs.empty()) return {};
    SparePairs spare = std::move(spare_pairs.back());
    spare_pairs.pop_back();
    spare_bytes -= spare.bytes;
    return std::move(spare.pairs);
  }
  void drop_spare_pairs() {
    spare_pairs = {};
    spare_bytes = 0;
  }
  // About the bytes of the write set the transaction ended with.
  std::size_t released = 0;
  // The open scans with a stretch in read_ranges. A scan writes where its
  // stretch has come to only when asked (sync_ranges), not at every key.
  std::vector<MemoryScan*> recording;

  // Brings every open scan's stretch up to the key it read last.
  void sync_ranges();

  // For a key the snapshot holds.
  void record_read(std::string_view key) {
    if (mode != TxnMode::ReadWrite) return;
    sync_ranges();
    // Inside the stretch the latest scan read, the key is read already: a
    // statement reads again the rows it has just scanned.
    if (!read_ranges.empty()) {
      const ReadRange& latest = read_ranges.back();
      if (key >= std::string_view(latest.first) && key <= std::string_view(latest.last)) return;
    }
    read_set.emplace(key);
  }
};

MemoryTransaction::MemoryTransaction(std::shared_ptr<MemoryKV> store, TxnMode mode) : core_(std::make_shared<Core>()) {
  core_->pin = store->pin_snapshot();
  core_->id = store->next_txn_id();
  core_->start_version = core_->pin->version();
  core_->mode = mode;
  core_->store = std::move(store);
}

std::uint64_t MemoryTransaction::id() const { return core_->id; }
std::uint64_t MemoryTransaction::start_version() const { return core_->start_version; }
TxnMode MemoryTransaction::mode() const { return core_->mode; }
std::uint8_t MemoryTransaction::state() const { return core_->state; }

bool MemoryTransaction::has_pending_writes() const { return !core_->write_set.empty(); }

template <class Value, class ReadStored>
Result<std::optional<Value>> MemoryTransaction::read_key(std::string_view key, ReadStored read) {
  Core& c = *core_;
  if (c.state != kTxnOpen) return fail(Error::TxnClosed{});
  if (auto it = c.writes.find(c.write_set, key); it != c.write_set.end()) {
    std::optional<std::string> written = it->second.to_optional();
    if (!written) return std::nullopt;
    return Value(std::move(*written));
  }
  std::optional<Value> value = read(*c.store, key, c.start_version, c.store_cursor);
  if (value) c.record_read(key);
  return value;
}

Result<std::optional<std::string>> MemoryTransaction::get(std::string_view key) {
  return read_key<std::string>(key, [](const MemoryKV& store, std::string_view k, std::uint64_t at,
                                       MemoryKV::ReadCursor& cursor) { return store.read_at(k, at, cursor); });
}

Result<std::optional<HeldValue>> MemoryTransaction::get_held(std::string_view key) {
  return read_key<HeldValue>(key, [](const MemoryKV& store, std::string_view k, std::uint64_t at,
                                     MemoryKV::ReadCursor& cursor) { return store.read_held_at(k, at, cursor); });
}

Result<void> MemoryTransaction::check_writable() const {
  if (core_->state != kTxnOpen) return fail(Error::TxnClosed{});
  if (core_->mode == TxnMode::ReadOnly) return fail(Error::TxnReadOnly{});
  return {};
}

Result<void> MemoryTransaction::write(std::string&& key, std::optional<std::string>&& value) {
  QUIVEL_TRY(check_writable());
  Core& c = *core_;
  if (is_hnsw_key(key)) ++c.hnsw_writes;
  // The store is not searched and nothing joins the read set: commit
  // checks every written key exactly as it checks a read one.
  if (c.writes.assign(c.write_set, std::move(key), std::move(value))) ++c.write_set_shape;
  return {};
}

Result<void> MemoryTransaction::put(std::string key, std::string value) {
  return write(std::move(key), std::optional<std::string>(std::move(value)));
}

Result<void> MemoryTransaction::del(std::string key) { return write(std::move(key), std::nullopt); }

void MemoryTransaction::keep_unpacked(std::string_view key) {
  if (core_->state == kTxnOpen) core_->write_set.keep_unpacked(key);
}

Result<void> MemoryTransaction::write_run(std::span<KVWrite> writes) {
  QUIVEL_TRY(check_writable());
  Core& c = *core_;
  for (KVWrite& write : writes) {
    if (is_hnsw_key(write.key)) ++c.hnsw_writes;
    if (c.writes.assign(c.write_set, std::move(write.key), std::move(write.value))) ++c.write_set_shape;
  }
  return {};
}

Result<void> MemoryTransaction::write_prepared_run(std::span<PreparedWrite> writes) {
  QUIVEL_TRY(check_writable());
  Core& c = *core_;
  for (PreparedWrite& write : writes) {
    if (is_hnsw_key(write.key)) ++c.hnsw_writes;
    if (c.writes.assign_value(c.write_set, std::move(write.key), std::move(write.value))) ++c.write_set_shape;
  }
  return {};
}

namespace {

// A plain transaction's scan. It shares the transaction's state so it may
// record reads, and holds its own pin so it stays valid after a commit.
class MemoryScan final : public KVScan, private MergedCursor {
 public:
  MemoryScan(std::shared_ptr<MemoryTransaction::Core> core, SnapshotPinPtr pin, ScanBounds bounds)
      : MergedCursor(std::move(pin), std::move(bounds), core->write_set, core->write_set_shape,
                     core->take_spare_pairs()),
        core_(std::move(core)) {}
  ~MemoryScan() override;
  MemoryScan(const MemoryScan&) = delete;
  MemoryScan& operator=(const MemoryScan&) = delete;

  Result<std::optional<KVPair>> next() override { return MergedCursor::next(); }
  Result<std::optional<KVView>> next_view() override { return MergedCursor::next_view(); }

  // Writes the last key read as the end of this scan's stretch.
  void sync_range();

 private:
  Result<void> first_read(const std::string& key) override;
  std::shared_ptr<MemoryTransaction::Core> core_;
  // This scan's stretch in the transaction's read ranges, once it read a key.
  std::optional<std::size_t> range_;
};

}  // namespace

// Bytes of string buffers a transaction keeps for its next scans; a scan
// of large values lets its pairs go.
constexpr std::size_t kSparePairBytes = 1 << 20;

MemoryScan::~MemoryScan() {
  if (range_) {
    sync_range();
    std::erase(core_->recording, this);
  }
  std::vector<KVPair> pairs = release_buffer();
  std::size_t bytes = 0;
  for (const KVPair& pair : pairs) bytes += pair.key.capacity() + pair.value.capacity();
  std::vector<MemoryTransaction::Core::SparePairs>& spares = core_->spare_pairs;
  if (pairs.capacity() > 0 && spares.size() < spares.capacity() && bytes <= kSparePairBytes - core_->spare_bytes) {
    core_->spare_bytes += bytes;
    spares.push_back({std::move(pairs), bytes});
  }
}

Result<void> MemoryScan::first_read(const std::string& key) {
  MemoryTransaction::Core& c = *core_;
  // A scan passes every committed key in its bounds in order, so the keys
  // it read are those of the stretch from its first to its latest.
  if (c.mode != TxnMode::ReadWrite || c.state != kTxnOpen) return {};
  range_ = c.read_ranges.size();
  c.read_ranges.push_back(ReadRange{key, key});
  c.recording.push_back(this);
  return {};
}

void MemoryScan::sync_range() {
  MemoryTransaction::Core& c = *core_;
  // Once the transaction ends its stretches are gone, and it reads nothing more.
  if (!range_ || c.state != kTxnOpen) return;
  if (const std::string* last = last_read()) c.read_ranges[*range_].last.assign(*last);
}

void MemoryTransaction::Core::sync_ranges() {
  for (MemoryScan* scan : recording) scan->sync_range();
}

Result<KVScanPtr> MemoryTransaction::scan(ScanBounds bounds) {
  if (core_->state != kTxnOpen) return fail(Error::TxnClosed{});
  return std::make_unique<MemoryScan>(core_, core_->pin, std::move(bounds));
}

Result<KVScanPtr> MemoryTransaction::scan_prefix(std::string_view prefix) {
  return scan(ScanBounds::for_prefix(prefix));
}

Result<KVScanPtr> MemoryTransaction::scan_range(std::string_view start, std::string_view end) {
  return scan(ScanBounds::for_range(start, end));
}

Result<KVScanPtr> MemoryTransaction::scan_range_keys(std::string_view start, std::string_view end) {
  ScanBounds bounds = ScanBounds::for_range(start, end);
  bounds.keys_only = true;
  return scan(std::move(bounds));
}

namespace {

// Bytes copied out from under the store's lock, in place when short: the
// key of a point lookup's one index entry would otherwise cost an
// allocation of its own.
class HeldBytes {
 public:
  HeldBytes() = default;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  void assign(std::string_view bytes) {
    if (bytes.size() > sizeof(small_)) {
      large_.assign(bytes);
      view_ = large_;
      return;
    }
    if (!bytes.empty()) std::memcpy(small_, bytes.data(), bytes.size());
    view_ = std::string_view(small_, bytes.size());
  }
  std::string_view view() const { return view_; }

 private:
  char small_[48];
  std::string large_;
  std::string_view view_;
};

}  // namespace

bool MemoryTransaction::range_surely_empty(std::string_view start, std::string_view end) {
  Core& c = *core_;
  if (c.state != kTxnOpen || !(start < end)) return false;
  const auto at = c.writes.lower_bound(c.write_set, start);
  if (at != c.write_set.end() && std::string_view(at->first) < end) return false;
  return !c.store->first_at(start, true, end, c.start_version, [](std::string_view, std::string_view, bool) {});
}

Result<void> MemoryTransaction::visit_range_keys(std::string_view start, std::string_view end,
                                                 absl::FunctionRef<bool(std::string_view key)> visit) {
  Core& c = *core_;
  if (c.state != kTxnOpen) return fail(Error::TxnClosed{});
  const auto pending = c.write_set.lower_bound(start);
  if (pending != c.write_set.end() && std::string_view(pending->first) < end) {
    return KVTransaction::visit_range_keys(start, end, visit);
  }
  // With nothing pending in the range, a scan's keys are the committed
  // ones, and the stretch it records runs from the first to the last it
  // stepped onto.
  const bool records = c.mode == TxnMode::ReadWrite;
  std::optional<ReadRange> stretch;
  c.store->visit_keys_at(start, end, c.pin->version(), [&](std::string_view key) {
    if (records) {
      if (!stretch) stretch.emplace(ReadRange{std::string(key), std::string(key)});
      stretch->last.assign(key);
    }
    return visit(key);
  });
  if (stretch) c.read_ranges.push_back(std::move(*stretch));
  return {};
}

Result<bool> MemoryTransaction::read_first(std::string_view start, std::string_view end,
                                           absl::FunctionRef<void(const KVView& pair, bool more)> read) {
  Core& c = *core_;
  if (c.state != kTxnOpen) return fail(Error::TxnClosed{});
  // The merge of a scan's first step: the committed pair and the pending
  // write at or after the position, the write winning on its own key. Only
  // a pending deletion moves the position on, past the key it hides.
  std::string_view from = start;
  bool inclusive = true;
  std::string passed;
  HeldBytes key;
  HeldBytes value;
  for (;;) {
    const auto at = inclusive ? c.write_set.lower_bound(from) : c.write_set.upper_bound(from);
    const auto in_range = [&](WriteSet::const_iterator it) {
      return it != c.write_set.end() && std::string_view(it->first) < end;
    };
    const WriteSet::value_type* pending = in_range(at) ? &*at : nullptr;
    bool committed_more = false;
    const bool committed =
        c.store->first_at(from, inclusive, end, c.start_version, [&](std::string_view k, std::string_view v, bool more) {
          key.assign(k);
          value.assign(v);
          committed_more = more;
        });
    if (committed && (pending == nullptr || key.view() <= std::string_view(pending->first))) {
      // Read as a scan reads it, hidden or not.
      c.record_read(key.view());
      const bool overwritten = pending != nullptr && key.view() == std::string_view(pending->first);
      if (!overwritten || pending->second) {
        const bool more = committed_more || in_range(overwritten ? std::next(at) : at);
        read(KVView{key.view(), overwritten ? std::string_view(*pending->second) : value.view()}, more);
        return true;
      }
      passed.assign(key.view());
    } else if (pending == nullptr) {
      return false;
    } else if (pending->second) {
      read(KVView{pending->first, *pending->second}, committed || in_range(std::next(at)));
      return true;
    } else {
      passed.assign(pending->first);
    }
    from = passed;
    inclusive = false;
  }
}

Result<void> MemoryTransaction::commit_self() {
  Core& c = *core_;
  if (c.state != kTxnOpen) return fail(Error::TxnClosed{});
  // Scans still open have read up to where they stand.
  c.sync_ranges();
  c.state = kTxnCommitted;
  // The commit lets go of the snapshot once it has compared the read
  // stretches with it, so that it need not hold back the pruning of what
  // this very commit replaces.
  SnapshotPinPtr pin = std::move(c.pin);
  Result<void> r;
  c.released = freed_bytes_of(c.write_set);
  if (c.mode == TxnMode::ReadWrite && (!c.write_set.empty() || !c.sequencers.empty())) {
    r = c.store->commit(c.id, c.start_version, c.read_set, c.read_ranges, std::move(pin),
                        std::exchange(c.write_set, {}), std::exchange(c.sequencers, {}), c.hnsw_writes);
  }
  pin.reset();
  c.write_set.clear();
  c.writes.reset();
  ++c.write_set_shape;
  c.read_set.clear();
  c.read_ranges.clear();
  c.drop_spare_pairs();
  return r;
}

Result<void> MemoryTransaction::rollback_self() {
  Core& c = *core_;
  if (c.state != kTxnOpen) return fail(Error::TxnClosed{});
  c.state = kTxnRolledBack;
  c.released = freed_bytes_of(c.write_set);
  c.write_set = WriteSet();
  c.writes.reset();
  ++c.write_set_shape;
  c.sequencers.clear();
  c.read_set.clear();
  c.read_ranges.clear();
  c.drop_spare_pairs();
  c.pin.reset();
  return_freed_memory(c.released);
  return {};
}

// A written key's before-image is what the snapshot holds for it, which
// the transaction's pin keeps readable until it ends.
Result<PendingWrites> MemoryTransaction::journal_pending_writes() {
  const Core& c = *core_;
  return copied_pending_writes(c.write_set.size(), [&](PendingWriteVisitor visit) {
    return c.store->visit_written(c.write_set, c.start_version, visit);
  });
}

Result<bool> MemoryTransaction::visit_pending_writes_in(const KeyStretch& stretch, PendingWriteVisitor visit) {
  const Core& c = *core_;
  QUIVEL_TRY(c.store->visit_written(writes_in(c.write_set, stretch), c.start_version, visit));
  return true;
}

std::vector<std::string> MemoryTransaction::pending_write_cuts(std::size_t parts) {
  return cuts_of(core_->write_set, parts);
}

std::size_t MemoryTransaction::pending_writes_hint() { return core_->write_set.size(); }

bool MemoryTransaction::keeps_packed_values(std::size_t /*bytes*/) { return !core_->store->logs_writes(); }

Result<void> MemoryTransaction::sequence_at_commit(CommitSequencer sequencer) {
  if (core_->state != kTxnOpen) return fail(Error::TxnClosed{});
  if (core_->mode != TxnMode::ReadWrite) return fail(Error::TxnReadOnly{});
  core_->sequencers.push_back(std::move(sequencer));
  return {};
}

std::optional<HnswKeysStamp> MemoryTransaction::hnsw_keys_stamp() {
  const Core& c = *core_;
  if (c.state != kTxnOpen) return std::nullopt;
  return c.store->hnsw_keys_stamp(c.id, c.hnsw_writes, c.start_version);
}

std::optional<SnapshotStamp> MemoryTransaction::snapshot_stamp() {
  const Core& c = *core_;
  if (c.state != kTxnOpen || c.mode != TxnMode::ReadOnly) return std::nullopt;
  return SnapshotStamp{c.store->identity(), c.start_version};
}

// ---- listings of pending writes ----

PendingWrites list_pending_writes(const WriteSet& writes, const WriteSet& before_images) {
  auto listed = copied_pending_writes(
      writes.size(), [&](PendingWriteVisitor visit) { return visit_listed_writes(writes, before_images, visit); });
  if (!listed) internal_fault("a listing of pending writes failed");
  return std::move(*listed);
}

// Both sets are in key order, so the images are walked alongside the writes
// rather than searched for each key; an image of a key no longer written
// (a rollback to a savepoint took the write back) is passed over.
Result<void> visit_listed_writes(WriteRun writes, const WriteSet& before_images, PendingWriteVisitor visit) {
  auto image = writes.empty() ? before_images.end() : before_images.lower_bound(writes.begin()->first);
  for (const auto& [key, after] : writes) {
    while (image != before_images.end() && std::string_view(image->first) < std::string_view(key)) ++image;
    std::optional<std::string_view> before;
    if (image != before_images.end() && image->first == key && image->second) before = *image->second;
    QUIVEL_TRY(visit(key, before, after ? std::optional<std::string_view>(*after) : std::nullopt));
  }
  return {};
}

}  // namespace quivel_core
