#pragma once

// The session-owned transaction of the in-memory store: reads as of its
// start version, buffers its writes, keeps numbered savepoints and serves
// cursors that live across calls.

#include <cstdint>
#include <memory>

#include "core/kv/memory.h"
#include "core/kv/owned_core.h"

namespace quivel_core {

// The shared state with the pin that keeps the start version readable.
struct OwnedMemoryShared final : OwnedTxnShared {
  void end_snapshot() override { pin.reset(); }
  SnapshotPinPtr pin;
};

class OwnedMemoryTransaction final : public OwnedTransactionCore {
 public:
  OwnedMemoryTransaction(std::shared_ptr<MemoryKV> store, TxnMode mode);

  std::uint64_t start_version() const { return start_version_; }
  bool keeps_packed_values(std::size_t /*bytes*/) override { return !store_->logs_writes(); }

 private:
  OwnedMemoryTransaction(std::shared_ptr<MemoryKV> store, std::shared_ptr<OwnedMemoryShared> shared);

  Result<std::optional<std::string>> read_stored(std::string_view key, bool& record) override;
  Result<std::optional<HeldValue>> read_stored_held(std::string_view key, bool& record) override;
  Result<OwnedStoredSourcePtr> open_source(const ScanBounds& bounds) override;
  bool source_surely_empty(std::string_view start, std::string_view end,
                           std::optional<std::string>& stored_to) override;
  Result<void> commit_writes(ReadSet reads, ReadRanges stretches, WriteSet writes,
                             CommitSequencers sequencers) override;
  Result<void> visit_images(WriteRun writes, PendingWriteVisitor visit) override;
  std::optional<HnswKeysStamp> stamp_of(std::uint64_t hnsw_writes) override {
    return store_->hnsw_keys_stamp(id(), hnsw_writes, start_version_);
  }
  SnapshotStamp snapshot_of() const override { return SnapshotStamp{store_->identity(), start_version_}; }

  std::shared_ptr<MemoryKV> store_;
  std::shared_ptr<OwnedMemoryShared> shared_;
  std::uint64_t start_version_;
  MemoryKV::ReadCursor read_cursor_;  // used under the state mutex
};

}  // namespace quivel_core
