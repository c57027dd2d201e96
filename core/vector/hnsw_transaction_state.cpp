#include "core/vector/hnsw_transaction_state.h"

namespace quivel_core {

void HnswTransactionState::record_upsert(std::uint32_t id, bool is_new) {
  if (is_new) {
    inserted_ids.insert(id);
    return;
  }
  updated_ids.insert(id);
  replaced_existing = true;
}

HnswCommitPlan HnswTransactionState::prepare_for_commit() const {
  HnswCommitPlan plan;
  plan.replaced_existing = replaced_existing;
  plan.inserted.assign(inserted_ids.begin(), inserted_ids.end());
  for (const std::uint32_t id : updated_ids) {
    if (!inserted_ids.contains(id)) plan.updated_not_inserted.push_back(id);
  }
  return plan;
}

void HnswTransactionState::clear() {
  undo.reset();
  // Erased one by one: clear() may hand a large table's array back, and a
  // state that goes through one cycle per statement would allocate again.
  erase_if(updated_ids, [](std::uint32_t) { return true; });
  erase_if(inserted_ids, [](std::uint32_t) { return true; });
  replaced_existing = false;
}

}  // namespace quivel_core
