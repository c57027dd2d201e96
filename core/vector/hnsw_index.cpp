#include "core/vector/hnsw_index.h"

namespace quivel_core {

std::string HnswIndex::meta_key(std::string_view storage_name) {
  std::string key = "hnsw:meta:";
  key.append(storage_name);
  return key;
}

Result<std::unique_ptr<HnswIndex>> HnswIndex::load(std::string_view name, KVTransaction& txn) {
  auto meta = txn.get(meta_key(name));
  if (!meta) return std::unexpected(std::move(meta).error());
  if (!*meta) return fail(Error::IndexNotFound{std::string(name)});
  return std::unique_ptr<HnswIndex>(new HnswIndex(std::string(name), std::move(**meta)));
}

Result<void> HnswIndex::commit_staged(KVTransaction&, HnswTransactionState& state) {
  state.clear();
  return {};
}

void HnswIndex::rollback(HnswTransactionState& state) { state.clear(); }

}  // namespace quivel_core
