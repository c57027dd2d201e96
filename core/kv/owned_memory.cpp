#include "core/kv/owned_memory.h"

#include "core/kv/memory_scan.h"

namespace quivel_core {

namespace {

std::shared_ptr<OwnedMemoryShared> begin_state(MemoryKV& store, TxnMode mode) {
  auto shared = std::make_shared<OwnedMemoryShared>();
  shared->state.txn_id = store.next_txn_id();
  shared->state.mode = mode;
  shared->pin = store.pin_snapshot();
  return shared;
}

// The committed pairs a cursor passes, read through the transaction's pin
// in small batches, so no lock of the store is held between steps.
class MemoryStoredSource final : public OwnedStoredSource {
 public:
  MemoryStoredSource(SnapshotPinPtr pin, ScanBounds bounds) : run_(std::move(pin), std::move(bounds)) {}

  Result<std::optional<OwnedCursorEntry>> next() override {
    const KVPair* pair = run_.peek();
    if (!pair) return std::optional<OwnedCursorEntry>();
    OwnedCursorEntry entry{pair->key, pair->value};
    run_.skip();
    return std::optional<OwnedCursorEntry>(std::move(entry));
  }
  Result<bool> next_into(OwnedCursorEntry& out) override {
    const KVPair* pair = run_.peek();
    if (!pair) return false;
    out.key.assign(pair->key);
    if (out.value) {
      out.value->assign(pair->value);
    } else {
      out.value.emplace(pair->value);
    }
    run_.skip();
    return true;
  }

 private:
  CommittedRun run_;
};

}  // namespace

OwnedMemoryTransaction::OwnedMemoryTransaction(std::shared_ptr<MemoryKV> store, TxnMode mode)
    : OwnedMemoryTransaction(store, begin_state(*store, mode)) {}

OwnedMemoryTransaction::OwnedMemoryTransaction(std::shared_ptr<MemoryKV> store,
                                               std::shared_ptr<OwnedMemoryShared> shared)
    : OwnedTransactionCore(shared),
      store_(std::move(store)),
      shared_(std::move(shared)),
      start_version_(shared_->pin->version()) {}

Result<std::optional<std::string>> OwnedMemoryTransaction::read_stored(std::string_view key, bool& record) {
  // Commit validation checks keys the store holds; a key absent at the
  // start version is not recorded.
  std::optional<std::string> value = store_->read_at(key, start_version_, read_cursor_);
  record = value.has_value();
  return value;
}

Result<std::optional<HeldValue>> OwnedMemoryTransaction::read_stored_held(std::string_view key, bool& record) {
  std::optional<HeldValue> value = store_->read_held_at(key, start_version_, read_cursor_);
  record = value.has_value();
  return value;
}

Result<void> OwnedMemoryTransaction::visit_images(WriteRun writes, PendingWriteVisitor visit) {
  return store_->visit_written(writes, start_version_, visit);
}

Result<OwnedStoredSourcePtr> OwnedMemoryTransaction::open_source(const ScanBounds& bounds) {
  SnapshotPinPtr pin;
  {
    std::lock_guard lock(shared_->mutex);
    pin = shared_->pin;
  }
  return OwnedStoredSourcePtr(std::make_unique<MemoryStoredSource>(std::move(pin), bounds));
}

bool OwnedMemoryTransaction::source_surely_empty(std::string_view start, std::string_view end,
                                                 std::optional<std::string>& stored_to) {
  // A source hands out the pairs its pin's version sees; the pin stays
  // while the transaction's cursor is taken.
  return store_->none_visible(start, end, start_version_, stored_to);
}

Result<void> OwnedMemoryTransaction::commit_writes(ReadSet reads, ReadRanges stretches, WriteSet writes,
                                                  CommitSequencers sequencers) {
  // The store lets go of the pin once it has checked, so that it does not
  // hold back the pruning of what this very commit replaces.
  SnapshotPinPtr pin;
  {
    std::lock_guard lock(shared_->mutex);
    pin = std::move(shared_->pin);
  }
  return store_->commit(id(), start_version_, reads, stretches, std::move(pin), std::move(writes),
                        std::move(sequencers), committed_hnsw_writes());
}

}  // namespace quivel_core
