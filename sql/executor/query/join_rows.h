#pragma once

// What the list join and the join stream share as they make joined rows:
// which sides keep their unmatched rows, and the copy of the positions a
// reader reads.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "sql/planner/logical_plan.h"
#include "sql/storage/value.h"

namespace quivel_sql::query::hash_join {

inline bool keeps_left(logical_plan::JoinType t) {
  return t == logical_plan::JoinType::Left || t == logical_plan::JoinType::Full;
}
inline bool keeps_right(logical_plan::JoinType t) {
  return t == logical_plan::JoinType::Right || t == logical_plan::JoinType::Full;
}


// A copy of `values` into positions from `at` of `out`, of those `read`
// marks (all without marks).
inline void copy_read(const std::vector<SqlValue>& values, std::size_t at, const std::vector<bool>& read,
                      std::vector<SqlValue>& out) {
  out.resize(std::max(out.size(), at + values.size()));
  for (std::size_t p = 0; p < values.size(); ++p) {
    if (read.empty() || (at + p < read.size() && read[at + p])) out[at + p] = values[p];
  }
}


}  // namespace quivel_sql::query::hash_join
