#pragma once

// The kernels of the DataFrame `dt` functions. Timestamps are microseconds
// since 1970-01-01T00:00:00 UTC without a zone; the calendar is the
// proleptic Gregorian one in UTC, and an instant before the epoch falls on
// the earlier day (-1 us is 1969-12-31T23:59:59.999999). A null row stays
// null.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/dataframe/columns.h"
#include "core/error.h"

namespace quivel_core::dataframe {

Years dt_year(TimestampsIn timestamps);
// 1 to 12.
DateFields dt_month(TimestampsIn timestamps);
// 1 to 31.
DateFields dt_day(TimestampsIn timestamps);
// The ISO weekday: 1 Monday to 7 Sunday.
DateFields dt_weekday(TimestampsIn timestamps);

// 2000-02-29T00:00:00Z; the year has at least four digits, a sub-second
// part its six-digit microseconds without trailing zeros (.5Z).
Texts dt_to_string(TimestampsIn timestamps);

// Every value shifted by the difference of two offsets (wall-clock
// readings: from "+00:00" to "+09:00" adds nine hours). Both offsets are
// parsed before any row; a shifted value that leaves the signed 64-bit
// range fails "timestamp overflow".
Result<Timestamps> dt_convert_time_zone(TimestampsIn timestamps, std::string_view from_offset,
                                        std::string_view to_offset);

// "Z", +HH:MM or -HH:MM in seconds.
Result<std::int64_t> parse_offset_seconds(std::string_view offset);

// The failure of the time-zone conversion: InvalidParameter of
// "dt.convert_time_zone".
Error invalid_parameter(std::string message);

}  // namespace quivel_core::dataframe
