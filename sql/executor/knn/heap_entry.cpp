/*
 * Compares scores through integer keys, which gives NaN a fixed rank too.
 */
#include "sql/executor/knn/heap_entry.h"

#include <algorithm>

#include "core/float_order.h"

namespace quivel_sql::knn {

bool EntryOrder::before(double a, double b) const {
  const std::uint64_t ka = quivel_core::total_order_key(a);
  const std::uint64_t kb = quivel_core::total_order_key(b);
  // Swapping the operands, unlike negating the result, leaves equal scores unordered, as sorting
  // requires.
  return descending_ ? kb < ka : ka < kb;
}

void order_entries(std::span<HeapEntry> entries, bool descending) {
  std::stable_sort(entries.begin(), entries.end(), EntryOrder(descending));
}

}  // namespace quivel_sql::knn
