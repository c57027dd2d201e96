/*
 * Prints an instant in UTC by a format of % specifiers, and translates to_char patterns into such
 * formats. A format is compiled once into literal runs and specifiers, kept in a per-thread cache
 * of one entry that valid_format and format_datetime share. Printing then splits the instant into
 * its calendar parts a single time and walks the compiled items, appending to the caller's string.
 * A bad format or an instant out of range is reported before anything is appended.
 */
#include "sql/evaluator/datetime/format.h"

#include <array>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "core/calendar.h"

namespace quivel_sql::evaluator::datetime {

namespace {

namespace cal = quivel_core::calendar;

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// Indexed by month - 1. The abbreviations are the first three letters, so they need no table of
// their own.
constexpr std::array<std::string_view, 12> kMonthNames = {"January", "February", "March",     "April",
                                                          "May",     "June",     "July",      "August",
                                                          "September", "October", "November", "December"};
// Starts with Sunday because cal::weekday, which counts Sunday as 0, is used directly as the
// index.
constexpr std::array<std::string_view, 7> kWeekdayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};

// One instant split in UTC.
struct Parts {
  std::int64_t micros;  // since the epoch
  std::int64_t days;    // since the epoch
  cal::CivilDate date;
  int hour;
  int minute;
  int second;
  int fraction;  // microseconds within the second
};

// The caller must have checked that the day is in range. Floor arithmetic keeps the clock fields
// non-negative before 1970: -500000 gives day -1, 23:59:59 and a fraction of 500000.
Parts split(std::int64_t micros) {
  Parts p{};
  p.micros = micros;
  p.days = cal::floor_div(micros, kMicrosPerDay);
  const std::int64_t tod = cal::floor_mod(micros, kMicrosPerDay);
  p.date = cal::civil_from_days(p.days);
  const std::int64_t secs = tod / 1'000'000;
  p.hour = static_cast<int>(secs / 3600);
  p.minute = static_cast<int>(secs / 60 % 60);
  p.second = static_cast<int>(secs % 60);
  p.fraction = static_cast<int>(tod % 1'000'000);
  return p;
}

// What a specifier prints.
enum class Kind : char {
  // Literal and Composite exist for parsing and compiling. Afterwards a Literal item stands for a
  // run of text, and no Composite item is left.
  Year, Century, YearOfCentury, Month, Day, DaySpace, MonthAbbrev, MonthName, WeekdayAbbrev, WeekdayName,
  WeekdaySunday, WeekdayMonday, WeekSunday, WeekMonday, IsoYear, IsoYearShort, IsoWeek, Ordinal, Hour, HourSpace,
  Hour12, Hour12Space, AmPmLower, AmPmUpper, Minute, Second, Nanos, AutoFraction, PointFraction, Fraction,
  Epoch, ZoneName, Offset, Literal, Composite,
};

struct Specifier {
  Kind kind;
  char flag = 0;       // '-', '_', '0' or none
  int digits = 0;      // fraction digits, or offset colons
  char literal = 0;    // for Literal
  // Points at a string constant in letter_specifier, so copies of a Specifier stay valid.
  std::string_view composite;  // for Composite
};

Specifier specifier_of(Kind kind, int digits = 0) { return Specifier{kind, 0, digits, 0, {}}; }
Specifier literal_of(char c) { return Specifier{Kind::Literal, 0, 0, c, {}}; }
Specifier composite_of(std::string_view format) { return Specifier{Kind::Composite, 0, 0, 0, format}; }

// Tells which kinds may take a padding flag. For the others, names, fractions, offsets and
// composites among them, a flag makes the format invalid, so "%-d" is accepted and "%-B" is not.
bool numeric(Kind k) {
  switch (k) {
    case Kind::Year: case Kind::Century: case Kind::YearOfCentury: case Kind::Month: case Kind::Day:
    case Kind::DaySpace: case Kind::WeekdaySunday: case Kind::WeekdayMonday: case Kind::WeekSunday:
    case Kind::WeekMonday: case Kind::IsoYear: case Kind::IsoYearShort: case Kind::IsoWeek: case Kind::Ordinal:
    case Kind::Hour: case Kind::HourSpace: case Kind::Hour12: case Kind::Hour12Space: case Kind::Minute:
    case Kind::Second: case Kind::Nanos: case Kind::Epoch: return true;
    default: return false;
  }
}

// Covers the specifiers that are a single letter or sign. An unknown one gives nothing, which
// makes the whole format invalid instead of being printed as it stands.
std::optional<Specifier> letter_specifier(char c) {
  switch (c) {
    case 'Y': return specifier_of(Kind::Year);
    case 'C': return specifier_of(Kind::Century);
    case 'y': return specifier_of(Kind::YearOfCentury);
    case 'm': return specifier_of(Kind::Month);
    case 'd': return specifier_of(Kind::Day);
    case 'e': return specifier_of(Kind::DaySpace);
    case 'b': case 'h': return specifier_of(Kind::MonthAbbrev);
    case 'B': return specifier_of(Kind::MonthName);
    case 'a': return specifier_of(Kind::WeekdayAbbrev);
    case 'A': return specifier_of(Kind::WeekdayName);
    case 'w': return specifier_of(Kind::WeekdaySunday);
    case 'u': return specifier_of(Kind::WeekdayMonday);
    case 'U': return specifier_of(Kind::WeekSunday);
    case 'W': return specifier_of(Kind::WeekMonday);
    case 'G': return specifier_of(Kind::IsoYear);
    case 'g': return specifier_of(Kind::IsoYearShort);
    case 'V': return specifier_of(Kind::IsoWeek);
    case 'j': return specifier_of(Kind::Ordinal);
    case 'H': return specifier_of(Kind::Hour);
    case 'k': return specifier_of(Kind::HourSpace);
    case 'I': return specifier_of(Kind::Hour12);
    case 'l': return specifier_of(Kind::Hour12Space);
    case 'P': return specifier_of(Kind::AmPmLower);
    case 'p': return specifier_of(Kind::AmPmUpper);
    case 'M': return specifier_of(Kind::Minute);
    case 'S': return specifier_of(Kind::Second);
    // Without a digit in front, f prints nine digits of nanoseconds; %6f is the form for
    // microseconds.
    case 'f': return specifier_of(Kind::Nanos);
    case 's': return specifier_of(Kind::Epoch);
    case 'Z': return specifier_of(Kind::ZoneName);
    case 'z': return specifier_of(Kind::Offset);
    case 't': return literal_of('\t');
    case 'n': return literal_of('\n');
    case '%': return literal_of('%');
    // The composite formats use simple specifiers only, so expanding one in compile goes a single
    // level deep and cannot fail.
    case 'D': case 'x': return composite_of("%m/%d/%y");
    case 'F': return composite_of("%Y-%m-%d");
    case 'v': return composite_of("%e-%b-%Y");
    case 'R': return composite_of("%H:%M");
    case 'T': case 'X': return composite_of("%H:%M:%S");
    case 'r': return composite_of("%I:%M:%S %p");
    case 'c': return composite_of("%a %b %e %H:%M:%S %Y");
    case '+': return composite_of("%Y-%m-%dT%H:%M:%S%.f+00:00");
    default: return std::nullopt;
  }
}

bool fraction_digits(char c) { return c == '3' || c == '6' || c == '9'; }

// The specifier after the "%" at `i`; `i` moves past it.
std::optional<Specifier> parse_specifier(std::string_view f, std::size_t& i) {
  // At most one flag is read, so "%--d" is invalid. A "%" at the very end of the format is invalid
  // too. After a failure the position i has no meaning, and compile stops there.
  char flag = 0;
  if (i < f.size() && (f[i] == '-' || f[i] == '_' || f[i] == '0')) flag = f[i++];
  if (i >= f.size()) return std::nullopt;
  std::optional<Specifier> sp;
  const char c = f[i];
  if (c == '.') {
    // "%.f" has as many digits as the value needs, while "%.3f", "%.6f" and "%.9f" have a fixed
    // number, with the point in front.
    if (i + 1 < f.size() && f[i + 1] == 'f') {
      sp = specifier_of(Kind::AutoFraction);
      i += 2;
    } else if (i + 2 < f.size() && fraction_digits(f[i + 1]) && f[i + 2] == 'f') {
      sp = specifier_of(Kind::PointFraction, f[i + 1] - '0');
      i += 3;
    }
  } else if (fraction_digits(c)) {
    // "%3f" differs from "%.3f" in printing no point, so a format can supply its own separator.
    if (i + 1 < f.size() && f[i + 1] == 'f') {
      sp = specifier_of(Kind::Fraction, c - '0');
      i += 2;
    }
  } else if (c == ':') {
    int colons = 0;
    // Counts up to four colons so that a fourth is noticed and refused below. The accepted counts
    // 1 to 3, and 0 from a plain %z, are the indexes into kOffsets in emit.
    while (i < f.size() && f[i] == ':' && colons < 4) {
      ++colons;
      ++i;
    }
    if (colons <= 3 && i < f.size() && f[i] == 'z') {
      sp = specifier_of(Kind::Offset, colons);
      ++i;
    }
  } else {
    sp = letter_specifier(c);
    if (sp) ++i;
  }
  if (!sp) return std::nullopt;
  if (flag != 0) {
    // Tested after parsing, because whether a flag is allowed depends on the kind it precedes.
    if (!numeric(sp->kind)) return std::nullopt;
    sp->flag = flag;
  }
  return sp;
}

// Writes the digits backwards from the end of the buffer; 24 bytes are enough, as a 64-bit number
// has at most 20 digits. The do loop makes 0 print as "0". The width is a minimum, so longer
// numbers are not cut.
void append_digits(std::string& out, std::uint64_t v, int width, char pad) {
  char buf[24];
  char* const end = buf + sizeof buf;
  char* first = end;
  do {
    *--first = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const auto n = static_cast<int>(end - first);
  if (n < width) out.append(static_cast<std::size_t>(width - n), pad);
  out.append(first, end);
}

// A number padded to `width` with its specifier's default pad, unless the
// flag says otherwise; a sign counts toward the width.
void append_number(std::string& out, std::int64_t v, int width, char default_pad, char flag) {
  // A pad of 0 means no padding. The '-', '_' and '0' flags replace the specifier's default.
  const char pad = flag == '-' ? 0 : flag == '_' ? ' ' : flag == '0' ? '0' : default_pad;
  // Most fields are two zero-padded digits.
  if (pad == '0' && width == 2 && v >= 0 && v < 100) {
    // A shortcut that must print the same as the general path below: 7 gives "07".
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
    return;
  }
  // Negated as unsigned, since negating the smallest int64 as a signed number would overflow.
  const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  if (pad == 0) {
    if (v < 0) out += '-';
    append_digits(out, magnitude, 0, '0');
    return;
  }
  // The sign takes one place of the width, so -5 at width 4 is "-005" with zeros and "  -5" with
  // spaces.
  const int w = v < 0 ? width - 1 : width;
  if (pad == '0') {
    if (v < 0) out += '-';
    append_digits(out, magnitude, w, '0');
    return;
  }
  // With spaces the sign goes between the padding and the digits, so the digit count must be known
  // before anything is written.
  std::string digits;
  append_digits(digits, magnitude, 0, '0');
  for (int k = static_cast<int>(digits.size()); k < w; ++k) out += ' ';
  if (v < 0) out += '-';
  out += digits;
}

// Years 0 to 9999 print as four digits. Others get an explicit sign outside that width, so 12345
// is "+12345" and -44 is "-0044", and a longer year cannot be mistaken for a four-digit one.
void append_year(std::string& out, std::int64_t year, char flag) {
  if (year >= 0 && year <= 9999) {
    append_number(out, year, 4, '0', flag);
    return;
  }
  out += year < 0 ? '-' : '+';
  append_number(out, year < 0 ? -year : year, 4, '0', flag);
}

// Week of the year counted from its first Sunday (or Monday), 00 to 53.
int week_of_year(const Parts& p, bool monday_first) {
  // ordinal counts from 1, the formula below from 0. Days before the first Sunday are week 0: in
  // 2024, Saturday 6 January gives (5 + 7 - 6) / 7 = 0 and Sunday the 7th gives (6 + 7 - 0) / 7 =
  // 1.
  const int yday = static_cast<int>(cal::ordinal(p.days)) - 1;
  int wday = static_cast<int>(cal::weekday(p.days));
  // Renumbers the weekdays so that Monday is 0 and Sunday is 6, and the same formula then counts
  // from Mondays.
  if (monday_first) wday = (wday + 6) % 7;
  return (yday + 7 - wday) / 7;
}

void emit(const Specifier& s, const Parts& p, std::string& out) {
  const char flag = s.flag;
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  const int hour12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
  switch (s.kind) {
    case Kind::Year: append_year(out, p.date.year, flag); break;
    // Floor division keeps century and year of century consistent for negative years: -44 is
    // century -1 and year 56, as -1 * 100 + 56 = -44.
    case Kind::Century: append_number(out, cal::floor_div(p.date.year, 100), 2, '0', flag); break;
    case Kind::YearOfCentury: append_number(out, cal::floor_mod(p.date.year, 100), 2, '0', flag); break;
    case Kind::Month: append_number(out, p.date.month, 2, '0', flag); break;
    case Kind::Day: append_number(out, p.date.day, 2, '0', flag); break;
    case Kind::DaySpace: append_number(out, p.date.day, 2, ' ', flag); break;
    case Kind::MonthAbbrev: out += kMonthNames[p.date.month - 1].substr(0, 3); break;
    case Kind::MonthName: out += kMonthNames[p.date.month - 1]; break;
    case Kind::WeekdayAbbrev: out += kWeekdayNames[cal::weekday(p.days)].substr(0, 3); break;
    case Kind::WeekdayName: out += kWeekdayNames[cal::weekday(p.days)]; break;
    case Kind::WeekdaySunday: append_number(out, cal::weekday(p.days), 1, '0', flag); break;
    case Kind::WeekdayMonday: append_number(out, cal::iso_weekday(p.days), 1, '0', flag); break;
    case Kind::WeekSunday: append_number(out, week_of_year(p, false), 2, '0', flag); break;
    case Kind::WeekMonday: append_number(out, week_of_year(p, true), 2, '0', flag); break;
    // The year the ISO week belongs to, which near New Year can differ from the calendar year; it
    // is meant to be printed together with %V.
    case Kind::IsoYear: append_year(out, cal::iso_week(p.days).year, flag); break;
    case Kind::IsoYearShort: append_number(out, cal::floor_mod(cal::iso_week(p.days).year, 100), 2, '0', flag); break;
    case Kind::IsoWeek: append_number(out, cal::iso_week(p.days).week, 2, '0', flag); break;
    case Kind::Ordinal: append_number(out, cal::ordinal(p.days), 3, '0', flag); break;
    case Kind::Hour: append_number(out, p.hour, 2, '0', flag); break;
    case Kind::HourSpace: append_number(out, p.hour, 2, ' ', flag); break;
    case Kind::Hour12: append_number(out, hour12, 2, '0', flag); break;
    case Kind::Hour12Space: append_number(out, hour12, 2, ' ', flag); break;
    case Kind::AmPmLower: out += p.hour < 12 ? "am" : "pm"; break;
    case Kind::AmPmUpper: out += p.hour < 12 ? "AM" : "PM"; break;
    case Kind::Minute: append_number(out, p.minute, 2, '0', flag); break;
    case Kind::Second: append_number(out, p.second, 2, '0', flag); break;
    // The value holds microseconds, so the last three of the nine digits are zeros: 5 microseconds
    // print as "000005000".
    case Kind::Nanos: append_number(out, std::int64_t{p.fraction} * 1000, 9, '0', flag); break;
    case Kind::AutoFraction:
      // A whole second prints nothing, not even the point. Otherwise three digits are used if they
      // are exact and six if not: 250000 gives ".250" and 250001 gives ".250001".
      if (p.fraction == 0) break;
      out += '.';
      if (p.fraction % 1000 == 0) {
        append_digits(out, static_cast<std::uint64_t>(p.fraction / 1000), 3, '0');
      } else {
        append_digits(out, static_cast<std::uint64_t>(p.fraction), 6, '0');
      }
      break;
    case Kind::PointFraction:
    case Kind::Fraction: {
      if (s.kind == Kind::PointFraction) out += '.';
      const auto f = static_cast<std::uint64_t>(p.fraction);
      // Three digits are cut, not rounded, so 999999 prints as "999" and does not disagree with
      // the seconds already printed.
      if (s.digits == 3) append_digits(out, f / 1000, 3, '0');
      if (s.digits == 6) append_digits(out, f, 6, '0');
      if (s.digits == 9) append_digits(out, f * 1000, 9, '0');
      break;
    }
    // Floor division, as in unixepoch, so an instant just before the epoch prints -1.
    case Kind::Epoch: append_number(out, cal::floor_div(p.micros, 1'000'000), 0, '0', flag); break;
    case Kind::ZoneName: out += "UTC"; break;
    case Kind::Offset: {
      constexpr std::array<std::string_view, 4> kOffsets = {"+0000", "+00:00", "+00:00:00", "+00"};
      // digits holds the colon count, which parse_specifier limits to 3, so the index stays inside
      // the array.
      out += kOffsets[s.digits];
      break;
    }
    // Both are resolved when the format is compiled.
    case Kind::Literal:
    case Kind::Composite: break;
  }
}

// A format read once: runs of literal text and the specifiers between
// them, the composite specifiers expanded into their parts.
struct Compiled {
  struct Item {
    Specifier sp;  // Kind::Literal: a run of `text`
    // Offsets into text rather than pointers, because text may move in memory while it grows
    // during compiling.
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
  };
  // The source format, kept as the cache key.
  std::string format;
  // A failed compile is remembered too, so an invalid format is not parsed again when it is used
  // for the next row.
  bool valid = false;
  std::string text;
  std::vector<Item> items;
};

void add_text(Compiled& c, std::string_view run) {
  if (run.empty()) return;
  // Neighbouring runs join into one item, so "100%% done" compiles to the single run "100% done".
  // This is sound because text grows at its end only, so the last literal item ends where the new
  // run begins.
  if (!c.items.empty() && c.items.back().sp.kind == Kind::Literal) {
    c.items.back().size += static_cast<std::uint32_t>(run.size());
  } else {
    // Has to come before the append below, since the current size of text is where the new run
    // begins.
    c.items.push_back({literal_of(0), static_cast<std::uint32_t>(c.text.size()), static_cast<std::uint32_t>(run.size())});
  }
  c.text.append(run);
}

// Appends the items of the format to c and returns false at the first bad specifier, leaving the
// earlier items in place. These must not be used, and format_datetime tests valid before it walks
// them.
bool compile(std::string_view f, Compiled& c) {
  std::size_t i = 0;
  while (i < f.size()) {
    const std::size_t pct = f.find('%', i);
    const std::size_t stop = pct == std::string_view::npos ? f.size() : pct;
    add_text(c, f.substr(i, stop - i));
    if (pct == std::string_view::npos) break;
    i = pct + 1;
    const auto sp = parse_specifier(f, i);
    if (!sp) return false;
    if (sp->kind == Kind::Literal) {
      add_text(c, std::string_view(&sp->literal, 1));
    } else if (sp->kind == Kind::Composite) {
      // The parts land in the same item list, so a composite's separators can join with the
      // literal text around it.
      compile(sp->composite, c);
    } else {
      c.items.push_back({*sp, 0, 0});
    }
  }
  return true;
}

// The format compiled, from a per-thread cache of the last one: a query
// formats every row with the same format.
const Compiled& compiled(std::string_view format) {
  thread_local Compiled cache;
  // Tells an unused cache from one that holds the empty format. Without it an empty format would
  // equal the initial key and be reported as invalid.
  thread_local bool filled = false;
  if (!filled || cache.format != format) {
    cache.format.assign(format);
    cache.text.clear();
    cache.items.clear();
    cache.valid = compile(format, cache);
    filled = true;
  }
  // The reference leads to the thread's single entry, so it holds until this thread asks for a
  // different format.
  return cache;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    // Continues after the inserted text, so a replacement is not searched again for the same
    // pattern.
    at += to.size();
  }
}

}  // namespace

