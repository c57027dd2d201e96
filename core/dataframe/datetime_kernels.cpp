/*
 * Calendar fields, text and zone shifts computed from microsecond timestamps. The field and text
 * kernels hand map_rows a function of one present value and cannot fail; they floor the instant to
 * seconds and then to days before asking the calendar. The zone conversion instead runs its own
 * loop, because a single row can fail it: it parses both offsets, turns them into one shift and
 * adds that to each present value.
 */
#include "core/dataframe/datetime_kernels.h"

#include <fmt/format.h>

#include "core/calendar.h"
#include "core/dataframe/map_rows.h"

namespace quivel_core::dataframe {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Both divisions round down, so -1 us becomes second -1 and then day -1; rounding toward zero
// would put it on day 0.
std::int64_t days_of(std::int64_t micros) {
  return calendar::floor_div(calendar::floor_div(micros, kMicrosPerSecond), kSecondsPerDay);
}

calendar::CivilDate date_of(std::int64_t micros) { return calendar::civil_from_days(days_of(micros)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Both characters must already be known to be digits, and at + 1 must lie within s.
int two_digits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

}  // namespace

Error invalid_parameter(std::string message) {
  return Error::InvalidParameter{"dt.convert_time_zone", std::move(message)};
}

Years dt_year(TimestampsIn timestamps) {
  // Timestamps span less than 300,000 years either way: every year fits.
  return map_rows<std::int32_t>(timestamps, [](std::int64_t t) { return static_cast<std::int32_t>(date_of(t).year); });
}

DateFields dt_month(TimestampsIn timestamps) {
  return map_rows<std::uint32_t>(timestamps, [](std::int64_t t) { return date_of(t).month; });
}

DateFields dt_day(TimestampsIn timestamps) {
  return map_rows<std::uint32_t>(timestamps, [](std::int64_t t) { return date_of(t).day; });
}

DateFields dt_weekday(TimestampsIn timestamps) {
  // 1970-01-01 was a Thursday.
  return map_rows<std::uint32_t>(timestamps, [](std::int64_t t) {
    // Day 0 gives (0 + 3) mod 7 + 1 = 4, Thursday. The floored modulo keeps earlier days in range:
    // day -4 gives 6 + 1 = 7, Sunday.
    return static_cast<std::uint32_t>(calendar::floor_mod(days_of(t) + 3, 7) + 1);
  });
}

Texts dt_to_string(TimestampsIn timestamps) {
  return map_rows<std::string>(timestamps, [](std::int64_t t) {
    const std::int64_t seconds = calendar::floor_div(t, kMicrosPerSecond);
    // The floored remainder is 0 to 999,999 even before the epoch, so the unsigned cast is
    // lossless: -1 us is second -1 plus 999,999 us.
    const auto micros = static_cast<std::uint32_t>(calendar::floor_mod(t, kMicrosPerSecond));
    const calendar::CivilDate date = calendar::civil_from_days(calendar::floor_div(seconds, kSecondsPerDay));
    const std::int64_t second_of_day = calendar::floor_mod(seconds, kSecondsPerDay);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                                  second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
    if (micros != 0) {
      // Padding to six digits comes before trimming: 50,000 us is "050000", then "05". A nonzero
      // value has a nonzero digit, which ends the loop.
      std::string fraction = fmt::format("{:06}", micros);
      while (fraction.back() == '0') fraction.pop_back();
      out += '.';
      out += fraction;
    }
    out += 'Z';
    return out;
  });
}

Result<std::int64_t> parse_offset_seconds(std::string_view offset) {
  if (offset == "Z" || offset == "+00:00" || offset == "-00:00") return 0;
  // The length is tested first, so every index used from here on exists.
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') {
    return fail(invalid_parameter("offset must be Z, +HH:MM, or -HH:MM"));
  }
  if (!is_digit(offset[1]) || !is_digit(offset[2])) return fail(invalid_parameter("offset hour must be two decimal digits"));
  if (!is_digit(offset[4]) || !is_digit(offset[5])) {
    return fail(invalid_parameter("offset minute must be two decimal digits"));
  }
  const int hours = two_digits(offset, 1);
  const int minutes = two_digits(offset, 4);
  if (hours > 23 || minutes > 59) return fail(invalid_parameter("offset is out of range"));
  const std::int64_t seconds = std::int64_t{hours} * 3600 + std::int64_t{minutes} * 60;
  // The sign covers the minutes too: "-05:30" is -(18,000 + 1,800) = -19,800.
  return offset[0] == '-' ? -seconds : seconds;
}

Result<Timestamps> dt_convert_time_zone(TimestampsIn timestamps, std::string_view from_offset,
                                        std::string_view to_offset) {
  auto from = parse_offset_seconds(from_offset);
  if (!from) return fail(std::move(from).error());
  auto to = parse_offset_seconds(to_offset);
  if (!to) return fail(std::move(to).error());
  // Each offset is within 86,340 seconds of zero, so this product cannot overflow; only the
  // addition to a row can.
  const std::int64_t shift = (*to - *from) * kMicrosPerSecond;
  Timestamps out;
  out.reserve(timestamps.size());
  for (const auto& t : timestamps) {
    if (!t) {
      out.push_back(std::nullopt);
      continue;
    }
    std::int64_t shifted;
    if (__builtin_add_overflow(*t, shift, &shifted)) return fail(invalid_parameter("timestamp overflow"));
    out.push_back(shifted);
  }
  return out;
}

}  // namespace quivel_core::dataframe
