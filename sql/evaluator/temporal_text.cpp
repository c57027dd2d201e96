/*
 * Converts text, numbers and other temporal values into timestamps, dates, times and intervals,
 * held as counts of microseconds, days and months. Timestamp, date and time text goes through
 * read_pattern, which walks a fixed list of items over a shrinking view and must use all of it;
 * the fields then become a count. Interval text is split into tokens, and each pair of number and
 * unit, or clock token, is added to one set of accumulators with overflow checks. parse_time
 * serves both coerce_time and those clock tokens. The coerce functions pass NULL, and values
 * already of the target type, through unchanged.
 */
#include "sql/evaluator/temporal_text.h"

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "core/calendar.h"
#include "core/try.h"
#include "core/unicode.h"
#include "parser/ascii.h"
#include "sql/evaluator/cast.h"
#include "sql/evaluator/number_text.h"

namespace quivel_sql::evaluator {

namespace {

namespace calendar = quivel_core::calendar;
using V = SqlValue;
using RT = ResolvedType;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;
constexpr std::string_view kUnsupported = "conversion is not supported";

std::unexpected<ExecutorError> refuse(std::string_view source, const RT& target, std::string_view reason) {
  return std::unexpected(cast_error_from(source, target, reason));
}

// For interval sums and products that leave their integer type; a seconds figure too large by
// itself is refused as a cast error in seconds_micros instead.
std::unexpected<ExecutorError> overflow() {
  return std::unexpected(ExecutorError::evaluation(EvaluationError::IntegerOverflow{}));
}

// ---- white space ----

std::string_view skip_white_space(std::string_view s) {
  while (const std::size_t n = quivel_core::unicode::white_space_length(s)) s.remove_prefix(n);
  return s;
}

// ---- patterns ----

// The fields of the date library's strftime-style patterns that the casts
// use. Each numeric field may follow white space; a Space matches any run
// of white space, none included; '-' and ':' must appear as written.
enum class Item { Year, Month, Day, Hour, Minute, Second, Fraction, Dash, Colon, Space };

// Everything up to the seconds is required and only the fraction may be missing. As Space accepts
// an empty run, "2024-01-0512:30:00" reads as 5 January, 12:30, while a letter between date and
// time fails at the hour.
constexpr Item kTimestampPattern[] = {Item::Year,   Item::Dash,  Item::Month,  Item::Dash,  Item::Day,
                                      Item::Space,  Item::Hour,  Item::Colon,  Item::Minute, Item::Colon,
                                      Item::Second, Item::Fraction};
constexpr Item kDatePattern[] = {Item::Year, Item::Dash, Item::Month, Item::Dash, Item::Day};
constexpr Item kTimePattern[] = {Item::Hour, Item::Colon, Item::Minute, Item::Colon, Item::Second, Item::Fraction};

// Fields that a pattern lacks stay zero. After the time pattern, month and day are 0, which is no
// calendar date, so only patterns with a date may pass them on to the calendar.
struct Fields {
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One to `max_digits` ASCII digits.
std::optional<std::int64_t> read_digits(std::string_view& s, std::size_t max_digits) {
  std::size_t n = 0;
  std::int64_t value = 0;
  while (n < s.size() && n < max_digits && is_digit(s[n])) {
    // Tested before the multiplication so that the next digit cannot overflow: the largest value
    // let through is 922337203685477579, which gives at most 9223372036854775799. The few int64
    // values above that are refused too. On failure the view is left where it was.
    if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + (s[n] - '0');
    ++n;
  }
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return value;
}

// "%Y": up to four digits, or a sign and any number of digits; only years
// the calendar holds.
bool read_year(std::string_view& s, std::int64_t& year) {
  std::optional<std::int64_t> value;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    const bool negative = s.front() == '-';
    s.remove_prefix(1);
    // A sign lifts the four-digit limit. "12024-01-01" stops after 1202 and then fails at the
    // dash, while "+12024-01-01" reads the whole year and leaves it to the range check below.
    value = read_digits(s, std::string_view::npos);
    if (value && negative) *value = -*value;
  } else {
    value = read_digits(s, 4);
  }
  if (!value || *value < calendar::kMinYear || *value > calendar::kMaxYear) return false;
  year = *value;
  return true;
}

// A single digit is enough, so "2024-1-5" reads like "2024-01-05".
bool read_two(std::string_view& s, unsigned low, unsigned high, unsigned& out) {
  const auto value = read_digits(s, 2);
  if (!value || *value < low || *value > high) return false;
  out = static_cast<unsigned>(*value);
  return true;
}

// "%.f": nothing, or a point and at least one digit; digits past the ninth
// are read and dropped.
bool read_fraction(std::string_view& s, std::uint32_t& nanos) {
  if (s.empty() || s.front() != '.') return true;
  s.remove_prefix(1);
  std::size_t n = 0;
  std::uint32_t value = 0;
  while (n < s.size() && is_digit(s[n])) {
    // Nine digits are at most 999,999,999, which fits in 32 bits; later digits are consumed
    // without being added.
    if (n < 9) value = value * 10 + static_cast<std::uint32_t>(s[n] - '0');
    ++n;
  }
  // A point without digits, as in "12:30:45.", is refused.
  if (n == 0) return false;
  // Scales a short fraction up to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
  // times, giving 500,000,000.
  for (std::size_t i = n; i < 9; ++i) value *= 10;
  s.remove_prefix(n);
  nanos = value;
  return true;
}

bool literal(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// The whole text read with the pattern; the date fields, when the pattern
// has them, form a real calendar date.
std::optional<Fields> read_pattern(std::string_view s, std::span<const Item> pattern) {
  Fields f;
  bool has_date = false;
  for (const Item item : pattern) {
    // White space may come before a number but not before a dash, colon or fraction, so "2024-
    // 01-05" reads and "2024 -01-05" does not.
    const bool numeric = item != Item::Fraction && item != Item::Dash && item != Item::Colon;
    if (numeric) s = skip_white_space(s);  // a Space is nothing more than this
    bool ok = true;
    switch (item) {
      case Item::Year:
        has_date = true;
        ok = read_year(s, f.year);
        break;
      case Item::Month: ok = read_two(s, 1, 12, f.month); break;
      case Item::Day: ok = read_two(s, 1, 31, f.day); break;
      case Item::Hour: ok = read_two(s, 0, 23, f.hour); break;
      case Item::Minute: ok = read_two(s, 0, 59, f.minute); break;
      // 60 admits a leap second, which time_of_day_micros carries into the next minute.
      case Item::Second: ok = read_two(s, 0, 60, f.second); break;
      case Item::Fraction: ok = read_fraction(s, f.nanos); break;
      case Item::Dash: ok = literal(s, '-'); break;
      case Item::Colon: ok = literal(s, ':'); break;
      case Item::Space: break;
    }
    if (!ok) return std::nullopt;
  }
  // Leftover text fails the read, trailing white space included, so callers that accept it must
  // trim first.
  if (!s.empty()) return std::nullopt;
  // The day item only checks 1 to 31; a date such as 30 February is caught here.
  if (has_date && !calendar::is_valid_date(f.year, f.month, f.day)) return std::nullopt;
  return f;
}

// Microseconds since midnight, a seconds field of 60 counting as one more
// second after :59.
std::int64_t time_of_day_micros(const Fields& f) {
  // 12:30:60 gives 43,200 + 1,800 + 60 = 45,060 seconds, the same as 12:31:00. 23:59:60 gives a
  // full 86,400, which runs into the next day for a timestamp and which parse_time refuses.
  const std::int64_t seconds = std::int64_t{f.hour} * 3600 + std::int64_t{f.minute} * 60 + f.second;
  // The division truncates, so digits past the sixth are dropped, not rounded: 1,999 nanoseconds
  // count as 1 microsecond.
  return seconds * kMicrosPerSecond + f.nanos / 1000;
}

std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// `total` + `figure` in 32 bits, the figure itself first held to 32 bits.
bool add_32(std::int32_t& total, std::int64_t figure) {
  // Checked before the narrowing cast, which would otherwise turn 4,294,967,297 into 1.
  if (figure < std::numeric_limits<std::int32_t>::min() || figure > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  // On overflow the builtin still stores the wrapped sum in `total`, so a caller that gets false
  // must abandon the accumulators, as add_quantity does by returning an error.
  return !__builtin_add_overflow(total, static_cast<std::int32_t>(figure), &total);
}

// Every trailing lower-case "s" goes first, so "Days" and "dayss" are "day"
// while "DAYS" stays "days" and is no unit.
std::string unit_name(std::string_view token) {
  while (!token.empty() && token.back() == 's') token.remove_suffix(1);
  return quivel_parser::ascii_lower(token);
}

// The three parts are summed apart and never carried into one another: 24 hours stay microseconds
// and do not become a day, and 30 days do not become a month.
struct Accumulators {
  std::int32_t months = 0;
  std::int32_t days = 0;
  std::int64_t micros = 0;
};

// The seconds unit: a fraction allowed, rounded to whole microseconds.
ExecutorResult<std::int64_t> seconds_micros(std::string_view number) {
  const RT target = RT::Interval{};
  const auto seconds = double_text(number, FloatWords::Refused);
  if (!seconds) return refuse("Text", target, "invalid interval text");
  const double product = *seconds * 1e6;
  constexpr double kTwo63 = 9223372036854775808.0;
  // 2^63 is exact as a double but the largest int64 is not, hence ">=" above and "<" below, where
  // -2^63 itself is valid. Doubles this large are whole numbers already, so the rounding after
  // this check cannot push one out of range. "1.5" gives 1,500,000.
  if (!std::isfinite(product) || product >= kTwo63 || product < -kTwo63) {
    return refuse("Text", target, "interval is out of range");
  }
  return static_cast<std::int64_t>(std::round(product));
}

// One "<n> <unit>" pair added to the accumulators.
ExecutorResult<void> add_quantity(std::string_view number, std::string_view unit_token, Accumulators& acc) {
  const RT target = RT::Interval{};
  const std::string unit = unit_name(unit_token);
  // Seconds are handled first because only they are read as a double; the other units take the
  // int64 from int64_text.
  if (unit == "second") {
    QUIVEL_TRY_ASSIGN(const std::int64_t micros, seconds_micros(number));
    const auto sum = checked_add(acc.micros, micros);
    if (!sum) return overflow();
    acc.micros = *sum;
    return {};
  }
  const auto n = int64_text(number);
  // The number is judged before the unit, so a pair with both wrong is reported as invalid text,
  // not as an invalid unit.
  if (!n) return refuse("Text", target, "invalid interval text");
  // The product is formed in 64 bits and then held to 32: 2 years add 24 months, while 178,956,971
  // years make 2,147,483,652 months and overflow.
  auto add_months = [&](std::int64_t factor) -> ExecutorResult<void> {
    const auto figure = checked_mul(*n, factor);
    if (!figure || !add_32(acc.months, *figure)) return overflow();
    return {};
  };
  auto add_days = [&](std::int64_t factor) -> ExecutorResult<void> {
    const auto figure = checked_mul(*n, factor);
    if (!figure || !add_32(acc.days, *figure)) return overflow();
    return {};
  };
  auto add_micros = [&](std::int64_t factor) -> ExecutorResult<void> {
    const auto figure = checked_mul(*n, factor);
    if (!figure) return overflow();
    const auto sum = checked_add(acc.micros, *figure);
    if (!sum) return overflow();
    acc.micros = *sum;
    return {};
  };
  if (unit == "year") return add_months(12);
  if (unit == "month") return add_months(1);
  if (unit == "week") return add_days(7);
  if (unit == "day") return add_days(1);
  if (unit == "hour") return add_micros(3'600 * kMicrosPerSecond);
  if (unit == "minute") return add_micros(60 * kMicrosPerSecond);
  if (unit == "millisecond") return add_micros(1'000);
  if (unit == "microsecond") return add_micros(1);
  return refuse("Text", target, "invalid interval unit");
}

// A time-of-day token, signed by its leading run of "+" and "-": the first
// of them decides.
ExecutorResult<void> add_time_token(std::string_view token, Accumulators& acc) {
  // The token must not be empty; parse_interval passes only tokens that contain a colon.
  // "-+01:00:00" is negative and "+-01:00:00" positive.
  const bool negative = token.front() == '-';
  while (!token.empty() && (token.front() == '+' || token.front() == '-')) token.remove_prefix(1);
  // A malformed clock token comes back with parse_time's own error, which names the time type as
  // the target, not the interval.
  QUIVEL_TRY_ASSIGN(const std::int64_t micros, parse_time(token));
  // parse_time returns less than one day, so the negation cannot overflow; only the sum needs the
  // check.
  const auto sum = checked_add(acc.micros, negative ? -micros : micros);
  if (!sum) return overflow();
  acc.micros = *sum;
  return {};
}

// The characters of UTF-8 text: bytes that are not continuation bytes.
std::size_t character_count(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

ExecutorResult<SqlValue> coerce_timestamp(SqlValue value) {
  const RT target = RT::Timestamp{};
  auto from_float = [&](double d) -> ExecutorResult<SqlValue> {
    constexpr double kTwo63 = 9223372036854775808.0;
    // The finite test comes first so that NaN and infinities never reach the cast. The upper bound
    // excludes 2^63, one past the largest int64, while -2^63 is allowed; a value such as 1.5 is
    // refused, not rounded.
    if (!std::isfinite(d) || std::trunc(d) != d || d >= kTwo63 || d < -kTwo63) {
      return refuse(value.type_name(), target, "non-integral or out-of-range numeric value");
    }
    return V::Timestamp{static_cast<std::int64_t>(d)};
  };
  if (value.is_null() || value.is<V::Timestamp>()) return value;
  // Integers are taken as microseconds as they stand, so 1,000,000 is one second after the zero
  // point.
  if (const auto* x = value.get_if<V::Integer>()) return V::Timestamp{x->value};
  if (const auto* x = value.get_if<V::BigInt>()) return V::Timestamp{x->value};
  if (const auto* x = value.get_if<V::Float>()) return from_float(x->value);
  if (const auto* x = value.get_if<V::Double>()) return from_float(x->value);
  if (const auto* x = value.get_if<V::Text>()) {
    // The text is not trimmed: the year item skips leading white space, but trailing white space
    // makes the read fail.
    const auto f = read_pattern(x->value, kTimestampPattern);
    if (!f) return refuse(value.type_name(), target, "invalid timestamp text");
    const std::int64_t days = calendar::days_from_civil(f->year, f->month, f->day);
    // Within the calendar's years this stays far inside 64 bits.
    return V::Timestamp{days * kMicrosPerDay + time_of_day_micros(*f)};
  }
  return refuse(value.type_name(), target, kUnsupported);
}

ExecutorResult<SqlValue> coerce_date(SqlValue value) {
  const RT target = RT::Date{};
  if (value.is_null() || value.is<V::Date>()) return value;
  if (const auto* x = value.get_if<V::Timestamp>()) {
    // An int64 of microseconds spans fewer than 2^31 days either way.
    return V::Date{static_cast<std::int32_t>(calendar::floor_div(x->micros, kMicrosPerDay))};
  }
  if (const auto* x = value.get_if<V::Text>()) {
    const auto f = read_pattern(quivel_core::unicode::trim_white_space(x->value), kDatePattern);
    if (!f) return refuse(value.type_name(), target, "invalid date text");
    const std::int64_t days = calendar::days_from_civil(f->year, f->month, f->day);
    // The cast below would wrap a day count outside 32 bits into a wrong date.
    if (days < std::numeric_limits<std::int32_t>::min() || days > std::numeric_limits<std::int32_t>::max()) {
      return refuse(value.type_name(), target, "date is out of range");
    }
    return V::Date{static_cast<std::int32_t>(days)};
  }
  return refuse(value.type_name(), target, kUnsupported);
}

ExecutorResult<SqlValue> coerce_time(SqlValue value) {
  const RT target = RT::Time{};
  if (value.is_null() || value.is<V::Time>()) return value;
  // floor_mod keeps the result within the day for negative timestamps too: -1 becomes
  // 86,399,999,999, the last microsecond of the day before.
  if (const auto* x = value.get_if<V::Timestamp>()) return V::Time{calendar::floor_mod(x->micros, kMicrosPerDay)};
  if (const auto* x = value.get_if<V::Text>()) {
    QUIVEL_TRY_ASSIGN(const std::int64_t micros, parse_time(x->value));
    return V::Time{micros};
  }
  return refuse(value.type_name(), target, kUnsupported);
}

ExecutorResult<std::int64_t> parse_time(std::string_view text) {
  const RT target = RT::Time{};
  // Trimming comes before the precision check, so trailing white space is not counted as part of
  // the fraction.
  text = quivel_core::unicode::trim_white_space(text);
  // Judged on the text alone, before any reading, so that a long fraction
  // is named as such even when the rest is malformed too.
  if (const std::size_t point = text.find('.');
      point != std::string_view::npos && character_count(text.substr(point + 1)) > 6) {
    return refuse("Text", target, "time precision exceeds microseconds");
  }
  const auto f = read_pattern(text, kTimePattern);
  if (!f) return refuse("Text", target, "invalid time text");
  // A leap second in the day's last minute would land on 24:00:00, which is
  // no time of day.
  if (f->second == 60 && f->hour == 23 && f->minute == 59) return refuse("Text", target, "invalid time text");
  return time_of_day_micros(*f);
}

// Blank text never enters the loop and gives a zero interval without an error. "1 day 02:00:00"
// takes "1" and "day" as a pair, then the clock token alone, ending with 1 day and 7,200,000,000
// microseconds. Units may repeat and come in any order, as each is added to the same accumulators.
ExecutorResult<IntervalValue> parse_interval(std::string_view text) {
  Accumulators acc;
  std::string_view rest = skip_white_space(text);
  // Expects `rest` to start at a token and leaves it at the next one or empty. This is why a
  // non-empty `rest` in the loop below ensures a non-empty token.
  auto next_token = [&]() -> std::string_view {
    std::size_t end = 0;
    while (end < rest.size() && quivel_core::unicode::white_space_length(rest.substr(end)) == 0) {
      end += quivel_core::unicode::character_length(rest.substr(end));
    }
    const std::string_view token = rest.substr(0, end);
    rest = skip_white_space(rest.substr(end));
    return token;
  };
  while (!rest.empty()) {
    const std::string_view token = next_token();
    // The colon is looked for first because a clock token has no unit after it.
    if (token.find(':') != std::string_view::npos) {
      QUIVEL_TRY(add_time_token(token, acc));
      continue;
    }
    // A last number without a unit, as in "5 days 3", is refused here.
    if (rest.empty()) return refuse("Text", RT::Interval{}, "invalid interval text");
    // The second token is taken as the unit whatever it holds, so in "1 02:00:00" the clock is
    // read as a unit name and refused.
    const std::string_view unit = next_token();
    QUIVEL_TRY(add_quantity(token, unit, acc));
  }
  return IntervalValue{acc.months, acc.days, acc.micros};
}

}  // namespace quivel_sql::evaluator
