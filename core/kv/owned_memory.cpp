#include "core/kv/owned_memory.h"

#include <limits>

#include "core/kv/memory_scan.h"

namespace quivel_core {

namespace {

Error savepoint_error(const char* reason) { return Error::InvalidParameter{"savepoint", reason}; }

// Finds a savepoint from the newest down.
auto find_savepoint(OwnedMemoryTransactionState& st, std::uint64_t id) {
  auto it = st.savepoints.end();
  while (it != st.savepoints.begin()) {
    --it;
    if (it->first == id) return it;
  }
  return st.savepoints.end();
}

// A cursor of an owned in-memory transaction. It sees the transaction's
// snapshot through its own pin; it holds no lock of the store between steps.
class OwnedMemoryCursor final : public OwnedKVScan, private MergedCursor {
 public:
  OwnedMemoryCursor(std::shared_ptr<OwnedMemoryShared> shared, SnapshotPinPtr pin, ScanBounds bounds)
      : MergedCursor(std::move(pin), std::move(bounds)), shared_(std::move(shared)) {}
  ~OwnedMemoryCursor() override { finish(); }

  Result<std::optional<KVPair>> next_entry() override {
    if (finished_) return std::optional<KVPair>();
    auto r = MergedCursor::next();
    if (r && !*r) finish();
    return r;
  }

  Result<void> close() override {
    finish();
    return {};
  }

 private:
  void finish() {
    if (finished_) return;
    finished_ = true;
    std::lock_guard lock(shared_->mutex);
    shared_->state.cursor_open = false;
  }

  std::optional<PendingEntry> pending_after(const std::string* after) override {
    std::lock_guard lock(shared_->mutex);
    return first_pending(shared_->state.write_set, bounds(), after);
  }

  Result<void> record_read(const std::string& key) override {
    std::lock_guard lock(shared_->mutex);
    auto& st = shared_->state;
    if (st.closed != kTxnOpen || !st.cursor_open) return fail(Error::TxnClosed{});
    if (st.mode == TxnMode::ReadWrite) st.read_set.insert(key);
    return {};
  }

