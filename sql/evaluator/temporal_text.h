#pragma once

// Values and text into the temporal kinds: the CAST targets TIMESTAMP, DATE
// and TIME, time-of-day text and interval text. The CAST engine, interval
// literals and the date functions all read temporal text here, so one text
// means the same instant everywhere. Pure functions: no clock, no state.
//
// Refusals are CannotCast errors naming the source type and TIMESTAMP, DATE,
// TIME or INTERVAL as target (time text inside interval text names TIME).
// The one other error is the integer overflow of interval arithmetic, which
// TRY_CAST does not turn into NULL.

#include <cstdint>
#include <string_view>

#include "sql/types/executor_error.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator {

// NULL, or a Timestamp from: integers as microseconds since the epoch,
// integral floats likewise, the text "%Y-%m-%d %H:%M:%S%.f" untrimmed (extra
// fraction digits truncated), a Timestamp unchanged.
ExecutorResult<SqlValue> coerce_timestamp(SqlValue value);
// NULL, or a Date from: trimmed "%Y-%m-%d" text, a Timestamp's day (floored),
// a Date unchanged.
ExecutorResult<SqlValue> coerce_date(SqlValue value);
// NULL, or a Time from: text through parse_time, a Timestamp's time of day,
// a Time unchanged.
ExecutorResult<SqlValue> coerce_time(SqlValue value);

// Microseconds since midnight of trimmed "%H:%M:%S%.f" text, at most six
// fraction digits. A seconds field of 60 is a leap second, one second past
// :59, except where that would reach 24:00:00.
ExecutorResult<std::int64_t> parse_time(std::string_view text);

// Tokens split at white space: "<n> <unit>" pairs (year, month, week, day,
// hour, minute, second, millisecond, microsecond; trailing lower-case "s"
// dropped, then ASCII-lowercased) and signed time-of-day tokens. Only
// seconds take a fraction. Blank text is the zero interval.
ExecutorResult<IntervalValue> parse_interval(std::string_view text);

}  // namespace quivel_sql::evaluator
