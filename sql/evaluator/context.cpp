#include "sql/evaluator/context.h"

#include <chrono>
#include <vector>

namespace quivel_sql::evaluator::context {

namespace {

// Holds at most one entry: only the outermost statement pushes.
thread_local std::vector<std::int64_t> statement_timestamps;
thread_local std::uint64_t statements_opened = 0;

}  // namespace

StatementTimestampGuard::~StatementTimestampGuard() {
  if (pushed_ && !statement_timestamps.empty()) statement_timestamps.pop_back();
}

std::int64_t wall_clock_micros() {
  // A 64-bit nanosecond clock spans far less than 64-bit microseconds, so
  // the conversion cannot leave the range; duration_cast truncates toward
  // zero, which is the negated distance for an instant before the epoch.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
}

StatementTimestampGuard begin_statement() {
  // The clock is read only for an outermost statement.
  if (!statement_timestamps.empty()) return StatementTimestampGuard(false);
  return begin_statement_at(wall_clock_micros());
}

StatementTimestampGuard begin_statement_at(std::int64_t timestamp) {
  if (!statement_timestamps.empty()) return StatementTimestampGuard(false);
  statement_timestamps.push_back(timestamp);
  ++statements_opened;
  return StatementTimestampGuard(true);
}

std::int64_t current_statement_timestamp() {
  return statement_timestamps.empty() ? wall_clock_micros() : statement_timestamps.back();
}

bool statement_open() { return !statement_timestamps.empty(); }

std::uint64_t statement_serial() { return statements_opened; }

}  // namespace quivel_sql::evaluator::context
