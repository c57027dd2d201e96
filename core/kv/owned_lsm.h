#pragma once

// The session-owned transaction of the LSM store: reads the store as of the
// read sequence taken at begin, buffers its writes, keeps numbered
// savepoints and serves cursors that live across calls. Commits go through
// the store's one commit path.

#include <cstdint>
#include <memory>

#include "core/kv/owned_core.h"
#include "core/lsm/lsm_kv.h"

namespace quivel_core {

// The shared state with the registration of the read sequence, which keeps
// flushes from dropping versions the transaction or its cursor may read.
struct OwnedLsmShared final : OwnedTxnShared {
  OwnedLsmShared(std::shared_ptr<LsmKV> store, TxnMode mode);
  ~OwnedLsmShared() override;
  void end_snapshot() override;

  std::shared_ptr<LsmKV> store;
  std::uint64_t read_seq = 0;
  bool registered = false;
};

class OwnedLsmTransaction final : public OwnedTransactionCore {
 public:
  OwnedLsmTransaction(std::shared_ptr<LsmKV> store, TxnMode mode);

  std::uint64_t read_sequence() const { return read_seq_; }
  bool keeps_packed_values(std::size_t bytes) override {
    return ask_write_set([&](const WriteSet& writes) { return store_->commits_as_table_with(writes, bytes); });
  }

 private:
  explicit OwnedLsmTransaction(std::shared_ptr<OwnedLsmShared> shared);

  Result<std::optional<std::string>> read_stored(std::string_view key, bool& record) override;
  Result<OwnedStoredSourcePtr> open_source(const ScanBounds& bounds) override;
  bool source_surely_empty(std::string_view start, std::string_view end,
                           std::optional<std::string>& stored_to) override;
  Result<void> commit_writes(ReadSet reads, ReadRanges stretches, WriteSet writes,
                             CommitSequencers sequencers) override;
  Result<void> visit_images(WriteRun writes, PendingWriteVisitor visit) override;
  std::optional<HnswKeysStamp> stamp_of(std::uint64_t hnsw_writes) override {
    return store_->hnsw_keys_stamp(id(), hnsw_writes, read_seq_);
  }
  SnapshotStamp snapshot_of() const override { return SnapshotStamp{store_->identity(), read_seq_}; }

  std::shared_ptr<LsmKV> store_;
  std::uint64_t read_seq_;
};

}  // namespace quivel_core
