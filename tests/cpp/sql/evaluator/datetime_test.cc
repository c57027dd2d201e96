/*
 * Checks the SQL date and time functions by comparing the rendered result or error of each call
 * with an expected string. Most tests are tables of SQL text: small helpers build the expression
 * and the expected rendering, and one shared loop evaluates them. The value tests go below the SQL
 * text. They call the formatter or the dispatcher directly, or evaluate hand-built calls at a
 * chosen instant, to reach inputs and clock readings that SQL text cannot fix. Timestamps are
 * microseconds from 1970-01-01, so many cases sit just before that instant, where rounding down
 * and rounding toward zero differ.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evaluator_fixture.h"
#include "sql/evaluator/datetime/datetime.h"
#include "sql/evaluator/datetime/format.h"

namespace quivel_sql::evaluator {
namespace {

using namespace testing;

// Texts of SQL expressions: a TIMESTAMP from its text, and a timestamp
// shown as date, time and the fraction it has.
std::string ts(std::string_view text) { return "CAST('" + std::string(text) + "' AS TIMESTAMP)"; }
// The expression is pasted in unquoted, so it has to yield a timestamp by itself. A zero fraction
// prints nothing, not even the dot, so whole-second results are expected without one.
std::string show(std::string_view expr) { return "strftime('%F %T%.f', " + std::string(expr) + ")"; }
// Names the kind as well as the characters, so a result left as a date or timestamp does not
// match.
std::string txt(std::string_view s) { return "Text(\"" + std::string(s) + "\")"; }
// The name is the one the error reports, which can differ from the function called: make_timestamp
// reports a bad month under make_date, and now reports a bad precision under current_timestamp.
std::string invalid(std::string_view fn, std::string_view reason) {
  return eval_error("invalid argument for " + std::string(fn) + ": " + std::string(reason));
}

// One SQL expression and the exact rendering it must give. Errors are rendered to text too, so
// failures and values share a table.
struct Case {
  std::string expr;
  std::string want;
};

// All cases run in one evaluation. A mismatch is recorded under its expression and the loop goes
// on, so one run shows every failing row.
void expect_cases(const std::vector<Case>& cases) {
  SqlEvaluation eval;
  for (const auto& c : cases) EXPECT_EQ(eval.run(c.expr), c.want) << c.expr;
}

// 2024-03-10 is a Sunday.
const std::string kSunday = ts("2024-03-10 13:14:15.25");

TEST(DateTimeFunctionsSqlTest, Constructors) {
  // make_interval folds its arguments into three counts: 1 year 2 months is 14 months, 1 week 3
  // days is 10 days, and 4 h 5 min 6.5 s is 14706.5 s, or 14706500000 microseconds. Arguments left
  // out count as zero, while a NULL makes the result NULL. Each count overflows on its own:
  // 200000000 years is 2400000000 months, past the 32-bit limit of 2147483647.
  expect_cases({
      {"CAST(make_date(2024, 2, 29) AS TEXT)", txt("2024-02-29")},
      {"make_date(2023, 2, 29)", invalid("make_date", "invalid calendar date")},
      {"make_date(2024, 13, 1)", invalid("make_date", "invalid calendar date")},
      {"make_date(2024, 1, 0)", invalid("make_date", "invalid calendar date")},
      {"make_date(2024, -1, 1)", invalid("make_date", "month is out of range")},
      {"make_date(2024, 1, -1)", invalid("make_date", "day is out of range")},
      {"make_date(4294967296, 1, 1)", invalid("make_date", "year is out of range")},
      {"make_date(262144, 1, 1)", invalid("make_date", "invalid calendar date")},
      {"make_date(2024, CAST(1.5 AS DOUBLE), 1)",
       eval_error("type mismatch: expected Integer, got Double in make_date")},
      {"CAST(make_time(23, 59, CAST(59.9999999 AS DOUBLE)) AS TEXT)", txt("23:59:59.999999")},
      {"CAST(make_time(1, 2, CAST(3.5 AS DOUBLE)) AS TEXT)", txt("01:02:03.500000")},
      {"make_time(24, 0, 0)", invalid("make_time", "invalid time")},
      {"make_time(1, 60, 0)", invalid("make_time", "invalid time")},
      {"make_time(1, 2, 60)", invalid("make_time", "second is out of range")},
      {"make_time(-1, 2, 3)", invalid("make_time", "hour is out of range")},
      {"make_time(1, -2, 3)", invalid("make_time", "minute is out of range")},
      {show("make_timestamp(2024, 3, 5, 7, 8, 9)"), txt("2024-03-05 07:08:09")},
      {"make_timestamp(2024, 13, 1, 0, 0, 0)", invalid("make_date", "invalid calendar date")},
      {"make_timestamp(2024, 1, 1, 25, 0, 0)", invalid("make_time", "invalid time")},
      {"make_interval(1, 2, 1, 3, 4, 5, CAST(6.5 AS DOUBLE))",
       "Interval { months: 14, days: 10, micros: 14706500000 }"},
      {"make_interval()", "Interval { months: 0, days: 0, micros: 0 }"},
      {"make_interval(NULL)", "Null"},
      {"make_interval(0, 0, 0, 0, 0, 0, CAST('1e300' AS DOUBLE))",
       invalid("make_interval", "seconds are out of range")},
      {"make_interval(0, 0, 0, 0, 9223372036854775807)", invalid("make_interval", "time overflow")},
      {"make_interval(200000000)", invalid("make_interval", "months overflow")},
      {"make_interval(9223372036854775807)", invalid("make_interval", "months overflow")},
      {"make_interval(0, 0, 1000000000)", invalid("make_interval", "days overflow")},
  });
}

// Modifiers of datetime apply from left to right. January 31 plus a month is clamped to February
// 29, and only then moved to the start of the day. A modifier is matched without regard to case or
// outer spaces, one that is not a named step is read as an interval, and an empty one changes
// nothing.
TEST(DateTimeFunctionsSqlTest, DatetimeAndArithmetic) {
  // age keeps the unit of its inputs: two dates differ in days, two timestamps in microseconds, so
  // one day apart is 86400000000 and not folded into days. Instants before 1970 round down: one
  // microsecond before the epoch is second -1, and 23:00 on 1969-12-31 stays on that date, where
  // division toward zero would give 1970-01-01. The half in 2440587.5 is there because Julian days
  // begin at noon.
  expect_cases({
      {show("datetime('2024-01-31 10:00:00', '+1 month', 'start of day')"), txt("2024-02-29 00:00:00")},
      {show("datetime('2024-01-31 10:00:00', '  START OF DAY  ', '1 day 12:00:00')"), txt("2024-02-01 12:00:00")},
      {show("datetime('2024-01-01 00:00:00', '-2 hours')"), txt("2023-12-31 22:00:00")},
      {show("datetime(CAST('2024-05-06' AS DATE))"), txt("2024-05-06 00:00:00")},
      {show("datetime(" + ts("2024-05-06 01:02:03") + ", '')"), txt("2024-05-06 01:02:03")},
      {"age(" + ts("2024-01-02 00:00:00") + ", " + ts("2024-01-01 00:00:00") + ")",
       "Interval { months: 0, days: 0, micros: 86400000000 }"},
      {"age(CAST('2024-01-11' AS DATE), CAST('2024-01-01' AS DATE))",
       "Interval { months: 0, days: 10, micros: 0 }"},
      {show("date_add(" + ts("2024-01-31 00:00:00") + ", INTERVAL '1 month')"), txt("2024-02-29 00:00:00")},
      {show("date_sub(" + ts("2024-03-01 00:00:00") + ", INTERVAL '1 day')"), txt("2024-02-29 00:00:00")},
      {"CAST(date('2024-05-06') AS TEXT)", txt("2024-05-06")},
      {"CAST(date(" + ts("1969-12-31 23:00:00") + ") AS TEXT)", txt("1969-12-31")},
      {"CAST(time(" + ts("2024-05-06 01:02:03") + ") AS TEXT)", txt("01:02:03.000000")},
      {"julianday(" + ts("1970-01-01 00:00:00") + ")", "Double(2440587.5)"},
      {"unixepoch(" + ts("1969-12-31 23:59:59.999999") + ")", "BigInt(-1)"},
      {"unixepoch(" + ts("2024-01-01 00:00:00") + ")", "BigInt(1704067200)"},
  });
}

// Both spellings give the same doubles. Sunday is 0 for dow and 7 for isodow, and doy 70 is 31 +
// 29 + 10. Weeks are ISO weeks, so 2021-01-03 still belongs to week 53 of the year before. An
// unknown part is quoted in the error as the query wrote it.
TEST(DateTimeFunctionsSqlTest, ExtractAndDatePart) {
  // The second and its smaller units include the whole seconds, not the fraction alone: 5.25
  // seconds is 5250 milliseconds and 5250000 microseconds.
  const std::string at5 = ts("2024-03-10 00:00:05.25");
  expect_cases({
      {"date_part('DOW', " + kSunday + ")", "Double(0.0)"},
      {"EXTRACT(dow FROM " + kSunday + ")", "Double(0.0)"},
      {"EXTRACT(ISODOW FROM " + kSunday + ")", "Double(7.0)"},
      {"date_part('isodow', " + kSunday + ")", "Double(7.0)"},
      {"EXTRACT(year FROM " + kSunday + ")", "Double(2024.0)"},
      {"EXTRACT(quarter FROM " + kSunday + ")", "Double(1.0)"},
      {"EXTRACT(month FROM " + kSunday + ")", "Double(3.0)"},
      {"EXTRACT(week FROM " + kSunday + ")", "Double(10.0)"},
      {"EXTRACT(week FROM " + ts("2021-01-03 00:00:00") + ")", "Double(53.0)"},
      {"EXTRACT(day FROM " + kSunday + ")", "Double(10.0)"},
      {"EXTRACT(doy FROM " + kSunday + ")", "Double(70.0)"},
      {"EXTRACT(hour FROM " + kSunday + ")", "Double(13.0)"},
      {"EXTRACT(minutes FROM " + kSunday + ")", "Double(14.0)"},
      {"EXTRACT(second FROM " + at5 + ")", "Double(5.25)"},
      {"EXTRACT(millisecond FROM " + at5 + ")", "Double(5250.0)"},
      {"EXTRACT(microseconds FROM " + at5 + ")", "Double(5250000.0)"},
      {"EXTRACT(epoch FROM " + ts("1970-01-01 00:00:01.5") + ")", "Double(1.5)"},
      {"EXTRACT(year FROM " + ts("0000-06-01 00:00:00") + ")", "Double(0.0)"},
      {"EXTRACT(decade FROM " + kSunday + ")", invalid("extract", "unsupported date part 'decade'")},
      {"date_part('Decade', " + kSunday + ")", invalid("date_part", "unsupported date part 'Decade'")},
  });
}

// Unit names are taken in either case, and some in the plural. Truncation returns the start of the
// unit that holds the instant, so it never moves forward.
TEST(DateTimeFunctionsSqlTest, DateTrunc) {
  // A Saturday in the middle month of a quarter, so the starts of its day, week, month, quarter
  // and year are five different dates.
  const std::string aug = ts("2024-08-17 13:14:15.123456");
  const std::vector<std::pair<std::string, std::string>> units = {
      {"microseconds", "2024-08-17 13:14:15.123456"}, {"millisecond", "2024-08-17 13:14:15.123"},
      {"second", "2024-08-17 13:14:15"},              {"minute", "2024-08-17 13:14:00"},
      {"HOUR", "2024-08-17 13:00:00"},                {"day", "2024-08-17 00:00:00"},
      {"week", "2024-08-12 00:00:00"},                {"month", "2024-08-01 00:00:00"},
      {"quarter", "2024-07-01 00:00:00"},             {"years", "2024-01-01 00:00:00"},
  };
  std::vector<Case> cases;
  for (const auto& [unit, want] : units) cases.push_back({show("date_trunc('" + unit + "', " + aug + ")"), txt(want)});
  // Weeks start on Monday, so a Sunday goes back six days, from March 10 to March 4.
  cases.push_back({show("date_trunc('week', " + kSunday + ")"), txt("2024-03-04 00:00:00")});
  // Half a second before the epoch has to go down to 23:59:59; cutting toward zero would give
  // 1970-01-01 00:00:00.
  cases.push_back({show("date_trunc('second', " + ts("1969-12-31 23:59:59.5") + ")"), txt("1969-12-31 23:59:59")});
  cases.push_back({"date_trunc('Fortnight', " + aug + ")", invalid("date_trunc", "unsupported unit 'Fortnight'")});
  expect_cases(cases);
}

// to_char turns the pattern words it knows into strftime specifiers and leaves other text as it
// is. That is why HH and Mon come out literally, while %A, already a specifier, prints the
// weekday.
TEST(DateTimeFunctionsSqlTest, ToCharAndStrftime) {
  // Ten microseconds, so the six-digit field must keep its leading zeros: 000010.
  const std::string t = ts("2024-03-05 07:08:09.00001");
  // The last row is a count near the lowest 64-bit value, some 292,000 years before the epoch. The
  // calendar does not reach that far, and the result is an error, not a wrapped date.
  expect_cases({
      {"to_char(" + t + ", 'YYYY-MM-DD HH24:MI:SS.US')", txt("2024-03-05 07:08:09.000010")},
      {"to_char(" + t + ", 'HH:MI')", txt("HH:08")},
      {"to_char(" + t + ", 'DD Mon YYYY %A')", txt("05 Mon 2024 Tuesday")},
      {"strftime('%Y-%m-%dT%H:%M:%SZ', " + t + ")", txt("2024-03-05T07:08:09Z")},
      {"strftime('%Q', " + t + ")", invalid("strftime", "invalid format string")},
      {"strftime('%', " + t + ")", invalid("strftime", "invalid format string")},
      {"strftime('%#z', " + t + ")", invalid("strftime", "invalid format string")},
      {"to_char(" + t + ", '%Q')", invalid("to_char", "invalid format string")},
      {"strftime(NULL, " + t + ")", "Null"},
      {"strftime('%Y', CAST(-9223372036854775807 AS TIMESTAMP))", invalid("strftime", "timestamp is out of range")},
  });
}

// Calls the formatter without SQL, so each specifier is met as written, with no pattern
// translation before it.
TEST(DateTimeFunctionsValueTest, FormatterSpecifiers) {
  // 2024-03-05 is a Tuesday, the 65th day of the year, in ISO week 10.
  const std::int64_t at = 1'709'622'489'000'010;  // 2024-03-05 07:08:09.000010
  // An afternoon instant, to tell 12-hour from 24-hour fields. Its fraction fits in milliseconds,
  // so %.f prints three digits here and six for the instant above.
  const std::int64_t pm = 1'709'669'700'120'000;  // 2024-03-05 20:15:00.120000
  struct Specifier {
    std::string_view format;
    std::int64_t micros;
    std::string want;
  };
  // 2024 began on a Monday, so on March 5 the Monday-based %W is already 10 while the Sunday-based
  // %U is 09. A fixed fraction width cuts: ten microseconds print as .000 with %.3f. After the
  // percent sign, a minus drops padding, an underscore pads with spaces and a 0 with zeros. Years
  // outside four digits carry a sign: 365 days before the start of year 0 is -0001, and year 10000
  // prints +10000.
  const std::vector<Specifier> formats = {
      {"%Y %C %y %m %d %e", at, "2024 20 24 03 05  5"},
      {"%b %h %B %a %A", at, "Mar Mar March Tue Tuesday"},
      {"%w %u %U %W %G %g %V %j", at, "2 2 09 10 2024 24 10 065"},
      {"%D|%x|%F|%v", at, "03/05/24|03/05/24|2024-03-05| 5-Mar-2024"},
      {"%H %k %I %l %P %p", at, "07  7 07  7 am AM"},
      {"%H %k %I %l %P %p", pm, "20 20 08  8 pm PM"},
      {"%M %S %f", at, "08 09 000010000"},
      {"[%.f] [%.3f] [%.6f] [%.9f] [%3f] [%6f] [%9f]", at,
       "[.000010] [.000] [.000010] [.000010000] [000] [000010] [000010000]"},
      {"[%.f]", pm, "[.120]"},
      {"[%.f]", 0, "[]"},
      {"%R|%T|%X|%r", pm, "20:15|20:15:00|20:15:00|08:15:00 PM"},
      {"%c", at, "Tue Mar  5 07:08:09 2024"},
      {"%+", pm, "2024-03-05T20:15:00.120+00:00"},
      {"%s", at, "1709622489"},
      {"%s", -1, "-1"},
      {"%Z %z %:z %::z %:::z", at, "UTC +0000 +00:00 +00:00:00 +00"},
      {"a%tb%nc%%d", at, "a\tb\nc%d"},
      {"%-m/%-d %_m/%_d %0e %-j %_H", at, "3/5  3/ 5 05 65  7"},
      {"%Y", -62'167'219'200'000'000 - 86'400'000'000LL * 365, "-0001"},
      {"%Y", 253'402'300'800'000'000, "+10000"},
      {"%G-W%V-%u", 1'609'632'000'000'000, "2020-W53-7"},  // 2021-01-03
      {"%U %W", 1'704'067'200'000'000, "00 01"},           // 2024-01-01, a Monday
  };
  for (const auto& s : formats) {
    std::string out;
    // A refused format ends the test here, whereas a wrong text below is recorded and the loop
    // goes on.
    ASSERT_TRUE(datetime::format_datetime(s.format, s.micros, out).has_value()) << s.format;
    EXPECT_EQ(out, s.want) << s.format;
  }
  // Fraction widths other than 3, 6 and 9 are refused, as are a flag with no known letter after it
  // and a fourth colon. "%.f%.4f" and "ok %" begin with a valid part, so they show that the whole
  // format is checked first; printing along the way would leave "ok " in the output.
  for (const std::string_view bad : {"%", "%Q", "%-", "%-a", "%.f%.4f", "%4f", "%::::z", "%E", "ok %"}) {
    std::string out;
    EXPECT_EQ(datetime::format_datetime(bad, at, out).error(), datetime::FormatError::InvalidFormat) << bad;
    EXPECT_EQ(out, "") << "nothing printed before the check: " << bad;
  }
}

// Patterns are translated to specifiers before matching, so errors quote '%Y-%m-%d' for
// 'YYYY-MM-DD'. The whole text must match, with nothing left over. Fraction digits past the sixth
// are cut: .123456789 becomes .123456.
TEST(DateTimeFunctionsSqlTest, ParsingWithPatterns) {
  // A timestamp needs the hour and minute, but missing seconds count as zero. Second 60 carries
  // into the next minute, 07:08:60 becoming 07:09:00, yet 23:59:60 is refused because the carry
  // would leave the day. With %j the date comes from the year and day number: day 65 of 2024 is 31
  // + 29 + 5, March 5.
  expect_cases({
      {"CAST(to_date('05/03/2024', 'DD/MM/YYYY') AS TEXT)", txt("2024-03-05")},
      {"CAST(to_date('2024-065', '%Y-%j') AS TEXT)", txt("2024-03-05")},
      {"CAST(to_date('5 March 24', '%d %B %y') AS TEXT)", txt("2024-03-05")},
      {"CAST(to_date('Mar 5 2024', '%b %d %Y') AS TEXT)", txt("2024-03-05")},
      {show("to_timestamp('2024-03-05 07:08:09.000010', 'YYYY-MM-DD HH24:MI:SS.US')"),
       txt("2024-03-05 07:08:09.000010")},
      {show("to_timestamp('2024-03-05 07:08:09.123456789', 'YYYY-MM-DD HH24:MI:SS.US')"),
       txt("2024-03-05 07:08:09.123456")},
      {show("to_timestamp('2024-03-05 07:08', 'YYYY-MM-DD HH24:MI')"), txt("2024-03-05 07:08:00")},
      {show("to_timestamp('2024-03-05 07:08:60', 'YYYY-MM-DD HH24:MI:SS')"), txt("2024-03-05 07:09:00")},
      {"to_timestamp('2024-03-05 23:59:60', 'YYYY-MM-DD HH24:MI:SS')",
       invalid("to_timestamp", "input does not give a time of day")},
      {"to_timestamp('2024-03-05 07:08:61', 'YYYY-MM-DD HH24:MI:SS')",
       invalid("to_timestamp", "input does not give a time of day")},
      {"to_timestamp('2024-03-05 07:61:00', 'YYYY-MM-DD HH24:MI:SS')",
       invalid("to_timestamp", "input does not give a time of day")},
      {"to_timestamp('2024-03-05 25:00:00', 'YYYY-MM-DD HH24:MI:SS')",
       invalid("to_timestamp", "input does not give a time of day")},
      {show("to_timestamp('2024-065 07:08:09.5', '%Y-%j %H:%M:%S')"), txt("2024-03-05 07:08:09.500")},
      {show("to_timestamp('03/05/2024 07:08:09 PM', '%m/%d/%Y %I:%M:%S %p')"), txt("2024-03-05 19:08:09")},
      {"to_timestamp('2024-03-05', 'YYYY-MM-DD')", invalid("to_timestamp", "input does not give the hour and minute")},
      {"to_timestamp('2024-03-05 07', 'YYYY-MM-DD %Q')", invalid("to_timestamp", "invalid format string")},
      {"to_date('2024-02-30', 'YYYY-MM-DD')", invalid("to_date", "input does not give a calendar date")},
      {"to_date('2024/03/05', 'YYYY-MM-DD')",
       invalid("to_date", "text '2024/03/05' does not match format '%Y-%m-%d'")},
      {"to_date('2024-03-05 junk', 'YYYY-MM-DD')", invalid("to_date", "trailing input after format '%Y-%m-%d'")},
  });
}

// With one argument, a number is seconds from the epoch, possibly fractional or negative, and a
// text is read as a timestamp. Seconds are scaled to microseconds, so the largest 64-bit integer
// overflows when multiplied by a million and gives an error.
TEST(DateTimeFunctionsSqlTest, ToTimestampOfNumbersAndText) {
  expect_cases({
      {show("to_timestamp(CAST(1.5 AS DOUBLE))"), txt("1970-01-01 00:00:01.500")},
      {show("to_timestamp(86400)"), txt("1970-01-02 00:00:00")},
      {show("to_timestamp(CAST(-1 AS BIGINT))"), txt("1969-12-31 23:59:59")},
      {show("to_timestamp('2024-03-05 07:08:09.5')"), txt("2024-03-05 07:08:09.500")},
      {"to_timestamp(CAST('1e300' AS DOUBLE))", eval_error("integer overflow")},
      {"to_timestamp(9223372036854775807)", eval_error("integer overflow")},
  });
}

// NULL in any of these positions gives NULL instead of an error or a default; now(NULL) does not
// fall back to full precision.
TEST(DateTimeFunctionsSqlTest, NullArgumentsGiveNull) {
  expect_cases({
      {"make_date(NULL, 1, 1)", "Null"},
      {"datetime(NULL)", "Null"},
      {"date_trunc(NULL, " + kSunday + ")", "Null"},
      {"EXTRACT(year FROM NULL)", "Null"},
      {"to_char(NULL, 'YYYY')", "Null"},
      {"now(NULL)", "Null"},
      {"age(NULL)", "Null"},
  });
}

// Hand-built calls evaluated over a context whose instant is given, so the
// results do not depend on the clock.
std::string at_instant(std::string name, std::vector<TypedExpr> args, RT type, std::int64_t instant) {
  // The context's row is empty, so the arguments must not refer to columns.
  return render(evaluate(call(std::move(name), std::move(args), std::move(type)), EvalContext{{}, instant}));
}

TEST(DateTimeFunctionsValueTest, NowPrecisionTruncatesTowardThePast) {
  // The fraction 999999 separates cutting from rounding: at precision 0 the result stays
  // 43200000000, where rounding would give 43201000000.
  const std::int64_t noon = 12LL * 3'600'000'000 + 999'999;  // 1970-01-01 12:00:00.999999
  struct P {
    std::int32_t precision;
    std::string want;
  };
  // Precision is the number of fraction digits kept, from 0 to 6. Values on either side of that
  // range are errors, not clamped.
  for (const auto& p : std::vector<P>{{0, "Timestamp(43200000000)"},
                                      {3, "Timestamp(43200999000)"},
                                      {6, "Timestamp(43200999999)"},
                                      {7, invalid("current_timestamp", "precision must be between 0 and 6")},
                                      {-1, invalid("current_timestamp", "precision must be between 0 and 6")}}) {
    EXPECT_EQ(at_instant("now", vec(integer(p.precision)), RT::Timestamp{}, noon), p.want) << p.precision;
    EXPECT_EQ(at_instant("current_timestamp", vec(integer(p.precision)), RT::Timestamp{}, noon), p.want);
  }
  // Before the epoch the truncation still goes back in time.
  EXPECT_EQ(at_instant("now", vec(integer(0)), RT::Timestamp{}, -1), "Timestamp(-1000000)");
  // Without a precision all six digits are kept.
  EXPECT_EQ(at_instant("now", {}, RT::Timestamp{}, noon), "Timestamp(43200999999)");
  // A text of digits is not converted to a precision.
  EXPECT_EQ(at_instant("now", vec(text("1")), RT::Timestamp{}, noon),
            eval_error("type mismatch: expected Integer, got Text"));
  // An argument that fails to evaluate passes on its own error, not one about the precision.
  EXPECT_EQ(at_instant("now", vec(division_by_zero()), RT::Timestamp{}, noon), eval_error("division by zero"));
}

TEST(DateTimeFunctionsValueTest, CurrentFunctionsReadTheContextNotTheThread) {
  // No statement is open on this thread, so the thread's instant is the
  // live clock; the context's is a fixed day in 2001.
  ASSERT_FALSE(context::statement_open());
  // Midnight of that day plus 3723 seconds, so the date and time parts can be told apart: day
  // 11323 and 3723000000 microseconds into it.
  const std::int64_t instant = 978'307'200'000'000 + 3'723'000'000;  // 2001-01-01 01:02:03
  EXPECT_EQ(at_instant("current_date", {}, RT::Date{}, instant), "Date(11323)");
  EXPECT_EQ(at_instant("current_time", {}, RT::Time{}, instant), "Time(3723000000)");
  EXPECT_EQ(at_instant("current_timestamp", {}, RT::Timestamp{}, instant), "Timestamp(978310923000000)");
  SqlEvaluation eval;
  // The argument is only planned here; its value is computed later, under the chosen instant.
  const TypedExpr date_arg = eval.typed("CAST('2000-12-22' AS DATE)");
  // With one argument, age is that argument minus the context's current date, so ten days earlier
  // gives -10.
  EXPECT_EQ(at_instant("age", vec(date_arg), RT::Interval{}, instant), "Interval { months: 0, days: -10, micros: 0 }");
  const TypedExpr ts_arg = eval.typed(ts("2001-01-01 01:02:02"));
  // A timestamp is compared with the full instant, not with its date, and one second earlier gives
  // -1000000 microseconds.
  EXPECT_EQ(at_instant("age", vec(ts_arg), RT::Interval{}, instant),
            "Interval { months: 0, days: 0, micros: -1000000 }");
}

// What the planner already refuses, met by the dispatcher itself.
TEST(DateTimeFunctionsValueTest, ArgumentKindsThePlannerRefuses) {
  // Goes straight to the dispatcher by name with ready values, so no planner checks or casts come
  // first and the functions' own argument checks must answer.
  const auto named = [](std::string_view name, std::vector<SqlValue> values) {
    return render(datetime::eval_named(name, values));
  };
  const SqlValue at = SqlValue(V::Timestamp{0});
  EXPECT_EQ(named("datetime", {V::integer(1)}), invalid("datetime", "unsupported Integer input"));
  EXPECT_EQ(named("datetime", {at, V::integer(1)}), eval_error("type mismatch: expected Text, got Integer"));
  // Text that is no named modifier is read as an interval, so the error is that of the interval
  // cast.
  EXPECT_EQ(named("datetime", {at, V::text("1 fortnight")}),
            eval_error("cannot cast Text to INTERVAL: invalid interval unit"));
  // Here extract takes a timestamp alone; a date is not widened on the way.
  EXPECT_EQ(named("extract", {V::text("year"), SqlValue(V::Date{0})}),
            eval_error("type mismatch: expected Timestamp, got Date"));
  EXPECT_EQ(named("to_timestamp", {at}), eval_error("type mismatch: expected Numeric or Text, got Timestamp"));
  // Too few values must give an error before any missing position is read.
  EXPECT_EQ(named("to_timestamp", {}), invalid("to_timestamp", "missing argument"));
  EXPECT_EQ(named("strftime", {V::text("%Y")}), invalid("strftime", "missing argument"));
  EXPECT_EQ(named("make_time", {V::integer(1), V::text("2"), V::integer(3)}),
            eval_error("type mismatch: expected Integer, got Text in make_time"));
  // Hours and minutes must be integers, but seconds may be any number, hence "Numeric" in this
  // message and "Integer" in the one before.
  EXPECT_EQ(named("make_time", {V::integer(1), V::integer(2), V::text("3")}),
            eval_error("type mismatch: expected Numeric, got Text in make_time"));
  EXPECT_EQ(named("make_interval", {V::integer(1), V::text("2")}),
            eval_error("type mismatch: expected Integer, got Text in make_interval"));
}

TEST(DateTimeFunctionsValueTest, EagerFormsReadTheThreadsStatement) {
  // Must live until the end of the test: while the statement is open, the thread's instant stays
  // fixed, and the comparisons below rely on that.
  const auto guard = context::begin_statement();
  const std::int64_t t = context::current_statement_timestamp();
  std::vector<SqlValue> none;
  EXPECT_EQ(render(datetime::eval_now_values(none)), SqlValue(V::Timestamp{t}).debug_text());
  std::vector<SqlValue> precision = {V::integer(3)};
  EXPECT_EQ(render(datetime::eval_now_values(precision)), SqlValue(V::Timestamp{t}).debug_text());
  // A day is 86400000000 microseconds, so the quotient is the day number that a Date holds.
  EXPECT_EQ(render(datetime::eval_named("current_date", none)),
            SqlValue(V::Date{static_cast<std::int32_t>(t >= 0 ? t / 86'400'000'000 : -1)}).debug_text());
  // An unknown name comes back as an ordinary error value, even with no arguments.
  EXPECT_EQ(render(datetime::eval_named("weekday", none)), eval_error("unsupported function: weekday"));
}

}  // namespace
}  // namespace quivel_sql::evaluator
