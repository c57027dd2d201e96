#include "core/kv/owned_core.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>

#include "core/bytes.h"
#include "core/kv/memory_scan.h"
#include "core/try.h"

namespace quivel_core {

namespace {

Error savepoint_error(const char* reason) { return Error::InvalidParameter{"savepoint", reason}; }

// Finds a savepoint from the newest down.
auto find_savepoint(OwnedTxnState& st, std::uint64_t id) {
  auto it = st.savepoints.end();
  while (it != st.savepoints.begin()) {
    --it;
    if (it->id == id) return it;
  }
  return st.savepoints.end();
}

// Closed, or busy with a cursor: refuses savepoints, cursors, commit and rollback.
bool refuses_control(const OwnedTxnState& st) { return st.closed != kTxnOpen || st.cursor_open; }

std::optional<Error> refuses_write(const OwnedTxnState& st) {
  if (st.closed != kTxnOpen) return Error::TxnClosed{};
  if (st.mode == TxnMode::ReadOnly) return Error::TxnReadOnly{};
  if (st.cursor_open) return Error::TxnClosed{};
  return std::nullopt;
}

// Pairs a released scan reads on through the cursor it holds, to end a
// short range (an index lookup's) with nothing left unread.
constexpr std::size_t kReadOnReleased = 16;

// Entries of the undo log kept allocated for the next statement; a bulk
// statement's log beyond that is freed.
constexpr std::size_t kKeptStatementUndo = 1024;

void drop_statement_mark(OwnedTxnState& st) {
  StatementUndo& undo = st.statement;
  undo.mark = 0;
  if (undo.entries.capacity() > kKeptStatementUndo) {
    // Swapped out, not assigned `{}`: that picks the initializer-list
    // assignment, which empties a vector or string and keeps its capacity.
    std::vector<StatementUndoEntry>().swap(undo.entries);
    std::string().swap(undo.keys);
  } else {
    undo.entries.clear();
    undo.keys.clear();
  }
}

// The state of a cursor's transaction as a cursor step needs it.
std::optional<Error> refuses_step(const OwnedTxnState& st) {
  if (st.closed != kTxnOpen || !st.cursor_open) return Error::TxnClosed{};
  return std::nullopt;
}

// The keys of a scan's bounds as one range: those that start with a prefix
// lie in [prefix, its successor).
std::pair<std::string, std::optional<std::string>> key_range(const ScanBounds& bounds) {
  std::string start = bounds.start;
  std::optional<std::string> end = bounds.end;
  if (bounds.prefix) {
    if (start < *bounds.prefix) start = *bounds.prefix;
    auto successor = prefix_successor(*bounds.prefix);
    if (successor && (!end || *successor < *end)) end = std::move(successor);
  }
  return {std::move(start), std::move(end)};
}

// Adds [start, end) to `ranges`, joined with every range it overlaps or
// touches.
void add_range(KeyRanges& ranges, std::string start, std::optional<std::string> end) {
  if (end && *end <= start) return;
  auto it = ranges.upper_bound(start);
  if (it != ranges.begin()) {
    auto before = std::prev(it);
    if (!before->second || *before->second >= start) {
      if (!before->second || (end && *before->second >= *end)) return;  // inside it already
      start = before->first;
      it = before;
    }
  }
  while (it != ranges.end() && (!end || it->first <= *end)) {
    if (end && (!it->second || *it->second > *end)) end = it->second;
    it = ranges.erase(it);
  }
  ranges.emplace(std::move(start), std::move(end));
}

}  // namespace

// ---- cursor ----

void PassedKeys::record(OwnedTxnState& st, const std::string& key) {
  if (stretch_) {
    st.read_stretches[*stretch_].last.assign(key);
    return;
  }
  if (one_by_one_ < kKeysBeforeStretch) {
    st.read_set.insert(key);
    ++one_by_one_;
    return;
  }
  stretch_ = st.read_stretches.size();
  st.read_stretches.push_back(ReadRange{key, key});
}

OwnedCursor::OwnedCursor(std::shared_ptr<OwnedTxnShared> shared, ScanBounds bounds, OwnedStoredSourcePtr source)
    : shared_(std::move(shared)), bounds_(std::move(bounds)), source_(std::move(source)) {}

OwnedCursor::~OwnedCursor() { finish(); }

void OwnedCursor::finish() {
  if (!source_) return;
  source_.reset();
  stored_.reset();
  std::lock_guard lock(shared_->mutex);
  shared_->state.cursor_open = false;
}

Result<void> OwnedCursor::close() {
  finish();
  return {};
}

Result<bool> OwnedCursor::step_into(OwnedCursorEntry& out) {
  if (!source_) return false;
  {
    std::lock_guard lock(shared_->mutex);
    if (auto e = refuses_step(shared_->state)) return fail(*e);
  }
  // The source is read without the state mutex: it may read files.
  if (!stored_ && !stored_done_) {
    QUIVEL_TRY_ASSIGN(const bool read, source_->next_into(spare_));
    if (read) {
      stored_.emplace(std::move(spare_));
    } else {
      stored_done_ = true;
    }
  }
  bool found = false;
  {
    std::lock_guard lock(shared_->mutex);
    auto& st = shared_->state;
    if (auto e = refuses_step(st)) return fail(*e);
    const WriteSet::value_type* pending = pending_.after(st.write_set, 0, bounds_, position_ ? &*position_ : nullptr);
    if (stored_ && (!pending || stored_->key <= pending->first)) {
      // A read of the store, validated at commit whatever the write set holds.
      if (st.mode == TxnMode::ReadWrite) passed_.record(st, stored_->key);
      std::swap(out, *stored_);
      spare_ = std::move(*stored_);
      stored_.reset();
      if (pending && pending->first == out.key) out.value = pending->second.to_optional();
      found = true;
    } else if (pending) {
      // The stored entry, if any, lies further on and stays for a later step.
      out = OwnedCursorEntry{pending->first.str(), pending->second.to_optional()};
      found = true;
    }
  }
  if (!found) {
    finish();
    return false;
  }
  position_ = out.key;
  return true;
}

Result<std::optional<OwnedCursorEntry>> OwnedCursor::step() {
  OwnedCursorEntry entry;
  QUIVEL_TRY_ASSIGN(const bool found, step_into(entry));
  if (!found) return std::optional<OwnedCursorEntry>();
  return std::optional<OwnedCursorEntry>(std::move(entry));
}

Result<std::optional<KVPair>> OwnedCursor::next_entry() {
  for (;;) {
    QUIVEL_TRY_ASSIGN(auto entry, step());
    if (!entry) return std::optional<KVPair>();
    if (entry->value) return std::optional<KVPair>(KVPair{std::move(entry->key), std::move(*entry->value)});
  }
}

Result<bool> OwnedCursor::next_entry_into(KVPair& slot) {
  OwnedCursorEntry entry{std::move(slot.key), std::move(slot.value)};
  for (;;) {
    QUIVEL_TRY_ASSIGN(const bool found, step_into(entry));
    if (!found) return false;
    if (entry.value) {
      slot.key = std::move(entry.key);
      slot.value = std::move(*entry.value);
      return true;
    }
  }
}


// ---- snapshot scans ----

// A scan of the adapter: what its range held when it opened, whatever the
// transaction writes meanwhile. A copy of the range taken at opening would
// give that, but a statement that reads a table in batches, a scan from
// each batch's start, would copy the table once a batch. So it reads
// through the transaction's cursor as it goes, and whatever would change
// what the rest of the range reads (a write, a rollback to a savepoint or
// a statement mark, the end of the transaction, a cursor of someone else)
// has it read that rest first: it returns what the copy would have held.
//
// The transaction has one cursor. A scan holds it while it reads alone;
// once another scan or an operation of the transaction takes it back, the
// scan reads on in chunks, each through a cursor of its own from after the
// last key it read.
class OwnedSnapshotScan final : public KVScan {
 public:
  OwnedSnapshotScan(OwnedTransactionCore& txn, ScanBounds bounds, OwnedKVScanPtr cursor)
      : txn_(&txn), bounds_(std::move(bounds)), cursor_(std::move(cursor)) {
    txn.snapshot_scans_.push_back(this);
    txn.cursor_holder_ = this;
  }
  ~OwnedSnapshotScan() override;
  OwnedSnapshotScan(const OwnedSnapshotScan&) = delete;
  OwnedSnapshotScan& operator=(const OwnedSnapshotScan&) = delete;

