/*
 * Checks how text and other SQL values are turned into timestamps, dates, times of day and
 * intervals, and which reason is given when they are refused. Several tests are tables: a row's
 * input goes through a coerce_ or parse_ function, and the outcome is compared with an expected
 * value or, through failure(), with an expected error string. Points in time are counted in
 * microseconds or days from 1970-01-01, negative before it, and ts() and tod() build such counts
 * from calendar and clock fields. The tests share constants and helpers but no changing state, so
 * their order does not matter.
 */
#include "sql/evaluator/temporal_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/calendar.h"
#include "sql/evaluator/cast.h"

namespace quivel_sql::evaluator {
namespace {

using V = SqlValue;

// Timestamps and times of day are counted in microseconds, so this and kDay (86,400,000,000) are
// the factors behind the expected values.
constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kDay = 86'400 * kSecond;

// Adds whole days since 1970-01-01 to the microseconds within the day. The fields are not
// range-checked here, so a row passes valid ones and writes a carried result itself: 23:59:60 on
// 2024-01-01 is expected as ts(2024, 1, 2). Before 1970 the day part is negative while the clock
// part still counts forward from midnight.
std::int64_t ts(std::int64_t y, unsigned m, unsigned d, std::int64_t h = 0, std::int64_t mi = 0, std::int64_t s = 0,
                std::int64_t us = 0) {
  return quivel_core::calendar::days_from_civil(y, m, d) * kDay + ((h * 60 + mi) * 60 + s) * kSecond + us;
}

// Microseconds since midnight, by the same arithmetic as the clock part of ts() but without a
// date. tod(12, 31, 0) is 45,060 seconds, or 45,060,000,000.
std::int64_t tod(std::int64_t h, std::int64_t mi, std::int64_t s, std::int64_t us = 0) {
  return ((h * 60 + mi) * 60 + s) * kSecond + us;
}

// "<source> to <target>: <reason>" for a cast refusal, "integer overflow"
// for the overflow error; anything else shows up as itself.
std::string failure(const ExecutorError& e) {
  // get_if gives a null pointer when the error is of another kind, so the kind is tested before
  // its fields are read. An unexpected kind comes back as a labelled message, which makes a failed
  // comparison show what really happened.
  const auto* evaluation = e.get_if<ExecutorError::Evaluation>();
  if (!evaluation) return "not an evaluation error: " + e.message();
  if (const auto* c = evaluation->error.get_if<EvaluationError::CannotCast>()) {
    return c->from + " to " + c->to + ": " + c->reason;
  }
  if (evaluation->error.is<EvaluationError::IntegerOverflow>()) return "integer overflow";
  return "other evaluation error: " + evaluation->error.message();
}

// Lets a result be passed straight to failure(), whatever type it holds on success. A success
// yields "no error", which no row expects, so a conversion that should have been refused fails the
// comparison and error() is not called on a good result.
template <class T>
std::string failure(const ExecutorResult<T>& r) {
  return r ? std::string("no error") : failure(r.error());
}

// One text and what it reads as: a number of microseconds or days, or the
// failure in the form of failure().
struct TextCase {
  std::string text;
  // Empty means the text must be refused. Being optional, it keeps an expected 0, such as
  // 1970-01-01, apart from a refusal.
  std::optional<std::int64_t> value;
  // Compared only when value is empty; rows that succeed leave it at its default.
  std::string error = {};
};

// The rows mark the edges of the timestamp syntax. Fraction digits past the sixth are cut, not
// rounded, so .999999999999 stays at 999999 microseconds and does not reach the next second. A
// year of more than four digits needs a sign: +10000 is read, 10000 is refused. White space may
// lead but not trail, and a bare date, a T separator or a zone is refused. The highest accepted
// value is one microsecond below day 95026602, since day 95026601 is the calendar's last.
TEST(TemporalTextTimestampTest, Text) {
  const std::vector<TextCase> cases = {
      {"2024-02-29 12:34:56.5", ts(2024, 2, 29, 12, 34, 56, 500000)},
      {"2024-01-01 00:00:00", 19723 * kDay},
      {"1970-01-01 00:00:00", 0},
      {"1969-12-31 23:59:59.999999", -1},
      {"2024-01-01 00:00:00.1234567", ts(2024, 1, 1, 0, 0, 0, 123456)},
      {"2024-01-01 00:00:00.999999999999", ts(2024, 1, 1, 0, 0, 0, 999999)},
      {"2024-1-5 3:4:5", ts(2024, 1, 5, 3, 4, 5)},
      {"2024-01-01   12:00:00", ts(2024, 1, 1, 12)},
      {"2024-01-0112:00:00", ts(2024, 1, 1, 12)},  // a pattern space may match no white space
      {" 2024-01-01 12:00:00", ts(2024, 1, 1, 12)},  // white space before a numeric field
      {"2024-01-01 23:59:60", ts(2024, 1, 2)},       // a leap second runs into the next day
      {"-0001-12-31 00:00:00", -719529 * kDay},
      {"+10000-01-01 00:00:00", ts(10000, 1, 1)},
      {"-262144-01-01 00:00:00", -96465658 * kDay},
      {"+262143-12-31 23:59:59.999999", 95026602 * kDay - 1},
      {"2023-02-29 00:00:00", std::nullopt, "Text to TIMESTAMP: invalid timestamp text"},
      {"2024-01-01", std::nullopt, "Text to TIMESTAMP: invalid timestamp text"},
      {"2024-01-01T00:00:00", std::nullopt, "Text to TIMESTAMP: invalid timestamp text"},
      {"2024-01-01 00:00:00Z", std::nullopt, "Text to TIMESTAMP: invalid timestamp text"},
      {"2024-01-01 00:00:00+00:00", std::nullopt, "Text to TIMESTAMP: invalid timestamp text"},
      {"2024-01-01 00:00:00 ", std::nullopt, "Text to TIMESTAMP: invalid timestamp text"},
      {"2024-01-01 00:00", std::nullopt, "Text to TIMESTAMP: invalid timestamp text"},
      {"2024-01-01 00:00:00.", std::nullopt, "Text to TIMESTAMP: invalid timestamp text"},
      {"2024-01-01 24:00:00", std::nullopt, "Text to TIMESTAMP: invalid timestamp text"},
      {"2024-13-01 00:00:00", std::nullopt, "Text to TIMESTAMP: invalid timestamp text"},
      {"2024-00-10 00:00:00", std::nullopt, "Text to TIMESTAMP: invalid timestamp text"},
      {"10000-01-01 00:00:00", std::nullopt, "Text to TIMESTAMP: invalid timestamp text"},
      {"+262144-01-01 00:00:00", std::nullopt, "Text to TIMESTAMP: invalid timestamp text"},
      {"-262145-12-31 23:59:59", std::nullopt, "Text to TIMESTAMP: invalid timestamp text"},
      {"", std::nullopt, "Text to TIMESTAMP: invalid timestamp text"},
  };
  for (const auto& c : cases) {
    // Adds the row's text to any failure message from this pass of the loop, since the checks are
    // the same lines for each row.
    SCOPED_TRACE(c.text);
    const auto r = coerce_timestamp(V::text(c.text));
    // Tests whether a value is present, not whether it is nonzero, so the row expecting 0 takes
    // the success branch.
    if (c.value) {
      // ASSERT leaves the test function on failure, so the dereference below is not reached
      // without a value, and the remaining rows are skipped. A failed EXPECT lets the loop go on.
      ASSERT_TRUE(r.has_value()) << failure(r);
      EXPECT_EQ(*r, V(V::Timestamp{*c.value}));
    } else {
      EXPECT_EQ(failure(r), c.error);
    }
  }
}

// Integers and integral floats are taken as a count of microseconds, so 5 becomes 5 microseconds
// after 1970-01-01. A fraction is refused rather than rounded, dates, times and booleans are not
// converted, and NULL stays NULL.
TEST(TemporalTextTimestampTest, OtherSources) {
  // 2^63, which a double holds exactly. The largest int64, 2^63 - 1, has no exact double and would
  // round up to this, so the accepted range is half-open: -2^63 converts to the smallest int64,
  // while +2^63 is one too high and is refused.
  constexpr double kTwo63 = 9223372036854775808.0;
  struct Case {
    V input;
    // Empty means a refusal, whereas a present V{} is an expected NULL; the first row depends on
    // that difference.
    std::optional<V> result;
    std::string error = {};
  };
  const std::vector<Case> cases = {
      {V{}, V{}},
      {V::integer(5), V::Timestamp{5}},
      {V::bigint(-7), V::Timestamp{-7}},
      {V::Timestamp{42}, V::Timestamp{42}},
      {V::float64(2.0), V::Timestamp{2}},
      {V::float32(-4.0f), V::Timestamp{-4}},
      {V::float64(-kTwo63), V::Timestamp{std::numeric_limits<std::int64_t>::min()}},
      {V::float64(1.5), std::nullopt, "Double to TIMESTAMP: non-integral or out-of-range numeric value"},
      {V::float32(0.5f), std::nullopt, "Float to TIMESTAMP: non-integral or out-of-range numeric value"},
      {V::float64(kTwo63), std::nullopt, "Double to TIMESTAMP: non-integral or out-of-range numeric value"},
      {V::float64(std::nan("")), std::nullopt, "Double to TIMESTAMP: non-integral or out-of-range numeric value"},
      {V::float64(-INFINITY), std::nullopt, "Double to TIMESTAMP: non-integral or out-of-range numeric value"},
      {V::Date{0}, std::nullopt, "Date to TIMESTAMP: conversion is not supported"},
      {V::Time{0}, std::nullopt, "Time to TIMESTAMP: conversion is not supported"},
      {V::boolean(true), std::nullopt, "Boolean to TIMESTAMP: conversion is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input);
    const auto r = coerce_timestamp(c.input);
    if (c.result) {
      ASSERT_TRUE(r.has_value()) << failure(r);
      EXPECT_EQ(*r, *c.result);
    } else {
      EXPECT_EQ(failure(r), c.error);
    }
  }
}

// Unlike the timestamp reader, this one accepts white space at both ends. Expected values are day
// numbers: 2024-01-01 is 19723, so 2024-01-05 is 19727 and 2024-02-29 is 19723 + 31 + 28 = 19782.
// Month and day may have one digit but not three, and a text with a clock part is refused instead
// of being cut down to its date.
TEST(TemporalTextDateTest, Text) {
  const std::vector<TextCase> cases = {
      {" 2024-1-5 ", 19727},
      {"1970-01-01", 0},
      {"1969-12-31", -1},
      {"2024-02-29", 19782},
      {"\u3000\t2024-01-05\u00a0\n", 19727},  // trimmed of Unicode white space
      {"2024- 1- 5", 19727},                   // white space before a numeric field
      {"-262144-01-01", -96465658},            // first day of the calendar
      {"+262143-12-31", 95026601},             // and its last
      {"-262145-12-31", std::nullopt, "Text to DATE: invalid date text"},
      {"+262144-01-01", std::nullopt, "Text to DATE: invalid date text"},
      {"2024-02-30", std::nullopt, "Text to DATE: invalid date text"},
      {"2023-02-29", std::nullopt, "Text to DATE: invalid date text"},
      {"2024-01-01 00:00:00", std::nullopt, "Text to DATE: invalid date text"},
      {"2024/01/01", std::nullopt, "Text to DATE: invalid date text"},
      {"20240101", std::nullopt, "Text to DATE: invalid date text"},
      {"2024-001-01", std::nullopt, "Text to DATE: invalid date text"},
      {"", std::nullopt, "Text to DATE: invalid date text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = coerce_date(V::text(c.text));
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << failure(r);
      // The table keeps 64-bit numbers, so the day is narrowed explicitly. The calendar's days,
      // less than 97 million either side of 0, fit in 32 bits.
      EXPECT_EQ(*r, V(V::Date{static_cast<std::int32_t>(*c.value)}));
    } else {
      EXPECT_EQ(failure(r), c.error);
    }
  }
}

TEST(TemporalTextDateTest, OtherSources) {
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(*coerce_date(V{}), V{});
  EXPECT_EQ(*coerce_date(V::Date{-5}), V(V::Date{-5}));
  EXPECT_EQ(*coerce_date(V::Timestamp{0}), V(V::Date{0}));
  EXPECT_EQ(*coerce_date(V::Timestamp{-1}), V(V::Date{-1}));  // floored, not truncated
  EXPECT_EQ(*coerce_date(V::Timestamp{-kDay}), V(V::Date{-1}));
  EXPECT_EQ(*coerce_date(V::Timestamp{kDay - 1}), V(V::Date{0}));
  // Integer division truncates toward zero and gives -106751991 with a remainder, so 1 is
  // subtracted to get the floor, -106751992. That day lies before the calendar's first, -96465658,
  // yet the conversion still succeeds: the calendar's limits are not applied between timestamp and
  // date.
  EXPECT_EQ(*coerce_date(V::Timestamp{min}), V(V::Date{static_cast<std::int32_t>(min / kDay - 1)}));
  EXPECT_EQ(failure(coerce_date(V::integer(1))), "Integer to DATE: conversion is not supported");
  EXPECT_EQ(failure(coerce_date(V::Time{0})), "Time to DATE: conversion is not supported");
}

// The calendar's first and last days read from text and print back; one
// day beyond either end has no text form.
TEST(TemporalTextDateTest, CalendarEdgesRoundTripThroughText) {
  namespace calendar = quivel_core::calendar;
  struct Case {
    std::int64_t days;
    std::string text;
  };
  // Both years have more than four digits and print with a sign, which the reader also needs; the
  // two directions must agree on it for the round trip.
  const Case edges[] = {{calendar::kMinDay, "-262144-01-01"}, {calendar::kMaxDay, "+262143-12-31"}};
  for (const auto& c : edges) {
    const auto text = coerce_value_depth(V::Date{static_cast<std::int32_t>(c.days)}, ResolvedType::Text{}, 0);
    ASSERT_TRUE(text.has_value()) << failure(text);
    EXPECT_EQ(*text, V::text(c.text));
    // Reads back the printed text itself, which ties the printer and the reader together.
    const auto date = coerce_date(*text);
    ASSERT_TRUE(date.has_value()) << failure(date);
    EXPECT_EQ(*date, V(V::Date{static_cast<std::int32_t>(c.days)}));
  }
  // A Date can hold a day number outside the calendar; the refusal comes when it is turned into
  // text. These numbers still fit in 32 bits, so the cast keeps them intact.
  for (const std::int64_t beyond : {calendar::kMinDay - 1, calendar::kMaxDay + 1}) {
    EXPECT_EQ(failure(coerce_value_depth(V::Date{static_cast<std::int32_t>(beyond)}, ResolvedType::Text{}, 0)),
              "Date to TEXT: date is out of range")
        << beyond;
  }
}

// Times are stricter than timestamps in two ways. A seventh fraction digit is refused instead of
// cut; 12:00:00.12345x has six characters after the point, so it gets the general reason and not
// the precision one. And second 60 may carry into the next minute but not past the end of the day:
// 12:30:60 is 12:31:00, while 23:59:60 is refused.
TEST(TemporalTextTimeTest, ParseTime) {
  const std::vector<TextCase> cases = {
      {"12:00:00", tod(12, 0, 0)},
      {"00:00:00", 0},
      {" 12:00:00.5\t", tod(12, 0, 0, 500000)},
      {"1:2:3", tod(1, 2, 3)},
      {"23:59:59.999999", tod(23, 59, 59, 999999)},
      {"12:00:00.123456", tod(12, 0, 0, 123456)},
      {"12:00:00.000", tod(12, 0, 0)},
      {"12:30:60", tod(12, 31, 0)},          // a leap second is one second past :59
      {"12:30:60.25", tod(12, 31, 0, 250000)},
      {"23:58:60", tod(23, 59, 0)},
      {"23:59:60", std::nullopt, "Text to TIME: invalid time text"},  // would be 24:00:00
      {"23:59:60.5", std::nullopt, "Text to TIME: invalid time text"},
      {"23:59:60.000000", std::nullopt, "Text to TIME: invalid time text"},
      {"12:00:00.1234567", std::nullopt, "Text to TIME: time precision exceeds microseconds"},
      {"junk.1234567", std::nullopt, "Text to TIME: time precision exceeds microseconds"},  // judged before reading
      {"12:00:00.12345x", std::nullopt, "Text to TIME: invalid time text"},
      {"24:00:00", std::nullopt, "Text to TIME: invalid time text"},
      {"12:30", std::nullopt, "Text to TIME: invalid time text"},
      {"12:60:00", std::nullopt, "Text to TIME: invalid time text"},
      {"12:00:61", std::nullopt, "Text to TIME: invalid time text"},
      {"12:00:00.", std::nullopt, "Text to TIME: invalid time text"},
      {"12:00:00Z", std::nullopt, "Text to TIME: invalid time text"},
      {"123:00:00", std::nullopt, "Text to TIME: invalid time text"},
      {"-1:00:00", std::nullopt, "Text to TIME: invalid time text"},
      {"", std::nullopt, "Text to TIME: invalid time text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_time(c.text);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << failure(r);
      EXPECT_EQ(*r, *c.value);
      // parse_time gives a bare microsecond count and coerce_time a Time value. Running both on
      // the same text holds them to the same results and, in the other branch, to the same
      // reasons.
      const auto t = coerce_time(V::text(c.text));
      ASSERT_TRUE(t.has_value()) << failure(t);
      EXPECT_EQ(*t, V(V::Time{*c.value}));
    } else {
      EXPECT_EQ(failure(r), c.error);
      EXPECT_EQ(failure(coerce_time(V::text(c.text))), c.error);
    }
  }
}

// A timestamp's time of day is its distance from the start of its own day, also for negative
// values: -1 gives kDay - 1, or 23:59:59.999999, and -kDay gives 0. A BigInt is refused here,
// although coerce_timestamp reads one as microseconds.
TEST(TemporalTextTimeTest, OtherSources) {
  EXPECT_EQ(*coerce_time(V{}), V{});
  EXPECT_EQ(*coerce_time(V::Time{7}), V(V::Time{7}));
  EXPECT_EQ(*coerce_time(V::Timestamp{-1}), V(V::Time{kDay - 1}));
  EXPECT_EQ(*coerce_time(V::Timestamp{ts(2024, 2, 29, 12, 34, 56, 5)}), V(V::Time{tod(12, 34, 56, 5)}));
  EXPECT_EQ(*coerce_time(V::Timestamp{-kDay}), V(V::Time{0}));
  EXPECT_EQ(failure(coerce_time(V::Date{0})), "Date to TIME: conversion is not supported");
  EXPECT_EQ(failure(coerce_time(V::bigint(0))), "BigInt to TIME: conversion is not supported");
}

// failure() builds its string from separate fields, so the tables do not cover the full message.
// This pins that wording, prefix included.
TEST(TemporalTextTimeTest, RefusalIsACastErrorWithItsDisplay) {
  const auto r = parse_time("24:00:00");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "evaluation error: cannot cast Text to TIME: invalid time text");
}

// An interval keeps months, days and microseconds apart: 1 year 2 months is 14 months, 2 weeks is
// 14 days, and 04:05:06.5 is 14,706,500,000 microseconds. Fractions and exponents are read for
// seconds but refused for hours and milliseconds. The number is judged before the unit, so 5
// fortnight fails on its unit and 1.5 fortnight on its text. Unit names may mix case, yet a plural
// S must be lower case: MICROSECONDs is read, DAYS is not.
TEST(TemporalTextIntervalTest, Parse) {
  struct Case {
    std::string text;
    // An empty text is a valid zero interval, so an expected IntervalValue{} has to differ from no
    // value at all.
    std::optional<IntervalValue> value;
    std::string error = {};
  };
  constexpr std::int64_t kHour = 3600 * kSecond;
  // Months and days are limited to 32 bits, microseconds to 64. 178956970 years is 2147483640
  // months and fits; one year more is 2147483652 and overflows, as does a sum such as 2147483647
  // days 1 day. A whole number too big for 64 bits counts as invalid text instead, and too many
  // seconds in one field are out of range. A bad clock part keeps its TIME reason.
  const std::vector<Case> cases = {
      {"1 year 2 months 3 days 04:05:06.5", IntervalValue{14, 3, 14706500000}},
      {"-01:00:00", IntervalValue{0, 0, -kHour}},
      {"+-01:00:00", IntervalValue{0, 0, kHour}},  // the first sign decides
      {"--01:00:00", IntervalValue{0, 0, -kHour}},
      {"1.5 seconds", IntervalValue{0, 0, 1500000}},
      {"1.5e3 second", IntervalValue{0, 0, 1500 * kSecond}},
      {"0.0000005 seconds", IntervalValue{0, 0, 1}},  // half away from zero
      {"-0.0000005 seconds", IntervalValue{0, 0, -1}},
      {"1e-400 seconds", IntervalValue{0, 0, 0}},
      {"", IntervalValue{}},
      {"   ", IntervalValue{}},
      {"2 weeks", IntervalValue{0, 14, 0}},
      {"3 Days", IntervalValue{0, 3, 0}},
      {"3 dayss", IntervalValue{0, 3, 0}},
      {"3 MICROSECONDs", IntervalValue{0, 0, 3}},
      {"-2 hours +30 minutes", IntervalValue{0, 0, -2 * kHour + 30 * 60 * kSecond}},
      {"5 milliseconds 7 microseconds", IntervalValue{0, 0, 5007}},
      {"1 month -1 day", IntervalValue{1, -1, 0}},
      {"\t1 day\u3000 12:00:00\n", IntervalValue{0, 1, 12 * kHour}},
      {"178956970 years", IntervalValue{2147483640, 0, 0}},
      {"-2147483648 days", IntervalValue{0, std::numeric_limits<std::int32_t>::min(), 0}},
      {"9223372036854775807 microseconds", IntervalValue{0, 0, std::numeric_limits<std::int64_t>::max()}},
      {"2562047788 hours", IntervalValue{0, 0, 2562047788 * kHour}},
      {"1.5 hours", std::nullopt, "Text to INTERVAL: invalid interval text"},
      {"3 DAYS", std::nullopt, "Text to INTERVAL: invalid interval unit"},
      {"5", std::nullopt, "Text to INTERVAL: invalid interval text"},
      {"1 day 5", std::nullopt, "Text to INTERVAL: invalid interval text"},
      {"abc day", std::nullopt, "Text to INTERVAL: invalid interval text"},
      {"5 fortnight", std::nullopt, "Text to INTERVAL: invalid interval unit"},
      {"1.5 fortnight", std::nullopt, "Text to INTERVAL: invalid interval text"},
      {"5 sec", std::nullopt, "Text to INTERVAL: invalid interval unit"},
      {"5 min", std::nullopt, "Text to INTERVAL: invalid interval unit"},
      {"5 d", std::nullopt, "Text to INTERVAL: invalid interval unit"},
      {"1 s", std::nullopt, "Text to INTERVAL: invalid interval unit"},
      {"1 day ago", std::nullopt, "Text to INTERVAL: invalid interval text"},
      {"P1D", std::nullopt, "Text to INTERVAL: invalid interval text"},
      {"1e3 milliseconds", std::nullopt, "Text to INTERVAL: invalid interval text"},
      {"inf seconds", std::nullopt, "Text to INTERVAL: invalid interval text"},
      {"+-1 day", std::nullopt, "Text to INTERVAL: invalid interval text"},
      {"9223372036854775808 microseconds", std::nullopt, "Text to INTERVAL: invalid interval text"},
      {"1e300 seconds", std::nullopt, "Text to INTERVAL: interval is out of range"},
      {"9223372036854.775808 seconds", std::nullopt, "Text to INTERVAL: interval is out of range"},
      {"12:00:00.1234567", std::nullopt, "Text to TIME: time precision exceeds microseconds"},
      {"1 day 25:00:00", std::nullopt, "Text to TIME: invalid time text"},
      {"99999999999 days", std::nullopt, "integer overflow"},
      {"2147483648 months", std::nullopt, "integer overflow"},
      {"178956971 years", std::nullopt, "integer overflow"},
      {"306783379 weeks", std::nullopt, "integer overflow"},
      {"2147483647 days 1 day", std::nullopt, "integer overflow"},
      {"2562047789 hours", std::nullopt, "integer overflow"},
      {"9223372036854775807 microseconds 1 microsecond", std::nullopt, "integer overflow"},
      {"9223372036854775807 microseconds 00:00:01", std::nullopt, "integer overflow"},
      {"9223372036854775807 microseconds 1 second", std::nullopt, "integer overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = parse_interval(c.text);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << failure(r);
      // Comparing field by field makes a failure name the unit that is wrong.
      EXPECT_EQ(r->months, c.value->months);
      EXPECT_EQ(r->days, c.value->days);
      EXPECT_EQ(r->micros, c.value->micros);
    } else {
      EXPECT_EQ(failure(r), c.error);
    }
  }
}

TEST(TemporalTextIntervalTest, OverflowIsNotACastError) {
  // 99999999999 fits in the 64-bit number that is read but not in the 32-bit day field, so the
  // failure is one of arithmetic and its message has no cast wording.
  const auto r = parse_interval("99999999999 days");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "evaluation error: integer overflow");
}

}  // namespace
}  // namespace quivel_sql::evaluator
