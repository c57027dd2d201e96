#pragma once

// AnyKV: the one store handle every layer above the storage core holds,
// over whichever backend the database was opened with. Copies share the
// store; it lives until the last copy and the last transaction are gone.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "core/error.h"
#include "core/kv/forwarding.h"
#include "core/kv/kv.h"
#include "core/kv/memory.h"
#include "core/kv/owned.h"
#include "core/lsm/lsm_kv.h"

namespace quivel_core {

// A transaction on either backend, or a borrowed session-owned one.
class AnyKVTransaction final : public KVTransactionForwarding<AnyKVTransaction> {
 public:
  explicit AnyKVTransaction(MemoryTransaction txn) : txn_(std::move(txn)) {}
  explicit AnyKVTransaction(LsmTransaction txn) : txn_(std::move(txn)) {}
  explicit AnyKVTransaction(OwnedKVTransactionAdapter adapter) : txn_(adapter) {}
  // Borrows a session-owned transaction for as long as the result lives.
  static AnyKVTransaction adapter(OwnedKVTransaction& owned) {
    return AnyKVTransaction(OwnedKVTransactionAdapter(owned));
  }

  // 0 in-memory read-only, 1 in-memory read-write, 2 LSM, 3 owned adapter.
  std::uint8_t kind() const;

  Result<void> write_run(std::span<KVWrite> writes) override;
  Result<void> write_prepared_run(std::span<PreparedWrite> writes) override;
  Result<void> rewrite(std::string key, Rewrite next) override;
  Result<KVScanPtr> scan_prefix(std::string_view prefix) override;
  Result<KVScanPtr> scan_range(std::string_view start, std::string_view end) override;
  Result<KVScanPtr> scan_range_keys(std::string_view start, std::string_view end) override;
  Result<void> visit_range_keys(std::string_view start, std::string_view end,
                                absl::FunctionRef<bool(std::string_view key)> visit) override;
  Result<bool> read_first(std::string_view start, std::string_view end,
                          absl::FunctionRef<void(const KVView& pair, bool more)> read) override;
  bool range_surely_empty(std::string_view start, std::string_view end) override;
  Result<void> commit_self() override;
  Result<void> rollback_self() override;

  MemoryTransaction* memory() { return std::get_if<MemoryTransaction>(&txn_); }
  LsmTransaction* lsm() { return std::get_if<LsmTransaction>(&txn_); }

 private:
  friend class KVTransactionForwarding<AnyKVTransaction>;
  KVTransaction& inner();
  std::variant<MemoryTransaction, LsmTransaction, OwnedKVTransactionAdapter> txn_;
};

using RuntimeStats = std::variant<MemoryRuntimeStats, LsmRuntimeStats>;

class AnyKV {
 public:
  explicit AnyKV(std::shared_ptr<MemoryKV> memory) : store_(std::move(memory)) {}
  explicit AnyKV(std::shared_ptr<LsmKV> lsm) : store_(std::move(lsm)) {}

  AnyKVTransaction begin(TxnMode mode);
  OwnedKVTransactionPtr begin_owned_kv_transaction(TxnMode mode);
  RuntimeStats runtime_stats() const;
  // The block-cache capacity of a disk store; no effect in memory.
  Result<void> set_cache_capacity_bytes(std::size_t bytes);

  // The in-memory backend, when that is what this handle holds.
  const std::shared_ptr<MemoryKV>* memory() const { return std::get_if<std::shared_ptr<MemoryKV>>(&store_); }
  // The disk backend, when that is what this handle holds.
  const std::shared_ptr<LsmKV>* lsm() const { return std::get_if<std::shared_ptr<LsmKV>>(&store_); }

 private:
  std::variant<std::shared_ptr<MemoryKV>, std::shared_ptr<LsmKV>> store_;
};

// How a store is opened.
struct StorageMode {
  struct Memory {
    std::optional<std::size_t> memory_limit;
  };
  // A data directory; without settings, the defaults with the automatic container.
  struct Disk {
    std::filesystem::path path;
    std::optional<LsmConfig> config;
  };
  std::variant<Memory, Disk> mode;

  static StorageMode memory(std::optional<std::size_t> limit = std::nullopt) { return StorageMode{Memory{limit}}; }
  static StorageMode disk(std::filesystem::path path, std::optional<LsmConfig> config = std::nullopt) {
    return StorageMode{Disk{std::move(path), std::move(config)}};
  }
};

struct StorageFactory {
  static Result<AnyKV> create(const StorageMode& mode);
};

}  // namespace quivel_core
