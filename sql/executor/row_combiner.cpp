/*
 * Builds a joined row by copying both sides' values under the caller's row id.
 */
#include "sql/executor/row_combiner.h"

namespace quivel_sql {

Row combine_rows(std::span<const SqlValue> left, std::span<const SqlValue> right, std::uint64_t row_id) {
  Row row{row_id, {}};
  // Sized for both sides, so neither insert reallocates.
  row.values.reserve(left.size() + right.size());
  row.values.insert(row.values.end(), left.begin(), left.end());
  row.values.insert(row.values.end(), right.begin(), right.end());
  return row;
}

}  // namespace quivel_sql
