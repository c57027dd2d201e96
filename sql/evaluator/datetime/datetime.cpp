/*
 * Evaluates the SQL date and time functions and reports bad input as an error result. Calls arrive
 * through the binding table or by name. Apart from now, current_timestamp and strftime with a
 * literal format, they meet in eval_fn, which settles NULL arguments and then switches on Fn. A
 * value entry leaves the instant unset, so it comes from the thread if needed; a lazy entry
 * evaluates its arguments and passes the context's instant. Timestamps are microseconds since the
 * epoch and dates are days since it, split by floor division so that instants before 1970 fall on
 * the right day.
 */
#include "sql/evaluator/datetime/datetime.h"

// The library's own English names and AM/PM rather than the stream
// locale's: the standard library's time_get does not read %p. Nothing else
// of the engine includes the library.
#define ONLY_C_LOCALE 1
#include <date/date.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/calendar.h"
#include "core/try.h"
#include "core/unicode.h"
#include "parser/ascii.h"
#include "sql/evaluator/binary_op.h"
#include "sql/evaluator/datetime/format.h"
#include "sql/evaluator/evaluator.h"
#include "sql/evaluator/function_call.h"
#include "sql/evaluator/temporal_text.h"

namespace quivel_sql::evaluator::datetime {

namespace {

namespace cal = quivel_core::calendar;
using V = SqlValue;
using Op = ast::BinaryOp;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
// 2^63 is exact as a double, while the largest int64 is not and would round up to it. The range
// checks therefore refuse values >= kTwoTo63 before a cast, since converting a double outside the
// int64 range is undefined.
constexpr double kTwoTo63 = 0x1.0p63;

std::unexpected<ExecutorError> invalid(std::string_view function, std::string reason) {
  return fail(EvaluationError::InvalidArgument{std::string(function), std::move(reason)});
}

// Puts the function next to the actual type, as in "Text in make_date"; value_mismatch is given no
// function name.
std::unexpected<ExecutorError> mismatch_in(std::string_view expected, const SqlValue& v, std::string_view function) {
  return fail(EvaluationError::TypeMismatch{std::string(expected), fmt::format("{} in {}", v.type_name(), function)});
}

// ---- argument readers ----

ExecutorResult<std::int64_t> integer(std::span<SqlValue> values, std::size_t i, std::string_view function) {
  // There is no bounds check here or in number, unlike in text and timestamp, so index i must
  // already be known to exist. Both integer types come back as 64 bits, and callers do their own
  // range checks before narrowing.
  const SqlValue& v = values[i];
  if (const auto* x = v.get_if<V::Integer>()) return x->value;
  if (const auto* x = v.get_if<V::BigInt>()) return x->value;
  return mismatch_in("Integer", v, function);
}

ExecutorResult<double> number(std::span<SqlValue> values, std::size_t i, std::string_view function) {
  const SqlValue& v = values[i];
  if (const auto* x = v.get_if<V::Integer>()) return x->value;
  // A BigInt beyond 2^53 in magnitude may be rounded to a nearby double.
  if (const auto* x = v.get_if<V::BigInt>()) return static_cast<double>(x->value);
  if (const auto* x = v.get_if<V::Float>()) return x->value;
  if (const auto* x = v.get_if<V::Double>()) return x->value;
  return mismatch_in("Numeric", v, function);
}

ExecutorResult<std::string_view> text(std::span<SqlValue> values, std::size_t i, std::string_view function) {
  if (i >= values.size()) return invalid(function, "missing argument");
  const auto* t = values[i].get_if<V::Text>();
  if (t == nullptr) return value_mismatch("Text", values[i]);
  // The view points into the argument's own string, so it holds only while values[i] is neither
  // moved from nor changed.
  return std::string_view(t->value);
}

ExecutorResult<std::int64_t> timestamp(std::span<SqlValue> values, std::size_t i, std::string_view function) {
  if (i >= values.size()) return invalid(function, "missing argument");
  // A Date or Text is refused here rather than converted, so extract, date_trunc, to_char,
  // strftime, julianday and unixepoch need a real Timestamp.
  const auto* t = values[i].get_if<V::Timestamp>();
  if (t == nullptr) return value_mismatch("Timestamp", values[i]);
  return t->micros;
}

// ---- constructors ----

ExecutorResult<std::int64_t> make_date_days(std::span<SqlValue> values) {
  constexpr std::string_view kName = "make_date";
  QUIVEL_TRY_ASSIGN(const std::int64_t year, integer(values, 0, kName));
  QUIVEL_TRY_ASSIGN(const std::int64_t month, integer(values, 1, kName));
  QUIVEL_TRY_ASSIGN(const std::int64_t day, integer(values, 2, kName));
  // The bounds are tested on the 64-bit values, before the casts to unsigned below. Without them a
  // month of 4294967297 would wrap to 1 and pass as January.
  constexpr std::int64_t kUnsignedMax = std::numeric_limits<std::uint32_t>::max();
  if (year < std::numeric_limits<std::int32_t>::min() || year > std::numeric_limits<std::int32_t>::max()) {
    return invalid(kName, "year is out of range");
  }
  if (month < 0 || month > kUnsignedMax) return invalid(kName, "month is out of range");
  if (day < 0 || day > kUnsignedMax) return invalid(kName, "day is out of range");
  // Empty for a combination that is no calendar date, such as 30 February, which the range checks
  // above let through.
  const auto days = cal::checked_days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  if (!days) return invalid(kName, "invalid calendar date");
  // A Date stores its days in 32 bits, so the count must fit before the caller narrows it.
  if (*days < std::numeric_limits<std::int32_t>::min() || *days > std::numeric_limits<std::int32_t>::max()) {
    return invalid(kName, "date is out of range");
  }
  return *days;
}

ExecutorResult<std::int64_t> make_time_micros(std::span<SqlValue> values) {
  constexpr std::string_view kName = "make_time";
  QUIVEL_TRY_ASSIGN(const std::int64_t hour, integer(values, 0, kName));
  QUIVEL_TRY_ASSIGN(const std::int64_t minute, integer(values, 1, kName));
  QUIVEL_TRY_ASSIGN(const double second, number(values, 2, kName));
  constexpr std::int64_t kUnsignedMax = std::numeric_limits<std::uint32_t>::max();
  // The wide bounds here and the clock bounds below differ in the message: an hour of -1 is "out
  // of range", an hour of 24 is an "invalid time".
  if (hour < 0 || hour > kUnsignedMax) return invalid(kName, "hour is out of range");
  if (minute < 0 || minute > kUnsignedMax) return invalid(kName, "minute is out of range");
  // Written as a negation so that NaN, for which both comparisons are false, is refused too.
  // Second 60 is not accepted.
  if (!(second >= 0 && second < 60)) return invalid(kName, "second is out of range");
  if (hour > 23 || minute > 59) return invalid(kName, "invalid time");
  // For 59.9999999 the whole part is 59 and the rest rounds to 1000000 microseconds. The cap makes
  // that 999999, so the result is 59.999999 seconds.
  const double whole = std::trunc(second);
  // Capped so that a fraction rounding up never carries into the next minute.
  const auto micro = std::min<std::int64_t>(static_cast<std::int64_t>(std::round((second - whole) * 1e6)), 999'999);
  // 10, 30 and 15.5 give (36000 + 1800 + 15) * 1000000 + 500000 = 37815500000 microseconds since
  // midnight. The checks above keep the result below one day.
  return (hour * 3600 + minute * 60 + static_cast<std::int64_t>(whole)) * kMicrosPerSecond + micro;
}

// Arguments are positional, in the order years, months, weeks, days, hours, minutes, seconds.
// Those left off at the end count as zero, and negative values are accepted.
ExecutorResult<SqlValue> make_interval(std::span<SqlValue> values) {
  constexpr std::string_view kName = "make_interval";
  std::int64_t parts[6] = {};
  for (std::size_t i = 0; i < 6 && i < values.size(); ++i) {
    QUIVEL_TRY_ASSIGN(parts[i], integer(values, i, kName));
  }
  double seconds = 0;
  if (values.size() > 6) {
    QUIVEL_TRY_ASSIGN(seconds, number(values, 6, kName));
  }
  const auto [years, months_in, weeks, days_in, hours, minutes] = parts;
  // Months, days and microseconds are kept apart, because a month has no fixed number of days.
  // Years fold into months and weeks into days, so 1 year 2 months 1 week 3 days becomes 14 months
  // and 10 days.
  std::int64_t months = 0;
  std::int64_t days = 0;
  // The sums are made in 64 bits and narrowed at the end. A large number of years can thus be
  // offset by negative months, provided the final total fits 32 bits.
  if (__builtin_mul_overflow(years, 12, &months) || __builtin_add_overflow(months, months_in, &months)) {
    return invalid(kName, "months overflow");
  }
  if (__builtin_mul_overflow(weeks, 7, &days) || __builtin_add_overflow(days, days_in, &days)) {
    return invalid(kName, "days overflow");
  }
  // NaN, infinities and products outside the int64 range are refused before the cast below.
  // Rounding cannot push an accepted value up to 2^63, since doubles of that size are already
  // whole numbers.
  const double second_micros = seconds * 1e6;
  if (!std::isfinite(second_micros) || second_micros < -kTwoTo63 || second_micros >= kTwoTo63) {
    return invalid(kName, "seconds are out of range");
  }
  std::int64_t micros = 0;
  std::int64_t minute_micros = 0;
  // 1 hour, 30 minutes and 1.5 seconds add up to 3600000000 + 1800000000 + 1500000 = 5401500000.
  // An overflow at one step is an error even if a later part of opposite sign would bring the sum
  // back into range.
  if (__builtin_mul_overflow(hours, std::int64_t{3'600'000'000}, &micros) ||
      __builtin_mul_overflow(minutes, std::int64_t{60'000'000}, &minute_micros) ||
      __builtin_add_overflow(micros, minute_micros, &micros) ||
      __builtin_add_overflow(micros, static_cast<std::int64_t>(std::round(second_micros)), &micros)) {
    return invalid(kName, "time overflow");
  }
  if (months < std::numeric_limits<std::int32_t>::min() || months > std::numeric_limits<std::int32_t>::max()) {
    return invalid(kName, "months overflow");
  }
  if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max()) {
    return invalid(kName, "days overflow");
  }
  return SqlValue(IntervalValue{static_cast<std::int32_t>(months), static_cast<std::int32_t>(days), micros});
}

// ---- datetime with modifiers ----

ExecutorResult<SqlValue> datetime_fn(std::span<SqlValue> values) {
  // The first argument sets the starting instant, and the remaining ones are modifiers applied
  // from left to right, each to the result of the one before. Order matters: from 23:00, adding
  // two hours and then taking the start of day gives the next midnight, while the reverse gives
  // 02:00 of the same day.
  std::int64_t current = 0;
  const SqlValue& x = values[0];
  if (x.get_if<V::Text>() != nullptr) {
    QUIVEL_TRY_ASSIGN(const SqlValue ts, coerce_timestamp(x));
    // Relies on coerce_timestamp giving a Timestamp whenever it succeeds, as the pointer is not
    // tested.
    current = ts.get_if<V::Timestamp>()->micros;
  } else if (const auto* t = x.get_if<V::Timestamp>()) {
    current = t->micros;
  } else if (const auto* d = x.get_if<V::Date>()) {
    current = std::int64_t{d->days} * kMicrosPerDay;
  } else {
    return invalid("datetime", fmt::format("unsupported {} input", x.type_name()));
  }
  for (std::size_t i = 1; i < values.size(); ++i) {
    const auto* t = values[i].get_if<V::Text>();
    if (t == nullptr) return value_mismatch("Text", values[i]);
    // Case and surrounding white space do not matter, but the words of "start of day" must be
    // separated by single spaces to match.
    const std::string modifier = quivel_parser::ascii_lower(quivel_core::unicode::trim_white_space(t->value));
    if (modifier == "start of day") {
      // Floor division keeps this right before 1970: -1 becomes -86400000000, the midnight that
      // began 1969-12-31, where plain division would give 0, a later instant.
      current = cal::floor_div(current, kMicrosPerDay) * kMicrosPerDay;
      continue;
    }
    // Any other modifier must read as an interval. The first one that does not parse, or whose
    // addition fails, ends the whole call with its error.
    QUIVEL_TRY_ASSIGN(const IntervalValue step, parse_interval(modifier));
    QUIVEL_TRY_ASSIGN(const SqlValue moved,
                      binary_op::add_timestamp_interval(current, step.months, step.days, step.micros));
    current = moved.get_if<V::Timestamp>()->micros;
  }
  return SqlValue(V::Timestamp{current});
}

// ---- fields and truncation ----

struct Split {
  // Days since the epoch, negative before 1970.
  std::int64_t days;
  cal::CivilDate date;
  std::int64_t time_of_day;  // microseconds since midnight
};

// Splits an instant into its UTC day and the time within it, refusing days the calendar does not
// cover before they are converted. With floor arithmetic time_of_day is not negative: -1 gives day
// -1 and 86399999999 microseconds.
ExecutorResult<Split> split(std::int64_t ts, std::string_view function) {
  const std::int64_t days = cal::floor_div(ts, kMicrosPerDay);
  if (!cal::in_range(days)) return invalid(function, "timestamp is out of range");
  return Split{days, cal::civil_from_days(days), cal::floor_mod(ts, kMicrosPerDay)};
}

// Serves both extract and date_part; the function name affects nothing but the error messages. The
// result is a floating-point value for whole-number parts too, so that one type covers them all.
ExecutorResult<SqlValue> extract(std::string_view function, std::span<SqlValue> values) {
  QUIVEL_TRY_ASSIGN(const std::string_view part, text(values, 0, function));
  QUIVEL_TRY_ASSIGN(const std::int64_t ts, timestamp(values, 1, function));
  QUIVEL_TRY_ASSIGN(const Split s, split(ts, function));
  const std::string p = quivel_parser::ascii_lower(part);
  // For 13:45:30.25 the time of day is 49530250000, which gives hour 13, minute 825 % 60 = 45 and
  // 30250000 microseconds of the minute.
  const std::int64_t hour = s.time_of_day / 3'600'000'000;
  const std::int64_t minute = s.time_of_day / 60'000'000 % 60;
  // Seconds of the minute with their fraction, in microseconds.
  const std::int64_t second_micros = s.time_of_day % 60'000'000;
  double r = 0;
  if (p == "year" || p == "years") {
    r = static_cast<double>(s.date.year);
  } else if (p == "quarter") {
    // Months 1 to 3 give 1 and months 10 to 12 give 4; May is (5 - 1) / 3 + 1 = 2.
    r = (s.date.month - 1) / 3 + 1;
  } else if (p == "month" || p == "months") {
    r = s.date.month;
  } else if (p == "week") {
    // The ISO week can belong to a neighbouring year: 2021-01-01 lies in week 53 of 2020, while
    // "year" still gives 2021.
    r = cal::iso_week(s.days).week;
  } else if (p == "day" || p == "days") {
    r = s.date.day;
  } else if (p == "dow") {
    // Counts from Sunday as 0, whereas isodow below runs from Monday as 1 to Sunday as 7.
    r = cal::weekday(s.days);
  } else if (p == "isodow") {
    r = cal::iso_weekday(s.days);
  } else if (p == "doy") {
    r = cal::ordinal(s.days);
  } else if (p == "hour" || p == "hours") {
    r = static_cast<double>(hour);
  } else if (p == "minute" || p == "minutes") {
    r = static_cast<double>(minute);
  } else if (p == "second" || p == "seconds") {
    // The second, millisecond and microsecond parts all include the whole seconds of the minute.
    // At 30.25 seconds they are 30.25, 30250 and 30250000.
    r = static_cast<double>(second_micros) / 1e6;
  } else if (p == "millisecond" || p == "milliseconds") {
    r = static_cast<double>(second_micros) / 1e3;
  } else if (p == "microsecond" || p == "microseconds") {
    r = static_cast<double>(second_micros);
  } else if (p == "epoch") {
    // Taken from the full instant rather than from the split, so it keeps the fraction and is
    // negative before 1970.
    r = static_cast<double>(ts) / 1e6;
  } else {
    return invalid(function, fmt::format("unsupported date part '{}'", part));
  }
  return V::float64(r);
}

// Rounds an instant down to the start of the named unit. Units of a day and longer are computed in
// days and go through day_start; shorter ones are computed in microseconds.
ExecutorResult<SqlValue> date_trunc(std::span<SqlValue> values) {
  constexpr std::string_view kName = "date_trunc";
  QUIVEL_TRY_ASSIGN(const std::string_view unit, text(values, 0, kName));
  QUIVEL_TRY_ASSIGN(const std::int64_t ts, timestamp(values, 1, kName));
  QUIVEL_TRY_ASSIGN(const Split s, split(ts, kName));
  const std::string u = quivel_parser::ascii_lower(unit);
  const std::int64_t midnight = s.days * kMicrosPerDay;
  // The range is checked again because the start of a week, month, quarter or year can lie before
  // the first supported day even when the input does not.
  const auto day_start = [](std::int64_t days) -> ExecutorResult<SqlValue> {
    if (!cal::in_range(days)) return invalid("date_trunc", "timestamp is out of range");
    return SqlValue(V::Timestamp{days * kMicrosPerDay});
  };
  if (u == "microsecond" || u == "microseconds") return SqlValue(V::Timestamp{ts});
  // Floor division moves toward the past on both sides of the epoch: 1999 becomes 1000 and -1
  // becomes -1000.
  if (u == "millisecond" || u == "milliseconds") return SqlValue(V::Timestamp{cal::floor_div(ts, 1000) * 1000});
  if (u == "second" || u == "seconds") {
    return SqlValue(V::Timestamp{cal::floor_div(ts, kMicrosPerSecond) * kMicrosPerSecond});
  }
  if (u == "minute" || u == "minutes") {
    // time_of_day is not negative, so plain division rounds down here. For -1 it is 86399999999,
    // cut to 86340000000; added to the midnight at -86400000000 that gives -60000000, which is
    // 23:59 on 1969-12-31.
    return SqlValue(V::Timestamp{midnight + s.time_of_day / 60'000'000 * 60'000'000});
  }
  if (u == "hour" || u == "hours") {
    return SqlValue(V::Timestamp{midnight + s.time_of_day / 3'600'000'000 * 3'600'000'000});
  }
  if (u == "day" || u == "days") return day_start(s.days);
  // Weeks start on Monday: a Wednesday, ISO weekday 3, goes back 2 days and a Sunday goes back 6.
  if (u == "week" || u == "weeks") return day_start(s.days - (cal::iso_weekday(s.days) - 1));
  if (u == "month" || u == "months") return day_start(cal::days_from_civil(s.date.year, s.date.month, 1));
  if (u == "quarter" || u == "quarters") {
    // Gives the quarter's first month: August is (8 - 1) / 3 * 3 + 1 = 7.
    return day_start(cal::days_from_civil(s.date.year, (s.date.month - 1) / 3 * 3 + 1, 1));
  }
  if (u == "year" || u == "years") return day_start(cal::days_from_civil(s.date.year, 1, 1));
  return invalid(kName, fmt::format("unsupported unit '{}'", unit));
}

// ---- text ----

ExecutorResult<SqlValue> format_with(std::string_view function, std::string_view format, std::int64_t ts) {
  // Shared by to_char, whose pattern is translated first, and strftime, whose format is used as
  // given. An empty format gives an empty text, not an error.
  std::string out;
  out.reserve(format.size() + 16);
  const auto done = format_datetime(format, ts, out);
  if (!done) {
    return invalid(function,
                   done.error() == FormatError::InvalidFormat ? "invalid format string" : "timestamp is out of range");
  }
  return V::text(std::move(out));
}

// The library reads a fraction as part of the seconds, so the fraction
// forms that follow %S are folded into it; nine digits are read and cut to
// microseconds afterwards.
std::string library_format(std::string_view format) {
  // The format "%H:%M:%S.%6f" becomes "%H:%M:%S", and the library then reads "10:15:30.25" with
  // the fraction inside the seconds. This works because Fields is declared with nanoseconds, which
  // makes %S accept decimals.
  std::string f(format);
  static constexpr std::string_view kFolded[] = {"%S.%3f", "%S.%6f", "%S.%9f", "%S%.3f", "%S%.6f", "%S%.9f", "%S%.f"};
  for (const std::string_view form : kFolded) {
    std::size_t at = 0;
    while ((at = f.find(form, at)) != std::string::npos) f.replace(at, form.size(), "%S");
  }
  return f;
}

using Fields = date::fields<std::chrono::nanoseconds>;

// `text` read whole through `format`; the reason on failure.
std::expected<Fields, std::string> read_fields(std::string_view text, std::string_view format) {
  // The fields start without a valid date, so a format that reads no complete date ends at the ymd
  // check below.
  Fields fields;
  std::istringstream in{std::string(text)};
  const std::string f = library_format(format);
  date::from_stream(in, f.c_str(), fields);
  // fail() has to be tested before peek(), because peeking at a stream that has already reached
  // its end sets the fail bit itself.
  if (in.fail()) return std::unexpected(fmt::format("text '{}' does not match format '{}'", text, format));
  // Text left over after the format is an error, so "2024-01-02x" does not pass for "%Y-%m-%d".
  if (in.peek() != std::char_traits<char>::eof()) {
    return std::unexpected(fmt::format("trailing input after format '{}'", format));
  }
  if (!fields.ymd.ok()) return std::unexpected("input does not give a calendar date");
  return fields;
}

// Tells whether the format reads minutes, either by %M or by a composite specifier that contains
// them. The library's has_tod says that some time of day was read, not which of its fields.
bool names_minutes(std::string_view format) {
  for (const std::string_view s : {"%M", "%R", "%T", "%X", "%r", "%c"}) {
    if (format.find(s) != std::string_view::npos) return true;
  }
  return false;
}

// Turns the library's date into days since the epoch, for to_date and to_timestamp alike. The date
// must already have passed the ok() test in read_fields.
ExecutorResult<std::int64_t> parsed_days(const Fields& fields, std::string_view function) {
  const std::int64_t days = cal::days_from_civil(static_cast<int>(fields.ymd.year()),
                                                 static_cast<unsigned>(fields.ymd.month()),
                                                 static_cast<unsigned>(fields.ymd.day()));
  if (!cal::in_range(days)) return invalid(function, "date is out of range");
  return days;
}

// Time fields in the pattern must still match the input, but their values are dropped.
ExecutorResult<SqlValue> to_date(std::span<SqlValue> values) {
  constexpr std::string_view kName = "to_date";
  QUIVEL_TRY_ASSIGN(const std::string_view input, text(values, 0, kName));
  QUIVEL_TRY_ASSIGN(const std::string_view pattern, text(values, 1, kName));
  const std::string format = postgres_format(pattern);
  auto fields = read_fields(input, format);
  if (!fields) return invalid(kName, std::move(fields).error());
  QUIVEL_TRY_ASSIGN(const std::int64_t days, parsed_days(*fields, kName));
  return SqlValue(V::Date{static_cast<std::int32_t>(days)});
}

ExecutorResult<SqlValue> to_timestamp_pattern(std::span<SqlValue> values) {
  constexpr std::string_view kName = "to_timestamp";
  QUIVEL_TRY_ASSIGN(const std::string_view input, text(values, 0, kName));
  QUIVEL_TRY_ASSIGN(const std::string_view pattern, text(values, 1, kName));
  const std::string format = postgres_format(pattern);
  // This is the check of the formatter in format.cpp, used as a filter for input: a specifier the
  // formatter does not know is refused before the library sees it.
  if (!valid_format(format)) return invalid(kName, "invalid format string");
  auto fields = read_fields(input, format);
  if (!fields) return invalid(kName, std::move(fields).error());
  // Stricter than to_date: a date alone, or a date with just an hour, is refused. Seconds may be
  // left out and count as zero.
  if (!fields->has_tod || !names_minutes(format)) return invalid(kName, "input does not give the hour and minute");
  QUIVEL_TRY_ASSIGN(const std::int64_t days, parsed_days(*fields, kName));
  // The library keeps the time fields as read, unchecked.
  const auto& tod = fields->tod;
  // Read one by one and checked below, because an hour of 24 or a minute of 60 would otherwise
  // carry silently into the sum. Second 60 is let through, so 10:15:60 gives the same instant as
  // 10:16:00.
  const std::int64_t hour = tod.hours().count();
  const std::int64_t minute = tod.minutes().count();
  const std::int64_t second = tod.seconds().count();
  // A leap second counts one past :59, but not into the next day.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60 ||
      (second == 60 && hour == 23 && minute == 59)) {
    return invalid(kName, "input does not give a time of day");
  }
  // The cast cuts rather than rounds, so .1234567 gives 123456 microseconds.
  const std::int64_t fraction = std::chrono::duration_cast<std::chrono::microseconds>(tod.subseconds()).count();
  const std::int64_t micros = ((hour * 60 + minute) * 60 + second) * kMicrosPerSecond + fraction;
  return SqlValue(V::Timestamp{days * kMicrosPerDay + micros});
}

// Two arguments mean a text and its pattern. A single argument is a number of seconds since the
// epoch, or a text read as a timestamp.
ExecutorResult<SqlValue> to_timestamp(std::span<SqlValue> values) {
  constexpr std::string_view kName = "to_timestamp";
  if (values.empty()) return invalid(kName, "missing argument");
  if (values.size() > 1) return to_timestamp_pattern(values);
  const SqlValue& x = values[0];
  switch (x.kind()) {
    // Widened before the multiplication, so that the product is computed in 64 bits.
    case V::Kind::Integer: return SqlValue(V::Timestamp{std::int64_t{x.get_if<V::Integer>()->value} * kMicrosPerSecond});
    case V::Kind::BigInt: {
      std::int64_t micros = 0;
      // A BigInt can hold more seconds than fit as microseconds, so this product is checked and
      // reported as an integer overflow.
      if (__builtin_mul_overflow(x.get_if<V::BigInt>()->value, kMicrosPerSecond, &micros)) {
        return fail(EvaluationError::IntegerOverflow{});
      }
      return SqlValue(V::Timestamp{micros});
    }
    case V::Kind::Float:
    case V::Kind::Double: {
      const double seconds = x.kind() == V::Kind::Float ? x.get_if<V::Float>()->value : x.get_if<V::Double>()->value;
      const double micros = seconds * 1e6;
      // Infinities, NaN and values too large for int64 are reported as an integer overflow, like a
      // BigInt that is too large. Otherwise 1.5 seconds becomes 1500000 microseconds, rounded to
      // the nearest one.
      if (!std::isfinite(micros) || micros < -kTwoTo63 || micros >= kTwoTo63) {
        return fail(EvaluationError::IntegerOverflow{});
      }
      const double rounded = std::round(micros);
      if (rounded >= kTwoTo63) return fail(EvaluationError::IntegerOverflow{});
      return SqlValue(V::Timestamp{static_cast<std::int64_t>(rounded)});
    }
    case V::Kind::Text: return coerce_timestamp(x);
    default: return value_mismatch("Numeric or Text", x);
  }
}

// ---- arithmetic ----

ExecutorResult<SqlValue> age(std::span<SqlValue> values, std::int64_t now) {
  // With two arguments this is the plain subtraction of the - operator, and now is not read.
  if (values.size() > 1) return binary_op::eval_binary_values_with_type(Op::Sub, values[0], values[1], nullptr);
  // The present is built in the argument's own kind, so that a Date is paired with today's date
  // and other values with the full instant.
  SqlValue at = values[0].get_if<V::Date>() != nullptr
                    ? SqlValue(V::Date{static_cast<std::int32_t>(cal::floor_div(now, kMicrosPerDay))})
                    : SqlValue(V::Timestamp{now});
  return binary_op::eval_binary_values_with_type(Op::Sub, values[0], std::move(at), nullptr);
}

// ---- dispatch ----

enum class Fn {
  CurrentDate, CurrentTime, MakeDate, MakeTime, MakeTimestamp, MakeInterval, Date, Time, Datetime, ToDate, Age,
  DateAdd, DateSub, Extract, DatePart, DateTrunc, ToChar, ToTimestamp, Strftime, Julianday, Unixepoch,
};

struct Named {
  std::string_view name;
  Fn fn;
};

// Must agree with kBindings; now and current_timestamp are absent because eval_named handles them
// before searching here.
constexpr Named kNames[] = {
    {"current_date", Fn::CurrentDate}, {"current_time", Fn::CurrentTime},   {"make_date", Fn::MakeDate},
    {"make_time", Fn::MakeTime},       {"make_timestamp", Fn::MakeTimestamp}, {"make_interval", Fn::MakeInterval},
    {"date", Fn::Date},                {"time", Fn::Time},                  {"datetime", Fn::Datetime},
    {"to_date", Fn::ToDate},           {"age", Fn::Age},                    {"date_add", Fn::DateAdd},
    {"date_sub", Fn::DateSub},         {"extract", Fn::Extract},            {"date_part", Fn::DatePart},
    {"date_trunc", Fn::DateTrunc},     {"to_char", Fn::ToChar},             {"to_timestamp", Fn::ToTimestamp},
    {"strftime", Fn::Strftime},        {"julianday", Fn::Julianday},        {"unixepoch", Fn::Unixepoch},
};

// `now` is the statement's instant, for the functions that read it; unset,
// the thread's statement timestamp is read when needed.
ExecutorResult<SqlValue> eval_fn(Fn fn, std::span<SqlValue> values, std::optional<std::int64_t> now) {
  // Comes before argument checks, so make_date(NULL, 99, 1) is NULL rather than an error, and a
  // NULL modifier makes the whole datetime call NULL. The readers below can therefore take their
  // values as non-null.
  for (const SqlValue& v : values) {
    if (v.is_null()) return SqlValue{};
  }
  // A lambda, so that functions which do not need the instant never read the clock. It tests
  // whether now is set, not its value: 0 is a valid instant.
  const auto instant = [&] { return now ? *now : context::current_statement_timestamp(); };
  switch (fn) {
    case Fn::CurrentDate:
      return SqlValue(V::Date{static_cast<std::int32_t>(cal::floor_div(instant(), kMicrosPerDay))});
    case Fn::CurrentTime: return SqlValue(V::Time{cal::floor_mod(instant(), kMicrosPerDay)});
    case Fn::MakeDate: {
      QUIVEL_TRY_ASSIGN(const std::int64_t days, make_date_days(values));
      return SqlValue(V::Date{static_cast<std::int32_t>(days)});
    }
    case Fn::MakeTime: {
      QUIVEL_TRY_ASSIGN(const std::int64_t micros, make_time_micros(values));
      return SqlValue(V::Time{micros});
    }
    case Fn::MakeTimestamp: {
      // Needs six arguments. Each half is passed as its own span, because both helpers count their
      // arguments from 0. Their errors therefore name make_date or make_time, not make_timestamp.
      QUIVEL_TRY_ASSIGN(const std::int64_t days, make_date_days(values.first(3)));
      QUIVEL_TRY_ASSIGN(const std::int64_t micros, make_time_micros(values.subspan(3)));
      return SqlValue(V::Timestamp{days * kMicrosPerDay + micros});
    }
    case Fn::MakeInterval: return make_interval(values);
    // The argument is handed over by move here and in the next case, so a caller must not rely on
    // its values after the call.
    case Fn::Date: return coerce_date(std::move(values[0]));
    case Fn::Time: return coerce_time(std::move(values[0]));
    case Fn::Datetime: return datetime_fn(values);
    case Fn::ToDate: return to_date(values);
    // The 0 is a filler that the two-argument form does not read; it avoids a needless look at the
    // clock.
    case Fn::Age: return age(values, values.size() > 1 ? 0 : instant());
    // date_add and date_sub run the same code as the + and - operators, so which operand types
    // work and what comes out is decided there.
    case Fn::DateAdd: return binary_op::eval_binary_values_with_type(Op::Add, values[0], values[1], nullptr);
    case Fn::DateSub: return binary_op::eval_binary_values_with_type(Op::Sub, values[0], values[1], nullptr);
    case Fn::Extract: return extract("extract", values);
    case Fn::DatePart: return extract("date_part", values);
    case Fn::DateTrunc: return date_trunc(values);
    case Fn::ToChar: {
      // to_char takes the timestamp first and the pattern second; strftime below takes them the
      // other way round.
      QUIVEL_TRY_ASSIGN(const std::int64_t ts, timestamp(values, 0, "to_char"));
      QUIVEL_TRY_ASSIGN(const std::string_view pattern, text(values, 1, "to_char"));
      // The translated pattern is a temporary that lives until this statement ends, which is long
      // enough for the view format_with takes of it.
      return format_with("to_char", postgres_format(pattern), ts);
    }
    case Fn::ToTimestamp: return to_timestamp(values);
    case Fn::Strftime: {
      QUIVEL_TRY_ASSIGN(const std::string_view format, text(values, 0, "strftime"));
      QUIVEL_TRY_ASSIGN(const std::int64_t ts, timestamp(values, 1, "strftime"));
      return format_with("strftime", format, ts);
    }
    case Fn::Julianday: {
      QUIVEL_TRY_ASSIGN(const std::int64_t ts, timestamp(values, 0, "julianday"));
      // The epoch is Julian date 2440587.5, with a half because Julian days begin at noon.
      // 1970-01-02 00:00 therefore gives 2440588.5.
      return V::float64(static_cast<double>(ts) / static_cast<double>(kMicrosPerDay) + 2440587.5);
    }
    case Fn::Unixepoch: {
      QUIVEL_TRY_ASSIGN(const std::int64_t ts, timestamp(values, 0, "unixepoch"));
      // Whole seconds rounded toward the past: -1 microsecond gives -1, not 0.
      return V::bigint(cal::floor_div(ts, kMicrosPerSecond));
    }
  }
  return fail(EvaluationError::UnsupportedFunction{"datetime"});
}

// Makes a plain function of each enumerator, since the table stores function pointers and these
// have no room for an Fn argument.
template <Fn fn>
ExecutorResult<SqlValue> entry(std::span<SqlValue> values) {
  return eval_fn(fn, values, std::nullopt);
}

// The functions of the current instant read it from the context they are
// given rather than from the thread, so that a worker that opened no
// statement of its own still agrees with now() of the same statement.
template <Fn fn>
ExecutorResult<SqlValue> lazy_entry(std::span<const TypedExpr> args, const EvalContext& ctx) {
  // An error in evaluating an argument is returned at once, before the NULL rule of eval_fn
  // applies.
  QUIVEL_TRY_ASSIGN(std::vector<SqlValue> values, function_call::evaluate_arguments(args, ctx));
  return eval_fn(fn, values, ctx.statement_timestamp);
}

// A Text literal's own text, read where it stands.
const std::string* text_literal(const TypedExpr& e) {
  // Both the literal's form and its resolved type must be text; anything else gives null, and the
  // caller takes the general path. The pointer leads into the expression tree and is good for as
  // long as the tree is.
  const auto* literal = std::get_if<typed_expr::Literal>(&e.kind);
  if (literal == nullptr || !e.resolved_type.is<ResolvedType::Text>()) return nullptr;
  const auto* s = std::get_if<ast::literal::String>(&literal->value);
  return s == nullptr ? nullptr : &s->value;
}

// strftime with a literal format, the usual call, formats each row without
// copying the format into an argument list first.
ExecutorResult<SqlValue> strftime_lazy(std::span<const TypedExpr> args, const EvalContext& ctx) {
  // A call with a computed format, or with other than two arguments, goes the general way through
  // lazy_entry.
  const std::string* format = args.size() == 2 ? text_literal(args[0]) : nullptr;
  if (format == nullptr) return lazy_entry<Fn::Strftime>(args, ctx);
  QUIVEL_TRY_ASSIGN(SqlValue value, evaluate(args[1], ctx));
  // Repeats the NULL rule of eval_fn, which this path bypasses. The literal format is a string and
  // so needs no test.
  if (value.is_null()) return SqlValue{};
  // The single value is wrapped as a one-element span, hence index 0 here where the general path
  // reads index 1.
  QUIVEL_TRY_ASSIGN(const std::int64_t ts, timestamp(std::span<SqlValue>(&value, 1), 0, "strftime"));
  return format_with("strftime", *format, ts);
}

// The second column works on evaluated values. The third, given for the functions that read the
// current instant and for strftime, takes the unevaluated arguments and the context.
constexpr ScalarBinding kBindings[] = {
    {"now", &eval_now_values, &eval_now_lazy},
    {"current_timestamp", &eval_now_values, &eval_now_lazy},
    {"current_date", &entry<Fn::CurrentDate>, &lazy_entry<Fn::CurrentDate>},
    {"current_time", &entry<Fn::CurrentTime>, &lazy_entry<Fn::CurrentTime>},
    {"make_date", &entry<Fn::MakeDate>},
    {"make_time", &entry<Fn::MakeTime>},
    {"make_timestamp", &entry<Fn::MakeTimestamp>},
    {"make_interval", &entry<Fn::MakeInterval>},
    {"date", &entry<Fn::Date>},
    {"time", &entry<Fn::Time>},
    {"datetime", &entry<Fn::Datetime>},
    {"to_date", &entry<Fn::ToDate>},
    {"age", &entry<Fn::Age>, &lazy_entry<Fn::Age>},
    {"date_add", &entry<Fn::DateAdd>},
    {"date_sub", &entry<Fn::DateSub>},
    {"extract", &entry<Fn::Extract>},
    {"date_part", &entry<Fn::DatePart>},
    {"date_trunc", &entry<Fn::DateTrunc>},
    {"to_char", &entry<Fn::ToChar>},
    {"to_timestamp", &entry<Fn::ToTimestamp>},
    {"strftime", &entry<Fn::Strftime>, &strftime_lazy},
    {"julianday", &entry<Fn::Julianday>},
    {"unixepoch", &entry<Fn::Unixepoch>},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run of the program.
std::span<const ScalarBinding> bindings() { return kBindings; }

ExecutorResult<SqlValue> eval_named(std::string_view name, std::span<SqlValue> values) {
  // These two have no Fn of their own, so they are answered before the table search. The
  // comparison is exact, which is why the name must already be in lower case.
  if (name == "now" || name == "current_timestamp") return eval_now_values(values);
  for (const Named& n : kNames) {
    if (n.name == name) return eval_fn(n.fn, values, std::nullopt);
  }
  return fail(EvaluationError::UnsupportedFunction{std::string(name)});
}

ExecutorResult<SqlValue> eval_now_lazy(std::span<const TypedExpr> args, const EvalContext& ctx) {
  constexpr std::string_view kName = "current_timestamp";
  const std::int64_t t = ctx.statement_timestamp;
  if (args.empty()) return SqlValue(V::Timestamp{t});
  // The precision may be any expression, so it is evaluated under the same context; a NULL
  // precision gives NULL.
  QUIVEL_TRY_ASSIGN(const SqlValue p, evaluate(args[0], ctx));
  if (p.is_null()) return SqlValue{};
  std::int64_t precision = 0;
  if (const auto* i = p.get_if<V::Integer>()) {
    precision = i->value;
  } else if (const auto* b = p.get_if<V::BigInt>()) {
    precision = b->value;
  } else {
    return value_mismatch("Integer", p);
  }
  // Must come before the loop below, which would run on for a large negative precision and leave f
  // at 1 for one above 6.
  if (precision < 0 || precision > 6) return invalid(kName, "precision must be between 0 and 6");
  std::int64_t f = 1;
  // f is the number of microseconds in one unit of the kept precision: 1000000 for 0, 1000 for 3
  // and 1 for 6. With precision 3 the instant 1234567 becomes 1234000.
  for (std::int64_t k = precision; k < 6; ++k) f *= 10;
  return SqlValue(V::Timestamp{cal::floor_div(t, f) * f});
}

ExecutorResult<SqlValue> eval_now_values(std::span<SqlValue>) {
  return SqlValue(V::Timestamp{context::current_statement_timestamp()});
}

}  // namespace quivel_sql::evaluator::datetime
