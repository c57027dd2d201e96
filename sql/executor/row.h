#pragma once

// The query pipeline's row: the values of one row in the column order of
// the operator that produced it, and its row id. Scans keep the stored row
// ids; operators that build new rows number them by position from 0.

#include <cstdint>
#include <vector>

#include "sql/storage/value.h"

namespace quivel_sql {

struct Row {
  std::uint64_t row_id = 0;
  std::vector<SqlValue> values;

  friend bool operator==(const Row&, const Row&) = default;
};

}  // namespace quivel_sql
