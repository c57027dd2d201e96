#pragma once

// The row of a joined pair: the left row's values followed by the right
// row's. Both inputs stay untouched, since one input row takes part in
// as many joined rows as it has partners.

#include <cstdint>
#include <span>

#include "sql/executor/row.h"
#include "sql/storage/value.h"

namespace quivel_sql {

Row combine_rows(std::span<const SqlValue> left, std::span<const SqlValue> right, std::uint64_t row_id);

}  // namespace quivel_sql
