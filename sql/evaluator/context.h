#pragma once

// What every evaluation reads besides the expression: the input row and the
// statement's instant. The instant is fixed per statement on the thread that
// runs it, so that every time function of one statement, and of any
// statement it runs inside itself, sees the same moment.

#include <cstdint>
#include <span>

#include "sql/storage/value.h"

namespace quivel_sql::evaluator {

class ConstantValues;

// Borrowed for one evaluation and never modified by it.
struct EvalContext {
  // In the column order of the plan node being evaluated.
  std::span<const SqlValue> row;
  // Microseconds since 1970-01-01T00:00:00 UTC.
  std::int64_t statement_timestamp = 0;
  // The kept values of the expression's constant parts, when its caller
  // evaluates the same tree row after row (constant_values.h).
  ConstantValues* constants = nullptr;
};

namespace context {

// Closes the statement scope that begin_statement opened; it pops only what
// it pushed, so nested statements leave the outer statement's instant alone.
class [[nodiscard]] StatementTimestampGuard {
 public:
  explicit StatementTimestampGuard(bool pushed) : pushed_(pushed) {}
  StatementTimestampGuard(const StatementTimestampGuard&) = delete;
  StatementTimestampGuard& operator=(const StatementTimestampGuard&) = delete;
  StatementTimestampGuard(StatementTimestampGuard&& other) noexcept : pushed_(other.pushed_) { other.pushed_ = false; }
  StatementTimestampGuard& operator=(StatementTimestampGuard&&) = delete;
  ~StatementTimestampGuard();

  bool pushed() const { return pushed_; }

 private:
  bool pushed_;
};

// Opens a statement on this thread: the first one reads the wall clock, a
// statement begun inside it shares that instant.
StatementTimestampGuard begin_statement();

// Opens a statement on this thread at an instant another thread's
// statement took, so that work it hands to this thread reads the same
// moment; inside an open statement it changes nothing.
StatementTimestampGuard begin_statement_at(std::int64_t timestamp);

// The innermost open statement's instant, or the live clock when no
// statement is open on this thread.
std::int64_t current_statement_timestamp();

// Whether a statement is open on this thread.
bool statement_open();

// A number that tells the statements opened on this thread apart: it
// changes whenever an outermost statement opens, so that work kept for one
// statement (compiled patterns) is not taken for the next one's.
std::uint64_t statement_serial();

// The wall clock in microseconds since the epoch, truncated toward zero.
std::int64_t wall_clock_micros();

}  // namespace context

}  // namespace quivel_sql::evaluator
