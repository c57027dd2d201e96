/*
 * Carries calls made through one handle type to the backend held in a variant. The transaction
 * methods pick the held alternative through inner() and forward to it, handing results and errors
 * back unchanged. The store methods visit store_ to start transactions or gather statistics, and
 * StorageFactory builds the handle from a StorageMode, which is where a disk store that fails to
 * open reports its error.
 */
#include "core/kv/any.h"

#include "core/kv/owned_lsm.h"
#include "core/kv/owned_memory.h"
#include "core/variant_util.h"

namespace quivel_core {

// The reference points into txn_ itself, so it must not be kept past a move or the end of this
// object. An alternative added to the variant has to derive from KVTransaction for the lambda's
// return type to hold.
KVTransaction& AnyKVTransaction::inner() {
  return std::visit([](auto& t) -> KVTransaction& { return t; }, txn_);
}

std::uint8_t AnyKVTransaction::kind() const {
  // The mode's numeric value is the answer here, so the 0 and 1 promised in the header depend on
  // the order of TxnMode's enumerators.
  if (const auto* m = std::get_if<MemoryTransaction>(&txn_)) return static_cast<std::uint8_t>(m->mode());
  if (std::holds_alternative<LsmTransaction>(txn_)) return 2;
  // An adapter reports 3 whichever backend the borrowed transaction runs on.
  return 3;
}

Result<void> AnyKVTransaction::write_run(std::span<KVWrite> writes) { return inner().write_run(writes); }
Result<void> AnyKVTransaction::write_prepared_run(std::span<PreparedWrite> writes) {
  return inner().write_prepared_run(writes);
}
Result<void> AnyKVTransaction::rewrite(std::string key, Rewrite next) { return inner().rewrite(std::move(key), next); }
Result<KVScanPtr> AnyKVTransaction::scan_prefix(std::string_view prefix) { return inner().scan_prefix(prefix); }
Result<KVScanPtr> AnyKVTransaction::scan_range(std::string_view start, std::string_view end) {
  return inner().scan_range(start, end);
}
Result<KVScanPtr> AnyKVTransaction::scan_range_keys(std::string_view start, std::string_view end) {
  return inner().scan_range_keys(start, end);
}
Result<void> AnyKVTransaction::visit_range_keys(std::string_view start, std::string_view end,
                                                absl::FunctionRef<bool(std::string_view key)> visit) {
  return inner().visit_range_keys(start, end, visit);
}

Result<bool> AnyKVTransaction::read_first(std::string_view start, std::string_view end,
                                          absl::FunctionRef<void(const KVView& pair, bool more)> read) {
  return inner().read_first(start, end, read);
}
bool AnyKVTransaction::range_surely_empty(std::string_view start, std::string_view end) {
  return inner().range_surely_empty(start, end);
}
Result<void> AnyKVTransaction::commit_self() { return inner().commit_self(); }
Result<void> AnyKVTransaction::rollback_self() { return inner().rollback_self(); }

AnyKVTransaction AnyKV::begin(TxnMode mode) {
  // The type that the store's begin returns selects the AnyKVTransaction constructor, so no
  // backend is named here.
  return std::visit([&](const auto& store) { return AnyKVTransaction(store->begin(mode)); }, store_);
}

OwnedKVTransactionPtr AnyKV::begin_owned_kv_transaction(TxnMode mode) {
  return std::visit(Overloaded{
                        [&](const std::shared_ptr<MemoryKV>& store) -> OwnedKVTransactionPtr {
                          // Takes the shared_ptr, not a reference to the store as begin() does, so
                          // the transaction can share ownership of it.
                          return std::make_unique<OwnedMemoryTransaction>(store, mode);
                        },
                        [&](const std::shared_ptr<LsmKV>& store) -> OwnedKVTransactionPtr {
                          return std::make_unique<OwnedLsmTransaction>(store, mode);
                        },
                    },
                    store_);
}

RuntimeStats AnyKV::runtime_stats() const {
  // The backends return different structs, and std::visit needs one return type, hence the
  // explicit RuntimeStats.
  return std::visit([](const auto& store) -> RuntimeStats { return store->runtime_stats(); }, store_);
}

Result<void> AnyKV::set_cache_capacity_bytes(std::size_t bytes) {
  // The store is shared, so the new capacity applies to all copies of this handle. A memory store
  // skips this and still reports success.
  if (const auto* lsm = std::get_if<std::shared_ptr<LsmKV>>(&store_)) (*lsm)->set_cache_capacity_bytes(bytes);
  return {};
}

Result<AnyKV> StorageFactory::create(const StorageMode& mode) {
  return std::visit(Overloaded{
                        [](const StorageMode::Memory& m) -> Result<AnyKV> {
                          // An absent limit is passed on as nullopt.
                          return AnyKV(MemoryKV::new_with_params(MemoryKVParams{m.memory_limit}));
                        },
                        [](const StorageMode::Disk& d) -> Result<AnyKV> {
                          auto store = d.config ? LsmKV::open_with_config(d.path, *d.config) : LsmKV::open_with_config(d.path, LsmConfig());
                          if (!store) return std::unexpected(std::move(store).error());
                          return AnyKV(std::move(*store));
                        },
                    },
                    mode.mode);
}

}  // namespace quivel_core
