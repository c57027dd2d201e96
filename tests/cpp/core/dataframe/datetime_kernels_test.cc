/*
 * Checks kernels that read calendar fields from, print and shift columns of optional microsecond
 * timestamps counted from 1970-01-01 UTC. The tests build a column with rows(), call a kernel and
 * compare results by position, so a null must keep its place. Field and text kernels return plain
 * columns; offset parsing and zone conversion return a value or an Error, so success is asserted
 * before the value is read.
 */
#include "core/dataframe/datetime_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quivel_core::dataframe {
namespace {

constexpr std::int64_t kLeapDay2000 = 951'782'400'000'000;
constexpr std::int64_t kYearOne = -62'135'596'800'000'000;
constexpr std::int64_t kHour = 3'600'000'000;

// Lets a test pass a braced list: rows({}) is an empty column, while rows({std::nullopt}) holds
// one null row.
std::vector<std::optional<std::int64_t>> rows(std::vector<std::optional<std::int64_t>> values) { return values; }

TEST(DataFrameKernelDatetimeTest, CalendarFieldsUseFloorDivision) {
  struct Case {
    std::int64_t micros;
    std::int32_t year;
    std::uint32_t month, day, weekday;
  };
  // Truncating division would put -1 on day 0, 1970-01-01; floor division gives day -1,
  // 1969-12-31. The last row is one microsecond short of day 3, so it is still day 2, Saturday 3
  // January.
  const std::vector<Case> cases = {
      {0, 1970, 1, 1, 4},                 // a Thursday
      {-1, 1969, 12, 31, 3},              // one microsecond earlier is the day before
      {kLeapDay2000, 2000, 2, 29, 2},     // a Tuesday
      {kYearOne, 1, 1, 1, 1},             // 0001-01-01 was a Monday
      {86'400'000'000 * 3 - 1, 1970, 1, 3, 6},
  };
  for (const Case& c : cases) {
    const auto in = rows({c.micros});
    EXPECT_EQ(dt_year(in)[0], c.year) << c.micros;
    EXPECT_EQ(dt_month(in)[0], c.month) << c.micros;
    EXPECT_EQ(dt_day(in)[0], c.day) << c.micros;
    EXPECT_EQ(dt_weekday(in)[0], c.weekday) << c.micros;
  }
}

TEST(DataFrameKernelDatetimeTest, NullRowsStayNull) {
  const auto in = rows({std::nullopt, 0});
  EXPECT_EQ(dt_year(in), (Years{std::nullopt, 1970}));
  EXPECT_EQ(dt_weekday(in), (DateFields{std::nullopt, 4}));
  EXPECT_EQ(dt_to_string(in), (Texts{std::nullopt, "1970-01-01T00:00:00Z"}));
  EXPECT_TRUE(dt_month(rows({})).empty());
}

TEST(DataFrameKernelDatetimeTest, ToStringRendersUtcWithTrimmedFraction) {
  // Trailing zeros of the fraction are dropped, so 1'500'000 ends in 01.5 and a whole second
  // prints no point. A negative time borrows from the day before: -1 gives 23:59:59.999999, not a
  // negative fraction.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000, "1970-01-01T00:00:01.5Z"},
      {1'000, "1970-01-01T00:00:00.001Z"},
      {123'456, "1970-01-01T00:00:00.123456Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
      {kLeapDay2000, "2000-02-29T00:00:00Z"},
      {kLeapDay2000 + 13 * kHour + 5 * 60'000'000 + 7'000'000, "2000-02-29T13:05:07Z"},
      {kYearOne, "0001-01-01T00:00:00Z"},
      // 0999-12-31: a year below 1000 keeps four digits.
      {kYearOne + 364'876LL * 86'400'000'000, "0999-12-31T00:00:00Z"},
  };
  for (const auto& [micros, text] : cases) EXPECT_EQ(dt_to_string(rows({micros}))[0], text) << micros;
}

TEST(DataFrameKernelDatetimeTest, ParseOffsetSeconds) {
  // 5 * 3600 + 30 * 60 = 19'800. The sign covers hours and minutes together, so -05:30 is -19'800,
  // not -16'200.
  const std::vector<std::pair<std::string, std::int64_t>> accepted = {
      {"Z", 0}, {"+00:00", 0}, {"-00:00", 0}, {"+05:30", 19'800}, {"-05:30", -19'800}, {"+23:59", 86'340},
  };
  for (const auto& [text, seconds] : accepted) {
    auto parsed = parse_offset_seconds(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, seconds) << text;
  }
  const std::string shape = "offset must be Z, +HH:MM, or -HH:MM";
  // Shape is checked before digits, and digits before range: "+-5:00" has its sign and colon in
  // place, so it fails on the hour "-5", while "+24:00" fails only on range.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"z", shape},
      {"+5:30", shape},
      {"+0530", shape},
      {"UTC", shape},
      {"", shape},
      {"05:30+", shape},
      {"+05:300", shape},
      {"+05:3x", "offset minute must be two decimal digits"},
      {"+-5:00", "offset hour must be two decimal digits"},
      {"+24:00", "offset is out of range"},
      {"+05:60", "offset is out of range"},
  };
  for (const auto& [text, reason] : refused) {
    auto parsed = parse_offset_seconds(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    const auto* e = parsed.error().get_if<Error::InvalidParameter>();
    ASSERT_NE(e, nullptr) << text;
    EXPECT_EQ(e->parameter, "dt.convert_time_zone");
    EXPECT_EQ(e->reason, reason) << text;
  }
  EXPECT_EQ(parse_offset_seconds("+24:00").error().message(),
            "invalid parameter dt.convert_time_zone: offset is out of range");
}

TEST(DataFrameKernelDatetimeTest, ConvertTimeZoneShiftsWallClock) {
  auto shifted = dt_convert_time_zone(rows({0, std::nullopt, -kHour}), "Z", "+01:00");
  ASSERT_TRUE(shifted.has_value()) << shifted.error();
  EXPECT_EQ(*shifted, (Timestamps{kHour, std::nullopt, 0}));

  // The input is a wall clock at +09:00, so the shift is target minus source: -1'800 - 32'400 =
  // -34'200 seconds.
  auto back = dt_convert_time_zone(rows({0}), "+09:00", "-00:30");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)[0], -(9 * kHour + kHour / 2));
}

TEST(DataFrameKernelDatetimeTest, ConvertTimeZoneChecksOffsetsFirstAndOverflowAtItsRow) {
  // The from offset is parsed first, and both before any row.
  auto bad_from = dt_convert_time_zone(rows({}), "UTC", "+99:00");
  ASSERT_FALSE(bad_from.has_value());
  EXPECT_EQ(bad_from.error().get_if<Error::InvalidParameter>()->reason, "offset must be Z, +HH:MM, or -HH:MM");
  // A lone null row has nothing to shift, yet the bad target offset still fails the call.
  auto bad_to = dt_convert_time_zone(rows({std::nullopt}), "Z", "+99:00");
  ASSERT_FALSE(bad_to.has_value());
  EXPECT_EQ(bad_to.error().get_if<Error::InvalidParameter>()->reason, "offset is out of range");

  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Row 0 fits, but row 1 would pass the maximum by half an hour, and that fails the whole call.
  auto overflow = dt_convert_time_zone(rows({0, max - kHour / 2}), "Z", "+01:00");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "invalid parameter dt.convert_time_zone: timestamp overflow");
  // Leaving +00:01 subtracts a minute, which crosses the minimum.
  auto below = dt_convert_time_zone(rows({std::numeric_limits<std::int64_t>::min()}), "+00:01", "Z");
  EXPECT_FALSE(below.has_value());
  auto fits = dt_convert_time_zone(rows({max - kHour}), "Z", "+01:00");
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ((*fits)[0], max);
}

}  // namespace
}  // namespace quivel_core::dataframe
