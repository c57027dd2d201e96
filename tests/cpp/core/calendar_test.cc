/*
 * Checks the conversions between civil dates and counts of days since 1970-01-01, and what is
 * derived from a day count: weekday, ordinal and ISO week. A table of fixed pairs anchors both
 * directions, a day-by-day walk checks that neighbours follow the calendar, and a coarse sweep
 * covers the range from kMinDay to kMaxDay. The walk leans on days_in_month to decide which date
 * comes next, so the test of leap years and month lengths backs it up. The tests share only
 * constants and can run in any order.
 */
#include "core/calendar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quivel_core::calendar {
namespace {

struct KnownDay {
  CivilDate date;
  std::int64_t days;
};

// Day counts from an independent proleptic Gregorian reckoning, around the
// epoch, the 400-year era boundaries, year 0 and the ends of the range.
const std::vector<KnownDay>& known_days() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<KnownDay> table = {
      {{1970, 1, 1}, 0},
      {{1969, 12, 31}, -1},
      {{2000, 3, 1}, 11017},
      {{2024, 2, 29}, 19782},
      {{1900, 3, 1}, -25508},
      {{1600, 2, 29}, -135081},
      {{1, 1, 1}, -719162},
      {{0, 12, 31}, -719163},
      {{0, 3, 1}, -719468},
      {{0, 2, 29}, -719469},
      {{0, 1, 1}, -719528},
      {{-1, 12, 31}, -719529},
      {{9999, 12, 31}, 2932896},
      {{-262144, 1, 1}, -96465658},
      {{262143, 12, 31}, 95026601},
  };
  return table;
}

TEST(CalendarTest, KnownDaysConvertBothWays) {
  for (const auto& [date, days] : known_days()) {
    SCOPED_TRACE(testing::Message() << date.year << "-" << date.month << "-" << date.day);
    EXPECT_EQ(days_from_civil(date), days);
    EXPECT_EQ(civil_from_days(days), date);
  }
}

// Each day after the previous one: the next day of the month, or the first
// of the next month or year. Walked across the places where the era
// arithmetic changes sign or wraps.
TEST(CalendarTest, ConsecutiveDaysStepThroughTheCalendar) {
  // Each walk covers 1600 days with the named day in the middle: -719528 is 0000-01-01, 11017 is
  // 2000-03-01 and 146097 is the number of days in 400 years. The first and last walks cross
  // kMinDay and kMaxDay, so the unchecked conversions must also work a little outside the
  // supported range.
  const std::int64_t starts[] = {kMinDay - 800, -719528 - 800, -146097 - 800, -800, 11017 - 800, kMaxDay - 800};
  for (std::int64_t start : starts) {
    CivilDate prev = civil_from_days(start);
    for (std::int64_t days = start + 1; days <= start + 1600; ++days) {
      const CivilDate cur = civil_from_days(days);
      ASSERT_TRUE(is_valid_date(cur.year, cur.month, cur.day)) << days;
      ASSERT_EQ(days_from_civil(cur), days);
      if (prev.day < days_in_month(prev.year, prev.month)) {
        ASSERT_EQ(cur, (CivilDate{prev.year, prev.month, prev.day + 1})) << days;
      } else if (prev.month < 12) {
        ASSERT_EQ(cur, (CivilDate{prev.year, prev.month + 1, 1})) << days;
      } else {
        ASSERT_EQ(cur, (CivilDate{prev.year + 1, 1, 1})) << days;
      }
      prev = cur;
    }
  }
}

TEST(CalendarTest, RoundTripsAcrossTheWholeRange) {
  // 9973 shares no factor with 146097, so successive samples fall on different days of the
  // 400-year cycle; the sweep makes about 19,200 checks.
  for (std::int64_t days = kMinDay; days <= kMaxDay; days += 9973) {
    ASSERT_EQ(days_from_civil(civil_from_days(days)), days);
  }
}

TEST(CalendarTest, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_TRUE(is_leap_year(2024));
  EXPECT_TRUE(is_leap_year(0));
  EXPECT_TRUE(is_leap_year(-4));
  EXPECT_TRUE(is_leap_year(-400));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_FALSE(is_leap_year(2023));
  EXPECT_FALSE(is_leap_year(-1));
  EXPECT_FALSE(is_leap_year(-100));
  EXPECT_EQ(days_in_month(2024, 2), 29u);
  EXPECT_EQ(days_in_month(1900, 2), 28u);
  EXPECT_EQ(days_in_month(2023, 4), 30u);
  EXPECT_EQ(days_in_month(2023, 12), 31u);
  std::int64_t era_days = 0;
  // The years -400 to -1 hold 97 leap years, so the sum is 400 * 365 + 97 = 146097, which must
  // equal the distance days_from_civil puts between the two New Year's Days.
  for (std::int64_t y = -400; y < 0; ++y) era_days += is_leap_year(y) ? 366 : 365;
  EXPECT_EQ(era_days, days_from_civil(0, 1, 1) - days_from_civil(-400, 1, 1));
}

TEST(CalendarTest, ValidDates) {
  struct Case {
    std::int64_t y;
    unsigned m, d;
    bool valid;
  };
  const Case cases[] = {
      {2000, 2, 29, true}, {1900, 2, 29, false}, {2023, 2, 29, false}, {2024, 4, 31, false}, {2024, 0, 1, false},
      {2024, 13, 1, false}, {2024, 1, 0, false},  {2024, 1, 31, true},  {0, 2, 29, true},     {-1, 2, 29, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_date(c.y, c.m, c.d), c.valid) << c.y << "-" << c.m << "-" << c.d;
  }
}