// Replaces the known field names and leaves other text alone, including lower-case names and %
// specifiers. "YYYY-MM-DD HH24:MI:SS.US" becomes "%Y-%m-%d %H:%M:%S.%6f".
std::string postgres_format(std::string_view pattern) {
  std::string s(pattern);
  static constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
      {"HH24", "%H"}, {"YYYY", "%Y"}, {"MI", "%M"}, {"SS", "%S"}, {"US", "%6f"}, {"MM", "%m"}, {"DD", "%d"},
  };
  for (const auto& [from, to] : kSteps) replace_all(s, from, to);
  return s;
}

// Compiles into the shared cache, so formatting with the same format right afterwards costs a
// string comparison and no second parse.
bool valid_format(std::string_view format) { return compiled(format).valid; }

std::expected<void, FormatError> format_datetime(std::string_view format, std::int64_t micros, std::string& out) {
  const Compiled& c = compiled(format);
  if (!c.valid) return std::unexpected(FormatError::InvalidFormat);
  // Must come before split, which converts the day to a calendar date without a check of its own.
  // An invalid format is reported first when both are wrong.
  if (!cal::in_range(cal::floor_div(micros, kMicrosPerDay))) return std::unexpected(FormatError::OutOfRange);
  const Parts p = split(micros);
  for (const Compiled::Item& item : c.items) {
    if (item.sp.kind == Kind::Literal) {
      // Single separators such as "-" and ":" are common, and push_back adds one without a range
      // append.
      if (item.size == 1) {
        out.push_back(c.text[item.begin]);
      } else {
        out.append(c.text, item.begin, item.size);
      }
    } else {
      emit(item.sp, p, out);
    }
  }
  return {};
}

}  // namespace quivel_sql::evaluator::datetime
