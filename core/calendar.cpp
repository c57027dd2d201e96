#include "core/calendar.h"

namespace quivel_core::calendar {

// The algorithms count in eras of 400 years (146097 days) starting on March
// 1st, so that the leap day falls at the end of the counted year and the
// month lengths follow a closed formula.
namespace {

constexpr std::int64_t kEraDays = 146097;
// Days from 0000-03-01 to 1970-01-01.
constexpr std::int64_t kEpochShift = 719468;

}  // namespace

bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kLengths[month - 1];
}

bool is_valid_date(std::int64_t year, unsigned month, unsigned day) {
  return month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month);
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);                // 0 to 399
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;  // 0 to 365
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // 0 to 146096
  return era * kEraDays + static_cast<std::int64_t>(doe) - kEpochShift;
}

std::int64_t days_from_civil(const CivilDate& date) { return days_from_civil(date.year, date.month, date.day); }

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + kEpochShift;
  const std::int64_t era = (z >= 0 ? z : z - (kEraDays - 1)) / kEraDays;
  const auto doe = static_cast<unsigned>(z - era * kEraDays);                       // 0 to 146096
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;       // 0 to 399
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                     // 0 to 365
  const unsigned mp = (5 * doy + 2) / 153;                                          // 0 to 11, from March
  CivilDate out;
  out.day = doy - (153 * mp + 2) / 5 + 1;
  out.month = mp < 10 ? mp + 3 : mp - 9;
  out.year = static_cast<std::int64_t>(yoe) + era * 400 + (out.month <= 2 ? 1 : 0);
  return out;
}

bool in_range(std::int64_t days) { return days >= kMinDay && days <= kMaxDay; }

std::optional<std::int64_t> checked_days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  if (year < kMinYear || year > kMaxYear || !is_valid_date(year, month, day)) return std::nullopt;
  return days_from_civil(year, month, day);
}

unsigned weekday(std::int64_t days) {
  // 1970-01-01 was a Thursday.
  return static_cast<unsigned>(floor_mod(days + 4, 7));
}

unsigned iso_weekday(std::int64_t days) {
  const unsigned wd = weekday(days);
  return wd == 0 ? 7 : wd;
}

unsigned ordinal(std::int64_t days) {
  const CivilDate date = civil_from_days(days);
  return static_cast<unsigned>(days - days_from_civil(date.year, 1, 1)) + 1;
}

IsoWeek iso_week(std::int64_t days) {
  // A week belongs to the year that holds its Thursday, and counts from the
  // first such week of that year.
  const std::int64_t thursday = days - static_cast<std::int64_t>(iso_weekday(days)) + 4;
  const std::int64_t year = civil_from_days(thursday).year;
  const std::int64_t week_index = (thursday - days_from_civil(year, 1, 1)) / 7;
  return IsoWeek{year, static_cast<unsigned>(week_index) + 1};
}

}  // namespace quivel_core::calendar
