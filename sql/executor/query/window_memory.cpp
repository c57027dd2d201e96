/*
 * Keeps one running byte count that reservations raise and releases lower; both compare it with
 * the policy's limit after changing it and share one limit error.
 */
#include "sql/executor/query/window_memory.h"

#include <fmt/format.h>

#include "sql/executor/aggregate/accumulator.h"

namespace quivel_sql::query {

// Dereferences the policy and its limit unchecked, so callers must have found both set.
ExecutorError WindowMemory::limit_exceeded() const {
  const std::uint64_t limit = *policy_->limit;
  if (policy_->spill_directory != nullptr) {
    return ExecutorError::ResourceExhausted{fmt::format(
        "window materialization requires {} bytes (limit {}); spilling this operator is not supported", used_, limit)};
  }
  return map_core_memory_error(quivel_core::Error::MemoryLimitExceeded{limit, used_});
}

ExecutorResult<void> WindowMemory::reserve_bytes(std::uint64_t bytes) {
  if (!policy_) return {};
  used_ = aggregate::saturating_add(used_, bytes);
  // The limit itself is allowed: with limit 100, a count of 100 passes and 101 fails.
  if (policy_->limit && used_ > *policy_->limit) return std::unexpected(limit_exceeded());
  return {};
}

ExecutorResult<void> WindowMemory::release_bytes(std::uint64_t bytes) {
  if (!policy_) return {};
  // Tested before subtracting, since the unsigned count would otherwise wrap to a huge value.
  if (bytes > used_) {
    return std::unexpected(
        ExecutorError::invalid_operation("window memory accounting", "released more bytes than were reserved"));
  }
  used_ -= bytes;
  if (policy_->limit && used_ > *policy_->limit && policy_->spill_directory == nullptr) {
    return std::unexpected(limit_exceeded());
  }
  return {};
}

}  // namespace quivel_sql::query
