#pragma once

// One scored candidate row of a nearest-neighbour query, and the order in
// which candidates rank: by score in the IEEE 754 total order (-NaN below
// -inf, -0.0 below +0.0, +NaN above +inf), smallest first for a distance
// and largest first for a similarity.

#include <cstdint>
#include <span>
#include <vector>

#include "sql/storage/value.h"

namespace quivel_sql::knn {

struct HeapEntry {
  // The whole table row, in table column order.
  std::vector<SqlValue> values;
  std::uint64_t row_id = 0;
  double score = 0.0;
};

// Whether one score ranks strictly before another; scores the total order
// holds equal tie.
class EntryOrder {
 public:
  explicit EntryOrder(bool descending) : descending_(descending) {}

  bool before(double a, double b) const;
  bool operator()(const HeapEntry& a, const HeapEntry& b) const { return before(a.score, b.score); }

 private:
  bool descending_;
};

// Sorts the entries into result order; entries of equal score keep their
// order.
void order_entries(std::span<HeapEntry> entries, bool descending);

}  // namespace quivel_sql::knn
