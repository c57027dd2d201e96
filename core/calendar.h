#pragma once

// The one proleptic Gregorian calendar of the engine: day counts since
// 1970-01-01 to civil dates and back, weekdays, ISO weeks and ordinals.
// Every temporal value kind, text form and date function goes through it, so
// that a date reads, prints and splits the same way everywhere.
//
// The conversions are Howard Hinnant's days-from-civil algorithms on 64-bit
// integers (that library's own year type stops at +/-32767); they are exact
// for years and day counts of magnitude below 2^50. The engine's supported range is narrower (years -262144 to
// 262143, see kMinYear/kMaxYear); callers that must refuse dates outside it
// test in_range() or use checked_days_from_civil().

#include <cstdint>
#include <optional>

namespace quivel_core::calendar {

// Year 0 exists (it is 1 BC); earlier years are negative.
inline constexpr std::int64_t kMinYear = -262144;
inline constexpr std::int64_t kMaxYear = 262143;
// Day counts of kMinYear-01-01 and kMaxYear-12-31.
inline constexpr std::int64_t kMinDay = -96465658;
inline constexpr std::int64_t kMaxDay = 95026601;

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

struct IsoWeek {
  std::int64_t year = 1970;  // the ISO week-numbering year, which differs near New Year
  unsigned week = 1;         // 1 to 53
  friend bool operator==(const IsoWeek&, const IsoWeek&) = default;
};

bool is_leap_year(std::int64_t year);
// 28 to 31; `month` must be 1 to 12.
unsigned days_in_month(std::int64_t year, unsigned month);
// Whether (year, month, day) names a day of the calendar; no range test.
bool is_valid_date(std::int64_t year, unsigned month, unsigned day);

// Days since 1970-01-01 of a valid date; no range test.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
std::int64_t days_from_civil(const CivilDate& date);
// The date `days` after 1970-01-01 (negative before it).
CivilDate civil_from_days(std::int64_t days);

// Whether `days` lies in kMinDay..kMaxDay.
bool in_range(std::int64_t days);
// The day count of (year, month, day) when it is a real calendar date inside
// the supported range; nullopt otherwise.
std::optional<std::int64_t> checked_days_from_civil(std::int64_t year, unsigned month, unsigned day);

// 0 for Sunday to 6 for Saturday (strftime's %w).
unsigned weekday(std::int64_t days);
// 1 for Monday to 7 for Sunday (strftime's %u, ISO 8601).
unsigned iso_weekday(std::int64_t days);
// Day of the year, 1 to 366 (strftime's %j).
unsigned ordinal(std::int64_t days);
// The ISO 8601 week: weeks start on Monday and week 1 is the one holding the
// year's first Thursday (strftime's %G and %V).
IsoWeek iso_week(std::int64_t days);

// Floor division and its non-negative remainder, for splitting timestamps
// into days and time of day; `divisor` must be positive.
constexpr std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  const std::int64_t q = value / divisor;
  return (value % divisor < 0) ? q - 1 : q;
}
constexpr std::int64_t floor_mod(std::int64_t value, std::int64_t divisor) {
  const std::int64_t r = value % divisor;
  return r < 0 ? r + divisor : r;
}

}  // namespace quivel_core::calendar
