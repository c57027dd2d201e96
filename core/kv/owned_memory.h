#pragma once

// The session-owned transaction of the in-memory store: reads as of its
// start version, buffers its writes, keeps numbered savepoints and serves
// cursors that live across calls.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/kv/memory.h"
#include "core/kv/owned.h"

namespace quivel_core {

struct OwnedMemoryTransactionState {
  std::vector<std::pair<std::uint64_t, WriteSet>> savepoints;  // oldest first
  ReadSet read_set;
  std::uint64_t txn_id = 0;
  std::uint64_t start_version = 0;
  WriteSet write_set;
  WriteSet before_images;
  std::uint64_t next_savepoint_id = 1;
  TxnMode mode = TxnMode::ReadOnly;
  bool cursor_open = false;
  std::uint8_t closed = kTxnOpen;  // kTxnCommitted as soon as a commit is accepted
  SnapshotPinPtr pin;
};

// The state behind its mutex; cursors share it with their transaction.
struct OwnedMemoryShared {
  std::mutex mutex;
  OwnedMemoryTransactionState state;
};

class OwnedMemoryTransaction final : public OwnedKVTransaction {
 public:
  OwnedMemoryTransaction(std::shared_ptr<MemoryKV> store, TxnMode mode);

  std::uint64_t id() const override { return id_; }
  TxnMode mode() const override { return mode_; }
  Result<std::optional<std::string>> get(std::string_view key) override;
  Result<void> put(std::string key, std::string value) override;
  Result<void> del(std::string key) override;
  Result<std::uint64_t> create_savepoint() override;
  Result<void> rollback_to_savepoint(std::uint64_t id) override;
  Result<void> release_savepoint(std::uint64_t id) override;
  Result<OwnedKVScanPtr> scan_prefix(std::string_view prefix) override;
  Result<OwnedKVScanPtr> scan_range(std::string_view start, std::string_view end) override;
  Result<OwnedKVScanPtr> scan_from(std::string_view start) override;
  Result<PendingWrites> journal_pending_writes() override;
  Result<void> commit() override;
  Result<void> rollback() override;

  Result<OwnedKVScanPtr> open_cursor(ScanBounds bounds);

 private:
  Result<void> write(std::string key, std::optional<std::string> value);

  std::shared_ptr<MemoryKV> store_;
  std::shared_ptr<OwnedMemoryShared> shared_;
  std::uint64_t id_;
  TxnMode mode_;
};

}  // namespace quivel_core