  Result<std::optional<KVPair>> next() override;

  // Gives the transaction's cursor back.
  void park() {
    streaming_ = false;
    drop_cursor();
  }
  // Reads the rest of the range now and leaves the transaction; after a
  // failure it keeps what it read and may be filled again.
  Result<void> fill() {
    streaming_ = false;
    return read_on(0);
  }
  // Leaves the transaction with what it read; the rest ends in `error`.
  // A commit still records the rest's reads where `reads_matter`.
  void abandon(Error error, bool reads_matter) {
    failure_ = std::move(error);
    if (reads_matter && txn_ && txn_->mode() == TxnMode::ReadWrite) txn_->note_released(bounds_, last_);
    leave();
  }

 private:
  // Up to `limit` more pairs (0: all) into the buffer. The end of the
  // range leaves the transaction; a chunk that stops short of it gives
  // the cursor back.
  Result<void> read_on(std::size_t limit);
  void passed(const std::string& key) {
    if (last_) {
      last_->assign(key);
    } else {
      last_.emplace(key);
    }
  }
  // The part of the range after the last key read.
  ScanBounds rest() const {
    ScanBounds out = bounds_;
    if (last_) out.start = *last_ + '\0';
    return out;
  }
  void drop_cursor() {
    if (!cursor_) return;
    cursor_.reset();
    if (txn_ && txn_->cursor_holder_ == this) txn_->cursor_holder_ = nullptr;
  }
  void leave() {
    drop_cursor();
    if (!txn_) return;
    auto& scans = txn_->snapshot_scans_;
    scans.erase(std::find(scans.begin(), scans.end(), this));
    txn_ = nullptr;
  }

