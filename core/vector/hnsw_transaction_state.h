#pragma once

// HnswTransactionState: what one transaction staged on its own instance
// of one HNSW index. The staged operations change that instance's graph at
// once; this keeps the undo log begun at the first change, so a rollback
// can put back what they changed and the commit knows which node records
// they touched, and the ids of the nodes upserted.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/hash_table.h"
#include "core/vector/hnsw_graph.h"

namespace quivel_core {

// The node ids a commit writes, taken from a state without changing it.
struct HnswCommitPlan {
  std::vector<std::uint32_t> updated_not_inserted;
  std::vector<std::uint32_t> inserted;
  bool replaced_existing = false;
};

class HnswTransactionState {
 public:
  HnswTransactionState() = default;
  HnswTransactionState(HnswTransactionState&&) noexcept = default;
  HnswTransactionState& operator=(HnswTransactionState&&) noexcept = default;

  // Nothing staged since the last clear.
  bool empty() const { return !undo.has_value(); }

  // A new key's node goes to the inserted ids; a known key's (deleted
  // ones included) to the updated ids, and marks the state as replacing.
  void record_upsert(std::uint32_t id, bool is_new);
  HnswCommitPlan prepare_for_commit() const;
  // Drops the undo log and empties the sets, keeping their capacity.
  void clear();

  // What the changes of this cycle changed, from its first change on.
  std::optional<HnswUndoLog> undo;
  FlatHashSet<std::uint32_t> updated_ids;
  FlatHashSet<std::uint32_t> inserted_ids;
  bool replaced_existing = false;
};

}  // namespace quivel_core