TEST(CalendarTest, CheckedConversionKeepsToTheSupportedRange) {
  EXPECT_EQ(checked_days_from_civil(kMinYear, 1, 1), kMinDay);
  EXPECT_EQ(checked_days_from_civil(kMaxYear, 12, 31), kMaxDay);
  // One day outside either end gives nullopt, and so does an impossible date inside the range.
  EXPECT_EQ(checked_days_from_civil(kMinYear - 1, 12, 31), std::nullopt);
  EXPECT_EQ(checked_days_from_civil(kMaxYear + 1, 1, 1), std::nullopt);
  EXPECT_EQ(checked_days_from_civil(2023, 2, 29), std::nullopt);
  EXPECT_EQ(checked_days_from_civil(2024, 2, 29), 19782);
  EXPECT_TRUE(in_range(kMinDay));
  EXPECT_TRUE(in_range(kMaxDay));
  EXPECT_FALSE(in_range(kMinDay - 1));
  EXPECT_FALSE(in_range(kMaxDay + 1));
}

TEST(CalendarTest, Weekdays) {
  struct Case {
    std::int64_t days;
    unsigned weekday;  // 0 = Sunday
  };
  const Case cases[] = {
      {0, 4},        // 1970-01-01, Thursday
      {-1, 3},       // 1969-12-31
      {-4, 0},       // 1969-12-28, Sunday
      {-5, 6},       // 1969-12-27, Saturday
      {10957, 6},    // 2000-01-01
      {20818, 4},    // 2026-12-31
      {-719162, 1},  // 0001-01-01, Monday
      {14612, 0},    // 2010-01-03
  };
  for (const auto& c : cases) {
    EXPECT_EQ(weekday(c.days), c.weekday) << c.days;
    // The ISO number differs only on Sunday, 7 instead of 0.
    EXPECT_EQ(iso_weekday(c.days), c.weekday == 0 ? 7u : c.weekday) << c.days;
  }
  // Negative day counts far from the epoch keep the seven-day cycle.
  for (std::int64_t days = kMinDay; days < kMinDay + 14; ++days) {
    EXPECT_EQ(weekday(days + 7), weekday(days));
    EXPECT_EQ((weekday(days) + 1) % 7, weekday(days + 1));
  }
}

TEST(CalendarTest, Ordinals) {
  EXPECT_EQ(ordinal(days_from_civil(2024, 1, 1)), 1u);
  // 31 + 29 + 1 in a leap year, one less otherwise.
  EXPECT_EQ(ordinal(days_from_civil(2024, 3, 1)), 61u);
  EXPECT_EQ(ordinal(days_from_civil(2023, 3, 1)), 60u);
  EXPECT_EQ(ordinal(days_from_civil(2024, 12, 31)), 366u);
  EXPECT_EQ(ordinal(days_from_civil(2023, 12, 31)), 365u);
  EXPECT_EQ(ordinal(days_from_civil(-1, 12, 31)), 365u);
  EXPECT_EQ(ordinal(kMinDay), 1u);
  EXPECT_EQ(ordinal(kMaxDay), 365u);
}

// An ISO week belongs to the year its Thursday falls in. 2021-01-01 is a Friday, so it is in week
// 53 of 2020; 2024-12-30 is a Monday whose Thursday is 2025-01-02, so it is in week 1 of 2025.
TEST(CalendarTest, IsoWeeksNearNewYear) {
  struct Case {
    CivilDate date;
    IsoWeek week;
  };
  const Case cases[] = {
      {{2021, 1, 1}, {2020, 53}},   {{2024, 12, 30}, {2025, 1}}, {{2026, 12, 31}, {2026, 53}},
      {{2008, 12, 29}, {2009, 1}},  {{2010, 1, 3}, {2009, 53}},  {{2005, 1, 2}, {2004, 53}},
      {{1969, 12, 31}, {1970, 1}},  {{2000, 3, 1}, {2000, 9}},   {{9999, 12, 31}, {9999, 52}},
      {{2001, 1, 1}, {2001, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.date.year << "-" << c.date.month << "-" << c.date.day);
    EXPECT_EQ(iso_week(days_from_civil(c.date)), c.week);
  }
}

TEST(CalendarTest, FloorDivisionSplitsBeforeTheEpoch) {
  constexpr std::int64_t kDay = 86'400'000'000;
  // C++ division truncates toward zero, so -1 / kDay is 0 with remainder -1. Flooring gives -1 and
  // kDay - 1, which places the instant before the epoch at the end of the previous day.
  EXPECT_EQ(floor_div(-1, kDay), -1);
  EXPECT_EQ(floor_mod(-1, kDay), kDay - 1);
  EXPECT_EQ(floor_div(-kDay, kDay), -1);
  EXPECT_EQ(floor_mod(-kDay, kDay), 0);
  EXPECT_EQ(floor_div(kDay - 1, kDay), 0);
  EXPECT_EQ(floor_mod(kDay + 5, kDay), 5);
}

}  // namespace
}  // namespace quivel_core::calendar
