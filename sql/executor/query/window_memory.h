#pragma once

// What the window operator holds, counted against the query's memory
// limit. The operator materialises its whole input and every window column
// before it hands out a row and cannot spill, so a reservation past the
// limit fails the query; with a spill directory configured the failure
// says that this operator cannot use it. Without a policy nothing is
// counted and every reservation succeeds.

#include <cstdint>
#include <optional>

#include "sql/types/executor_error.h"
#include "sql/executor/memory.h"

namespace quivel_sql::query {

class WindowMemory {
 public:
  // No accounting.
  WindowMemory() = default;
  explicit WindowMemory(MemoryPolicy policy) : policy_(std::move(policy)) {}

  // Counts `bytes` more, saturating. Past the limit it fails, and the
  // count keeps the bytes: the operator gives up on the first failure.
  ExecutorResult<void> reserve_bytes(std::uint64_t bytes);
  // Gives `bytes` back. More than is counted is an accounting fault and
  // leaves the count alone; a count still past the limit without a spill
  // directory fails as a reservation would.
  ExecutorResult<void> release_bytes(std::uint64_t bytes);

  // Whether anything is counted at all.
  bool tracking() const { return policy_.has_value(); }
  std::uint64_t used() const { return used_; }
  // Once every row has been handed out: whatever the estimates left over
  // is forgotten.
  void clear() { used_ = 0; }

 private:
  ExecutorError limit_exceeded() const;

  std::optional<MemoryPolicy> policy_;
  std::uint64_t used_ = 0;
};

}  // namespace quivel_sql::query