  OwnedTransactionCore* txn_;  // null once the scan has left the transaction
  ScanBounds bounds_;
  OwnedKVScanPtr cursor_;
  bool streaming_ = true;  // reads straight from the cursor it holds
  std::vector<KVPair> buffer_;  // read and not returned yet, from next_ on
  std::size_t next_ = 0;
  std::optional<std::string> last_;  // the last key read from the transaction
  std::size_t chunk_ = kFirstChunk;
  std::optional<Error> failure_;

  static constexpr std::size_t kFirstChunk = 64;
  static constexpr std::size_t kLastChunk = 4096;
};

OwnedSnapshotScan::~OwnedSnapshotScan() {
  if (!txn_) return;
  txn_->release_scan(bounds_, cursor_, last_);
  leave();
}

Result<void> OwnedSnapshotScan::read_on(std::size_t limit) {
  if (!cursor_) {
    txn_->park_scans();
    QUIVEL_TRY_ASSIGN(cursor_, txn_->open_unsettled_cursor(rest()));
    txn_->cursor_holder_ = this;
  }
  for (std::size_t n = 0; limit == 0 || n < limit; ++n) {
    QUIVEL_TRY_ASSIGN(std::optional<KVPair> pair, cursor_->next_entry());
    if (!pair) {
      leave();
      return {};
    }
    passed(pair->key);
    buffer_.push_back(std::move(*pair));
  }
  drop_cursor();
  return {};
}

Result<std::optional<KVPair>> OwnedSnapshotScan::next() {
  if (next_ < buffer_.size()) {
    std::optional<KVPair> out(std::move(buffer_[next_++]));
    if (next_ == buffer_.size()) {
      buffer_.clear();
      next_ = 0;
    }
    return out;
  }
  if (!txn_) {
    if (failure_) return fail(*failure_);
    return std::optional<KVPair>();
  }
  if (streaming_ && cursor_) {
    QUIVEL_TRY_ASSIGN(std::optional<KVPair> pair, cursor_->next_entry());
    if (!pair) {
      leave();
    } else {
      passed(pair->key);
    }
    return pair;
  }
  QUIVEL_TRY(read_on(chunk_));
  chunk_ = std::min(chunk_ * 2, kLastChunk);
  return next();
}

// ---- transaction ----

OwnedTransactionCore::OwnedTransactionCore(std::shared_ptr<OwnedTxnShared> shared)
    : shared_(std::move(shared)), id_(shared_->state.txn_id), mode_(shared_->state.mode) {}

// The backend is gone by now, so a scan still open cannot read on.
OwnedTransactionCore::~OwnedTransactionCore() {
  while (!snapshot_scans_.empty()) snapshot_scans_.back()->abandon(Error::TxnClosed{}, false);
}

void OwnedTransactionCore::park_scans() {
  if (cursor_holder_ != nullptr) cursor_holder_->park();
}

Result<void> OwnedTransactionCore::settle_scans(Settle how) {
  if (snapshot_scans_.empty()) return {};
  {
    std::lock_guard lock(shared_->mutex);
    const auto& st = shared_->state;
    if (st.closed != kTxnOpen || (st.cursor_open && cursor_holder_ == nullptr)) return {};
  }
  park_scans();
  if (how == Settle::Park) return {};
  // A fill that succeeds takes its scan off the list.
  while (!snapshot_scans_.empty()) QUIVEL_TRY(snapshot_scans_.back()->fill());
  return {};
}

void OwnedTransactionCore::fill_or_abandon_scans() {
  if (auto filled = settle_scans(Settle::Fill); !filled) {
    while (!snapshot_scans_.empty()) snapshot_scans_.back()->abandon(filled.error(), true);
  }
}

void OwnedTransactionCore::note_released(const ScanBounds& bounds, const std::optional<std::string>& last) {
  auto [start, end] = key_range(bounds);
  if (last) {
    std::string after = *last + '\0';
    add_range(released_read_, std::move(start), after);
    start = std::move(after);
  }
  add_range(unread_, std::move(start), std::move(end));
}

void OwnedTransactionCore::release_scan(const ScanBounds& bounds, OwnedKVScanPtr& cursor,
                                        std::optional<std::string>& last) {
  if (mode_ != TxnMode::ReadWrite) return;
  // Released while an allocation failure unwinds, it may meet another.
  try {
    for (std::size_t i = 0; cursor && i < kReadOnReleased; ++i) {
      auto pair = cursor->next_entry();
      if (!pair) break;
      if (!*pair) return;  // read to its end: nothing is left unread
      if (last) {
        last->assign((*pair)->key);
      } else {
        last.emplace((*pair)->key);
      }
    }
    note_released(bounds, last);
  } catch (...) {
    unread_lost_ = true;
  }
}

bool OwnedTransactionCore::commit_validates_reads() {
  std::lock_guard lock(shared_->mutex);
  const auto& st = shared_->state;
  return !refuses_control(st) && mode_ == TxnMode::ReadWrite && (!st.write_set.empty() || !st.sequencers.empty());
}

Result<void> OwnedTransactionCore::record_stored_keys(const std::string& start,
                                                     const std::optional<std::string>& end) {
  constexpr std::size_t kKeysPerLock = 256;
  std::vector<std::string> keys;
  PassedKeys passed;
  const auto record = [&] {
    std::lock_guard lock(shared_->mutex);
    for (const std::string& key : keys) passed.record(shared_->state, key);
    keys.clear();
  };
  QUIVEL_TRY_ASSIGN(OwnedStoredSourcePtr source,
                    open_source(end ? ScanBounds::for_range(start, *end) : ScanBounds::from(start)));
  for (;;) {
    QUIVEL_TRY_ASSIGN(std::optional<OwnedCursorEntry> entry, source->next());
    if (!entry) break;
    keys.push_back(std::move(entry->key));
    if (keys.size() == kKeysPerLock) record();
  }
  record();
  return {};
}

Result<void> OwnedTransactionCore::record_unread() {
  for (const auto& [start, end] : unread_) {
    // The gaps the released scans' reads leave in the range.
    std::string from = start;
    auto read = released_read_.upper_bound(from);
    if (read != released_read_.begin()) {
      auto before = std::prev(read);
      if (!before->second || *before->second > from) read = before;
    }
    bool covered = false;
    for (; read != released_read_.end() && (!end || read->first < *end); ++read) {
      if (read->first > from) QUIVEL_TRY(record_stored_keys(from, read->first));
      if (!read->second) {
        covered = true;
        break;
      }
      if (*read->second > from) from = *read->second;
    }
    if (!covered && (!end || from < *end)) QUIVEL_TRY(record_stored_keys(from, end));
  }
  unread_.clear();
  released_read_.clear();
  return {};
}

Result<KVScanPtr> OwnedTransactionCore::snapshot_scan(ScanBounds bounds) {
  park_scans();
  QUIVEL_TRY_ASSIGN(OwnedKVScanPtr cursor, open_unsettled_cursor(bounds));
  return KVScanPtr(std::make_unique<OwnedSnapshotScan>(*this, std::move(bounds), std::move(cursor)));
}

bool OwnedTransactionCore::surely_empty(std::string_view start, std::string_view end) {
  park_scans();
  {
    std::lock_guard lock(shared_->mutex);
    auto& st = shared_->state;
    if (refuses_control(st)) return false;
    const auto at = st.writes.lower_bound(st.write_set, start);
    if (at != st.write_set.end() && std::string_view(at->first) < end) return false;
    if (empty_.cover(start, end)) return true;
    // Taken as a cursor takes it while the store is asked.
    st.cursor_open = true;
  }
  std::optional<std::string> stored_to;
  const bool empty = source_surely_empty(start, end, stored_to);
  std::lock_guard lock(shared_->mutex);
  shared_->state.cursor_open = false;
  if (empty) empty_.note(start, end, std::move(stored_to));
  return empty;
}

Result<bool> OwnedTransactionCore::read_first(std::string_view start, std::string_view end,
                                              absl::FunctionRef<void(const KVView& pair, bool more)> read) {
  if (surely_empty(start, end)) return false;
  const ScanBounds bounds = ScanBounds::for_range(start, end);
  {
    std::lock_guard lock(shared_->mutex);
    if (refuses_control(shared_->state)) return fail(Error::TxnClosed{});
  }

  // The scan's steps, on its own cursor: the first live pair, then the
  // next to tell whether more follow. A scan let go of before its range
  // ends reads on a few pairs and notes the rest as unread; that happens
  // before `read` runs, which may then write.
  QUIVEL_TRY_ASSIGN(OwnedKVScanPtr cursor, open_unsettled_cursor(bounds));
  std::optional<std::string> last;
  const auto step = [&]() -> Result<std::optional<KVPair>> {
    QUIVEL_TRY_ASSIGN(std::optional<KVPair> pair, cursor->next_entry());
    if (!pair) {
      cursor.reset();
    } else {
      last = pair->key;
    }
    return pair;
  };
  struct Release {
    OwnedTransactionCore& txn;
    const ScanBounds& bounds;
    OwnedKVScanPtr& cursor;
    std::optional<std::string>& last;
    void operator()() {
      if (!cursor) return;
      txn.release_scan(bounds, cursor, last);
      cursor.reset();
    }
    ~Release() { (*this)(); }
  } release{*this, bounds, cursor, last};
  QUIVEL_TRY_ASSIGN(std::optional<KVPair> first, step());
  if (!first) return false;
  QUIVEL_TRY_ASSIGN(std::optional<KVPair> second, step());
  release();
  read(KVView{first->key, first->value}, second.has_value());
  return true;
}

template <class Value, class ReadStored>
Result<std::optional<Value>> OwnedTransactionCore::read_key(std::string_view key, ReadStored read) {
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (st.closed != kTxnOpen) return fail(Error::TxnClosed{});
  if (auto it = st.writes.find(st.write_set, key); it != st.write_set.end()) {
    std::optional<std::string> written = it->second.to_optional();
    if (!written) return std::nullopt;
    return Value(std::move(*written));
  }
  bool record = false;
  QUIVEL_TRY_ASSIGN(std::optional<Value> value, read(key, record));
  if (record && st.mode == TxnMode::ReadWrite) st.read_set.emplace(key);
  return value;
}

Result<std::optional<std::string>> OwnedTransactionCore::get(std::string_view key) {
  return read_key<std::string>(key, [this](std::string_view k, bool& record) { return read_stored(k, record); });
}

Result<std::optional<HeldValue>> OwnedTransactionCore::get_held(std::string_view key) {
  return read_key<HeldValue>(key, [this](std::string_view k, bool& record) { return read_stored_held(k, record); });
}

Result<std::optional<HeldValue>> OwnedTransactionCore::read_stored_held(std::string_view key, bool& record) {
  QUIVEL_TRY_ASSIGN(std::optional<std::string> value, read_stored(key, record));
  if (!value) return std::nullopt;
  return HeldValue(std::move(*value));
}

Result<void> OwnedTransactionCore::rewrite(std::string key, KVTransaction::Rewrite next) {
  // Open scans are settled before a write, and after the read: where any
  // are open, the read and the write go one after the other.
  if (!snapshot_scans_.empty()) {
    QUIVEL_TRY_ASSIGN(const std::optional<std::string> value, get(key));
    std::optional<std::string> made = next(value ? std::optional<std::string_view>(*value) : std::nullopt);
    if (!made) return {};
    return write(std::move(key), std::move(made));
  }
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (st.closed != kTxnOpen) return fail(Error::TxnClosed{});
  std::optional<std::string> made;
  if (auto it = st.writes.find(st.write_set, key); it != st.write_set.end()) {
    made = next(it->second ? std::optional<std::string_view>(*it->second) : std::nullopt);
  } else {
    bool record = false;
    QUIVEL_TRY_ASSIGN(const std::optional<std::string> value, read_stored(key, record));
    if (record && st.mode == TxnMode::ReadWrite) st.read_set.emplace(key);
    made = next(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }
  if (!made) return {};
  return write_locked(st, std::move(key), std::move(made));
}

Result<void> OwnedTransactionCore::write(std::string key, std::optional<std::string> value) {
  // A read-only transaction refuses the write before the scans matter.
  if (mode_ == TxnMode::ReadWrite) QUIVEL_TRY(settle_scans(Settle::Fill));
  std::lock_guard lock(shared_->mutex);
  return write_locked(shared_->state, std::move(key), std::move(value));
}

Result<void> OwnedTransactionCore::write_locked(OwnedTxnState& st, std::string key,
                                                std::optional<std::string> value) {
  if (auto e = refuses_write(st)) return fail(*e);
  if (is_hnsw_key(key)) ++st.hnsw_writes;
  StatementUndo& undo = st.statement;
  if (undo.mark == 0) {
    st.writes.assign(st.write_set, std::move(key), std::move(value));
    return {};
  }
  // Whether the key was added tells what the log restores.
  undo.keys += key;
  const auto [entry, added] = st.writes.add(st.write_set, std::move(key), std::nullopt);
  std::optional<WriteValue> before;
  if (!added) before = std::exchange(entry->second, std::move(value));
  else entry->second = std::move(value);
  undo.entries.push_back(StatementUndoEntry{undo.keys.size(), std::move(before)});
  return {};
}

Result<void> OwnedTransactionCore::put(std::string key, std::string value) {
  return write(std::move(key), std::move(value));
}

Result<void> OwnedTransactionCore::del(std::string key) { return write(std::move(key), std::nullopt); }

void OwnedTransactionCore::keep_unpacked(std::string_view key) {
  std::lock_guard lock(shared_->mutex);
  shared_->state.write_set.keep_unpacked(key);
}

Result<std::uint64_t> OwnedTransactionCore::create_savepoint() {
  QUIVEL_TRY(settle_scans(Settle::Park));
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (refuses_control(st)) return fail(Error::TxnClosed{});
  if (st.next_savepoint_id == std::numeric_limits<std::uint64_t>::max()) {
    return fail(savepoint_error("savepoint identifier overflow"));
  }
  std::uint64_t id = st.next_savepoint_id++;
  st.savepoints.push_back(OwnedSavepoint{id, st.write_set, st.sequencers.mark()});
  return id;
}

Result<void> OwnedTransactionCore::rollback_to_savepoint(std::uint64_t id) {
  QUIVEL_TRY(settle_scans(mode_ == TxnMode::ReadWrite ? Settle::Fill : Settle::Park));
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (refuses_control(st)) return fail(Error::TxnClosed{});
  auto it = find_savepoint(st, id);
  if (it == st.savepoints.end()) return fail(savepoint_error("unknown savepoint identifier"));
  st.write_set = it->write_set;
  st.writes.reset();
  // What was seen under the count before may be undone now.
  if (st.hnsw_writes != 0) ++st.hnsw_writes;
  st.sequencers.truncate(it->sequencers);
  st.savepoints.erase(it + 1, st.savepoints.end());
  // The statement log describes changes the restored write set no longer holds.
  drop_statement_mark(st);
  return {};
}

Result<void> OwnedTransactionCore::release_savepoint(std::uint64_t id) {
  QUIVEL_TRY(settle_scans(Settle::Park));
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (refuses_control(st)) return fail(Error::TxnClosed{});
  auto it = find_savepoint(st, id);
  if (it == st.savepoints.end()) return fail(savepoint_error("unknown savepoint identifier"));
  st.savepoints.erase(it, st.savepoints.end());
  return {};
}

Result<StatementMark> OwnedTransactionCore::mark_statement() {
  QUIVEL_TRY(settle_scans(Settle::Park));
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (refuses_control(st)) return fail(Error::TxnClosed{});
  drop_statement_mark(st);
  st.statement.mark = st.next_statement_mark++;
  st.statement.sequencers = st.sequencers.mark();
  return StatementMark{st.statement.mark};
}

Result<void> OwnedTransactionCore::rollback_to_statement_mark(StatementMark mark) {
  QUIVEL_TRY(settle_scans(mode_ == TxnMode::ReadWrite ? Settle::Fill : Settle::Park));
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (refuses_control(st)) return fail(Error::TxnClosed{});
  StatementUndo& undo = st.statement;
  if (mark.id == 0 || mark.id != undo.mark) return fail(savepoint_error("unknown savepoint identifier"));
  // Newest first, so a key written twice ends with its entry from before the first write.
  for (std::size_t i = undo.entries.size(); i-- > 0;) {
    StatementUndoEntry& entry = undo.entries[i];
    const std::size_t key_begin = i == 0 ? 0 : undo.entries[i - 1].key_end;
    const std::string_view key(undo.keys.data() + key_begin, entry.key_end - key_begin);
    if (entry.before) {
      st.write_set.insert_or_assign(std::string(key), std::move(*entry.before));
    } else if (auto it = st.write_set.find(key); it != st.write_set.end()) {
      st.write_set.erase(it);
    }
  }
  st.writes.reset();
  if (st.hnsw_writes != 0) ++st.hnsw_writes;
  st.sequencers.truncate(undo.sequencers);
  drop_statement_mark(st);
  return {};
}

Result<void> OwnedTransactionCore::release_statement_mark(StatementMark mark) {
  QUIVEL_TRY(settle_scans(Settle::Park));
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (refuses_control(st)) return fail(Error::TxnClosed{});
  if (mark.id == 0 || mark.id != st.statement.mark) return fail(savepoint_error("unknown savepoint identifier"));
  drop_statement_mark(st);
  return {};
}

Result<OwnedKVScanPtr> OwnedTransactionCore::open_cursor(ScanBounds bounds) {
  // Whoever holds this cursor may write while the scans are open.
  QUIVEL_TRY(settle_scans(Settle::Fill));
  return open_unsettled_cursor(std::move(bounds));
}

Result<OwnedKVScanPtr> OwnedTransactionCore::open_unsettled_cursor(ScanBounds bounds) {
  {
    std::lock_guard lock(shared_->mutex);
    if (refuses_control(shared_->state)) return fail(Error::TxnClosed{});
    // Held from here on, so no second cursor, commit or rollback slips in
    // while the source opens.
    shared_->state.cursor_open = true;
  }
  auto source = open_source(bounds);
  if (!source) {
    std::lock_guard lock(shared_->mutex);
    shared_->state.cursor_open = false;
    return std::unexpected(std::move(source).error());
  }
  return OwnedKVScanPtr(std::make_unique<OwnedCursor>(shared_, std::move(bounds), std::move(*source)));
}

Result<OwnedKVScanPtr> OwnedTransactionCore::scan_prefix(std::string_view prefix) {
  return open_cursor(ScanBounds::for_prefix(prefix));
}

Result<OwnedKVScanPtr> OwnedTransactionCore::scan_range(std::string_view start, std::string_view end) {
  return open_cursor(ScanBounds::for_range(start, end));
}

Result<OwnedKVScanPtr> OwnedTransactionCore::scan_from(std::string_view start) {
  return open_cursor(ScanBounds::from(start));
}

Result<PendingWrites> OwnedTransactionCore::journal_pending_writes() {
  return copied_pending_writes(pending_writes_hint(), [&](PendingWriteVisitor visit) -> Result<void> {
    QUIVEL_TRY(visit_pending_writes(visit));
    return {};
  });
}

std::size_t OwnedTransactionCore::pending_writes_hint() {
  std::shared_lock lock(shared_->mutex);
  return shared_->state.write_set.size();
}

bool OwnedTransactionCore::ask_write_set(absl::FunctionRef<bool(const WriteSet& writes)> ask) {
  std::shared_lock lock(shared_->mutex);
  return shared_->state.closed == kTxnOpen && ask(shared_->state.write_set);
}

std::vector<std::string> OwnedTransactionCore::pending_write_cuts(std::size_t parts) {
  std::shared_lock lock(shared_->mutex);
  if (shared_->state.closed != kTxnOpen) return {};
  return cuts_of(shared_->state.write_set, parts);
}

Result<bool> OwnedTransactionCore::visit_pending_writes_in(const KeyStretch& stretch, PendingWriteVisitor visit) {
  std::shared_lock lock(shared_->mutex);
  // The images are the snapshot's, which a transaction that ended no longer holds.
  if (shared_->state.closed != kTxnOpen) return fail(Error::TxnClosed{});
  QUIVEL_TRY(visit_known_empty(empty_.joined(), writes_in(shared_->state.write_set, stretch), visit,
                               [&](WriteRun run) { return visit_images(run, visit); }));
  return true;
}

Result<void> OwnedTransactionCore::sequence_at_commit(CommitSequencer sequencer) {
  QUIVEL_TRY(settle_scans(Settle::Park));
  std::lock_guard lock(shared_->mutex);
  if (auto e = refuses_write(shared_->state)) return fail(*e);
  shared_->state.sequencers.push_back(std::move(sequencer));
  return {};
}

std::optional<HnswKeysStamp> OwnedTransactionCore::hnsw_keys_stamp() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->state.closed != kTxnOpen) return std::nullopt;
  return stamp_of(shared_->state.hnsw_writes);
}

