#pragma once

// The rows of GENERATE_SERIES: integers from start to stop by a step, or
// timestamps from start to stop by an interval, both bounds inclusive and
// at most 100,000 rows. Rows are numbered by position from 0.

#include <cstddef>
#include <span>
#include <vector>

#include "sql/types/executor_error.h"
#include "sql/executor/row.h"
#include "sql/storage/value.h"

namespace quivel_sql::query {

inline constexpr std::size_t kMaxSeriesRows = 100'000;

// Whether the evaluated arguments ask for the timestamp form: a timestamp
// first or second, or an interval third.
bool is_timestamp_series(std::span<const SqlValue> args);

// (start, stop [, step]), each INTEGER or BIGINT; BIGINT values when any
// argument is one. A NULL argument gives no rows. The series ends as soon
// as the next value would pass stop, so it reaches the ends of the 64-bit
// range without overflowing.
ExecutorResult<std::vector<Row>> generate_integer_series(std::span<const SqlValue> args);

// (start, stop, interval). A NULL argument gives no rows. Each value is the
// previous one plus the interval, so a monthly series that passes a short
// month keeps the clamped day from then on.
ExecutorResult<std::vector<Row>> generate_timestamp_series(std::span<const SqlValue> args);

}  // namespace quivel_sql::query