  std::shared_ptr<OwnedMemoryShared> shared_;
  bool finished_ = false;
};

}  // namespace

OwnedMemoryTransaction::OwnedMemoryTransaction(std::shared_ptr<MemoryKV> store, TxnMode mode)
    : store_(std::move(store)), shared_(std::make_shared<OwnedMemoryShared>()), mode_(mode) {
  id_ = store_->next_txn_id();
  auto& st = shared_->state;
  st.pin = store_->pin_snapshot();
  st.txn_id = id_;
  st.start_version = st.pin->version();
  st.mode = mode;
}

Result<std::optional<std::string>> OwnedMemoryTransaction::get(std::string_view key) {
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (st.closed != kTxnOpen) return fail(Error::TxnClosed{});
  if (auto it = st.write_set.find(key); it != st.write_set.end()) return it->second;
  std::optional<std::string> value = store_->read_at(key, st.start_version);
  if (value && st.mode == TxnMode::ReadWrite) st.read_set.emplace(key);
  return value;
}

Result<void> OwnedMemoryTransaction::write(std::string key, std::optional<std::string> value) {
  auto refused = [](const OwnedMemoryTransactionState& st) -> std::optional<Error> {
    if (st.closed != kTxnOpen) return Error::TxnClosed{};
    if (st.mode == TxnMode::ReadOnly) return Error::TxnReadOnly{};
    if (st.cursor_open) return Error::TxnClosed{};
    return std::nullopt;
  };
  bool needs_before_image;
  {
    std::lock_guard lock(shared_->mutex);
    if (auto e = refused(shared_->state)) return fail(*e);
    needs_before_image = !shared_->state.before_images.contains(key);
  }
  // The before-image read takes the mutex itself, so it runs outside it.
  std::optional<std::string> before;
  if (needs_before_image) {
    auto r = get(key);
    if (!r) return std::unexpected(r.error());
    before = std::move(*r);
  }
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (auto e = refused(st)) return fail(*e);
  if (needs_before_image) st.before_images.try_emplace(key, std::move(before));
  st.write_set.insert_or_assign(std::move(key), std::move(value));
  return {};
}

Result<void> OwnedMemoryTransaction::put(std::string key, std::string value) {
  return write(std::move(key), std::move(value));
}

Result<void> OwnedMemoryTransaction::del(std::string key) { return write(std::move(key), std::nullopt); }

Result<std::uint64_t> OwnedMemoryTransaction::create_savepoint() {
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (st.closed != kTxnOpen || st.cursor_open) return fail(Error::TxnClosed{});
  if (st.next_savepoint_id == std::numeric_limits<std::uint64_t>::max()) {
    return fail(savepoint_error("savepoint identifier overflow"));
  }
  std::uint64_t id = st.next_savepoint_id++;
  st.savepoints.emplace_back(id, st.write_set);
  return id;
}

Result<void> OwnedMemoryTransaction::rollback_to_savepoint(std::uint64_t id) {
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (st.closed != kTxnOpen || st.cursor_open) return fail(Error::TxnClosed{});
  auto it = find_savepoint(st, id);
  if (it == st.savepoints.end()) return fail(savepoint_error("unknown savepoint identifier"));
  st.write_set = it->second;
  st.savepoints.erase(it + 1, st.savepoints.end());
  return {};
}

Result<void> OwnedMemoryTransaction::release_savepoint(std::uint64_t id) {
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (st.closed != kTxnOpen || st.cursor_open) return fail(Error::TxnClosed{});
  auto it = find_savepoint(st, id);
  if (it == st.savepoints.end()) return fail(savepoint_error("unknown savepoint identifier"));
  st.savepoints.erase(it, st.savepoints.end());
  return {};
}

Result<OwnedKVScanPtr> OwnedMemoryTransaction::open_cursor(ScanBounds bounds) {
  SnapshotPinPtr pin;
  {
    std::lock_guard lock(shared_->mutex);
    auto& st = shared_->state;
    if (st.closed != kTxnOpen || st.cursor_open) return fail(Error::TxnClosed{});
    st.cursor_open = true;
    pin = st.pin;
  }
  return std::make_unique<OwnedMemoryCursor>(shared_, std::move(pin), std::move(bounds));
}

Result<OwnedKVScanPtr> OwnedMemoryTransaction::scan_prefix(std::string_view prefix) {
  return open_cursor(ScanBounds::for_prefix(prefix));
}

Result<OwnedKVScanPtr> OwnedMemoryTransaction::scan_range(std::string_view start, std::string_view end) {
  return open_cursor(ScanBounds::for_range(start, end));
}

Result<OwnedKVScanPtr> OwnedMemoryTransaction::scan_from(std::string_view start) {
  return open_cursor(ScanBounds::from(start));
}

Result<PendingWrites> OwnedMemoryTransaction::journal_pending_writes() {
  std::lock_guard lock(shared_->mutex);
  return list_pending_writes(shared_->state.write_set, shared_->state.before_images);
}

Result<void> OwnedMemoryTransaction::commit() {
  WriteSet writes;
  ReadSet reads;
  std::uint64_t start_version;
  {
    std::lock_guard lock(shared_->mutex);
    auto& st = shared_->state;
    if (st.closed != kTxnOpen || st.cursor_open) return fail(Error::TxnClosed{});
    st.closed = kTxnCommitted;
    writes = std::move(st.write_set);
    reads = std::move(st.read_set);
    st.write_set.clear();
    st.read_set.clear();
    st.before_images.clear();
    st.savepoints.clear();
    start_version = st.start_version;
    st.pin.reset();
  }
  if (mode_ == TxnMode::ReadOnly || writes.empty()) return {};
  return store_->commit(id_, start_version, reads, writes);
}

Result<void> OwnedMemoryTransaction::rollback() {
  std::lock_guard lock(shared_->mutex);
  auto& st = shared_->state;
  if (st.closed != kTxnOpen || st.cursor_open) return fail(Error::TxnClosed{});
  st.write_set.clear();
  st.before_images.clear();
  st.savepoints.clear();
  st.closed = kTxnRolledBack;
  st.pin.reset();
  return {};
}

}  // namespace quivel_core
