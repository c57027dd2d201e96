#pragma once

// KVTransactionForwarding: a KVTransaction that serves what every
// transaction serves (KVTransactionBase) by handing each call to the
// transaction it wraps. The store handle's transaction over either backend
// (AnyKVTransaction) and the adapter over a borrowed session-owned one
// (OwnedKVTransactionAdapter) forward these calls alike and differ only in
// their scans and their end, so the forwarding has one body here. Derived
// names the wrapped transaction by a member inner(), which may be private
// if Derived befriends this class.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/kv/kv.h"

namespace quivel_core {

template <class Derived>
class KVTransactionForwarding : public KVTransaction {
 public:
  Result<std::optional<std::string>> get(std::string_view key) override { return target().get(key); }
  Result<std::optional<HeldValue>> get_held(std::string_view key) override { return target().get_held(key); }
  Result<void> put(std::string key, std::string value) override {
    return target().put(std::move(key), std::move(value));
  }
  Result<void> del(std::string key) override { return target().del(std::move(key)); }
  void keep_unpacked(std::string_view key) override { target().keep_unpacked(key); }
  Result<PendingWrites> journal_pending_writes() override { return target().journal_pending_writes(); }
  Result<bool> visit_pending_writes_in(const KeyStretch& stretch, PendingWriteVisitor visit) override {
    return target().visit_pending_writes_in(stretch, visit);
  }
  std::size_t pending_writes_hint() override { return target().pending_writes_hint(); }
  std::vector<std::string> pending_write_cuts(std::size_t parts) override {
    return target().pending_write_cuts(parts);
  }
  bool keeps_packed_values(std::size_t bytes) override { return target().keeps_packed_values(bytes); }
  Result<void> sequence_at_commit(CommitSequencer sequencer) override {
    return target().sequence_at_commit(std::move(sequencer));
  }
  std::optional<HnswKeysStamp> hnsw_keys_stamp() override { return target().hnsw_keys_stamp(); }
  std::optional<SnapshotStamp> snapshot_stamp() override { return target().snapshot_stamp(); }

 private:
  KVTransactionBase& target() { return static_cast<Derived&>(*this).inner(); }
};

}  // namespace quivel_core