std::optional<SnapshotStamp> OwnedTransactionCore::snapshot_stamp() {
  if (mode_ != TxnMode::ReadOnly) return std::nullopt;
  std::lock_guard lock(shared_->mutex);
  if (shared_->state.closed != kTxnOpen) return std::nullopt;
  return snapshot_of();
}

Result<void> OwnedTransactionCore::commit() {
  fill_or_abandon_scans();
  if ((unread_lost_ || !unread_.empty()) && commit_validates_reads()) {
    // Validation without them could miss a conflict: the transaction ends
    // unapplied.
    Result<void> recorded = unread_lost_ ? fail(Error::TxnConflict{}) : record_unread();
    if (!recorded) {
      (void)rollback();
      return recorded;
    }
  }
  WriteSet writes;
  ReadSet reads;
  ReadRanges stretches;
  CommitSequencers sequencers;
  {
    std::lock_guard lock(shared_->mutex);
    auto& st = shared_->state;
    if (refuses_control(st)) return fail(Error::TxnClosed{});
    st.closed = kTxnCommitted;
    writes = std::exchange(st.write_set, {});
    reads = std::exchange(st.read_set, {});
    stretches = std::exchange(st.read_stretches, {});
    sequencers = std::exchange(st.sequencers, {});
    committed_hnsw_writes_ = st.hnsw_writes;
    st.writes.reset();
    st.savepoints.clear();
    drop_statement_mark(st);
  }
  unread_.clear();
  released_read_.clear();
  // The snapshot stays until the writes are checked: it keeps the versions
  // written since the start (a deletion above all) that a check compares
  // with, which another commit would otherwise be free to drop meanwhile.
  Result<void> committed;
  if (mode_ == TxnMode::ReadWrite && (!writes.empty() || !sequencers.empty())) {
    committed = commit_writes(std::move(reads), std::move(stretches), std::move(writes), std::move(sequencers));
  }
  std::lock_guard lock(shared_->mutex);
  shared_->end_snapshot();
  return committed;
}

Result<void> OwnedTransactionCore::rollback() {
  fill_or_abandon_scans();
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (refuses_control(st)) return fail(Error::TxnClosed{});
  st.write_set.clear();
  st.sequencers.clear();
  st.read_set.clear();
  st.read_stretches.clear();
  st.writes.reset();
  st.savepoints.clear();
  drop_statement_mark(st);
  st.closed = kTxnRolledBack;
  shared_->end_snapshot();
  unread_.clear();
  released_read_.clear();
  return {};
}

}  // namespace quivel_core
