/*
 * Builds the whole list of series rows in memory, with one function for integers and one for
 * timestamps, while a separate predicate tells from the argument kinds which form is meant. Both
 * forms settle NULL arguments first, then argument kinds and a zero step, then a direction that
 * leads away from stop, and only then loop. Each loop checks the row cap, appends the current
 * value, and works out the next one before deciding whether to go on. A failure at any point
 * discards the rows built so far and returns only the error.
 */
#include "sql/executor/query/generate_series.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/internal_fault.h"
#include "core/try.h"
#include "sql/evaluator/binary_op.h"

namespace quivel_sql::query {

namespace {

std::unexpected<ExecutorError> series_error(std::string reason) {
  return std::unexpected(ExecutorError::invalid_operation("GENERATE_SERIES", std::move(reason)));
}

std::unexpected<ExecutorError> too_many_rows() {
  return std::unexpected(ExecutorError(
      ExecutorError::ResourceExhausted{fmt::format("GENERATE_SERIES is limited to {} rows", kMaxSeriesRows)}));
}

// Asked before any kind is checked, so a NULL beside an argument of the wrong kind gives an empty
// series rather than an error.
bool any_null(std::span<const SqlValue> args) {
  for (const SqlValue& v : args) {
    if (v.is_null()) return true;
  }
  return false;
}

// Widens either integer kind to 64 bits, so the series is computed in one type and narrowed only
// when a row is made.
ExecutorResult<std::int64_t> series_integer(std::span<const SqlValue> args, std::size_t i) {
  if (i >= args.size()) return series_error("missing argument");
  if (const auto* v = args[i].get_if<SqlValue::Integer>()) return v->value;
  if (const auto* v = args[i].get_if<SqlValue::BigInt>()) return v->value;
  return series_error(fmt::format("expected INTEGER, found {}", args[i].type_name()));
}

ExecutorResult<std::int64_t> plus_interval(std::int64_t timestamp, const IntervalValue& step) {
  QUIVEL_TRY_ASSIGN(const SqlValue sum,
                    evaluator::binary_op::add_timestamp_interval(timestamp, step.months, step.days, step.micros));
  const auto* ts = sum.get_if<SqlValue::Timestamp>();
  if (ts == nullptr) {
    quivel_core::internal_fault("internal error: entered unreachable code: timestamp plus interval returns timestamp");
  }
  return ts->micros;
}

}  // namespace

// One telling argument is enough, so (NULL, NULL, interval) still counts as the timestamp form.
// The full check of all three kinds is left to generate_timestamp_series.
bool is_timestamp_series(std::span<const SqlValue> args) {
  return (!args.empty() && args[0].is<SqlValue::Timestamp>()) ||
         (args.size() >= 2 && args[1].is<SqlValue::Timestamp>()) ||
         (args.size() >= 3 && args[2].is<SqlValue::Interval>());
}

ExecutorResult<std::vector<Row>> generate_integer_series(std::span<const SqlValue> args) {
  if (any_null(args)) return std::vector<Row>{};
  QUIVEL_TRY_ASSIGN(const std::int64_t start, series_integer(args, 0));
  QUIVEL_TRY_ASSIGN(const std::int64_t stop, series_integer(args, 1));
  std::int64_t step = 1;
  if (args.size() >= 3) {
    QUIVEL_TRY_ASSIGN(step, series_integer(args, 2));
    // Fails even when start equals stop, where a single row would otherwise do.
    if (step == 0) return series_error("step must not be zero");
  }
  std::vector<Row> rows;
  // A step pointing away from stop is an empty series, not an error: 5 to 1 by 1 has no rows.
  if ((step > 0 && start > stop) || (step < 0 && start < stop)) return rows;

  // One BIGINT among the arguments, even the step alone, makes every value BIGINT.
  bool bigint = false;
  for (const SqlValue& v : args) bigint = bigint || v.is<SqlValue::BigInt>();
  for (std::int64_t value = start;;) {
    // Tested before the append, so a series of exactly kMaxSeriesRows rows succeeds and only a
    // further value fails: 0 to 99,999 passes, 0 to 100,000 does not.
    if (rows.size() == kMaxSeriesRows) return too_many_rows();
    if (bigint) {
      rows.push_back(Row{rows.size(), {SqlValue::bigint(value)}});
    } else {
      if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected(ExecutorError::evaluation(EvaluationError::IntegerOverflow{}));
      }
      rows.push_back(Row{rows.size(), {SqlValue::integer(static_cast<std::int32_t>(value))}});
    }
    if (value == stop) break;
    // A next value past the 64-bit range lies past stop as well: the series
    // has ended, it has not overflowed.
    std::int64_t next = 0;
    if (__builtin_add_overflow(value, step, &next)) break;
    // Stop is returned only when a step lands on it: 1 to 10 by 4 gives 1, 5, 9, and the next
    // value 13 ends the series.
    if ((step > 0 && next > stop) || (step < 0 && next < stop)) break;
    value = next;
  }
  return rows;
}

ExecutorResult<std::vector<Row>> generate_timestamp_series(std::span<const SqlValue> args) {
  if (any_null(args)) return std::vector<Row>{};
  // The reads below dereference get_if without a test and rely on this check of all three kinds.
  if (args.size() != 3 || !args[0].is<SqlValue::Timestamp>() || !args[1].is<SqlValue::Timestamp>() ||
      !args[2].is<SqlValue::Interval>()) {
    return series_error("expected (TIMESTAMP, TIMESTAMP, INTERVAL)");
  }
  const std::int64_t start = args[0].get_if<SqlValue::Timestamp>()->micros;
  const std::int64_t stop = args[1].get_if<SqlValue::Timestamp>()->micros;
  const IntervalValue& step = *args[2].get_if<SqlValue::Interval>();
  if (step.months == 0 && step.days == 0 && step.micros == 0) return series_error("step must not be zero");

  std::vector<Row> rows;
  const auto emit = [&](std::int64_t value) { rows.push_back(Row{rows.size(), {SqlValue::Timestamp{value}}}); };
  // Returns before any addition, so equal bounds give their one row whatever the interval would do
  // to the timestamp.
  if (start == stop) {
    emit(start);
    return rows;
  }
  // The direction is what the first step does: an interval of a month and
  // minus thirty days can go either way.
  QUIVEL_TRY_ASSIGN(const std::int64_t first, plus_interval(start, step));
  // An interval with non-zero parts can still cancel out at this timestamp; the loop would then
  // stay on start.
  if (first == start) return series_error("step must advance the timestamp");
  const bool ascending = first > start;
  if (ascending ? stop < start : start < stop) return rows;
  for (std::int64_t value = start;;) {
    if (rows.size() == kMaxSeriesRows) return too_many_rows();
    emit(value);
    if (value == stop) break;
    QUIVEL_TRY_ASSIGN(const std::int64_t next, plus_interval(value, step));
    // Calendar parts can make a later step stand still or turn back although the first one
    // advanced. The overshoot test below looks in one direction only, so such a step has to end
    // the series here.
    if (ascending ? next <= value : next >= value) return series_error("step must advance consistently");
    if (ascending ? next > stop : next < stop) break;
    value = next;
  }
  return rows;
}

}  // namespace quivel_sql::query
