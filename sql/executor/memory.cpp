/*
 * Turns a store's memory limit into the policy for a query's sorts, and charges row values to a
 * tracker.
 */
#include "sql/executor/memory.h"

#include <limits>

namespace quivel_sql {

MemoryPolicy query_memory_policy(const quivel_core::AnyKV& store, std::shared_ptr<SpillDirectory> spill) {
  const auto* memory = store.memory();
  const auto* lsm = store.lsm();
  const auto limit = memory ? (*memory)->memory_limit() : (*lsm)->query_memory_limit();
  if (!limit) return {};
  return MemoryPolicy{*limit, std::move(spill), {}};
}

quivel_core::Result<void> add_values(MemoryTracker& tracker, std::span<const SqlValue> values) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sum = 0;
  for (const auto& v : values) {
    const std::uint64_t n = v.estimated_bytes();
    // Saturates instead of wrapping: at kMax - 5, a value of 10 bytes gives kMax, not 4.
    sum = n > kMax - sum ? kMax : sum + n;
  }
  return tracker.add_bytes(sum);
}

}  // namespace quivel_sql
