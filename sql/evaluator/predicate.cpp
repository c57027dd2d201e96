/*
 * Decides predicates over rows that arrive as one flat span, `width` values to a row. The entry
 * points first check the number of values against the width and then cut the span into rows.
 * rows_truth does the comparing for all but evaluate_distinct and yields TRUE, FALSE or unknown. A
 * comparison error ends the evaluation at once and is returned unchanged.
 */
#include "sql/evaluator/predicate.h"

#include <string>

#include "sql/evaluator/binary_op.h"
#include "sql/evaluator/evaluator.h"

namespace quivel_sql::evaluator::predicate {

namespace {

using Op = ast::BinaryOp;
using binary_op::Truth;
using Row = std::span<const SqlValue>;

std::unexpected<ExecutorError> unfit(std::string_view predicate) {
  return fail(EvaluationError::UnsupportedFunction{std::string(predicate)});
}

// Whether `values` holds exactly `rows` rows of `width` values; a product
// beyond 64 bits fits no list.
bool holds_rows(std::span<const SqlValue> values, std::uint64_t width, std::uint64_t rows) {
  std::uint64_t count;
  return !__builtin_mul_overflow(width, rows, &count) && values.size() == count;
}

// The loop runs over `left` and indexes `right` alike, so both must have the same length; the
// callers' width checks ensure it.
ExecutorResult<Truth> rows_truth(Row left, Row right, Op op) {
  const bool equality = op == Op::Eq || op == Op::Neq;
  bool unknown = false;
  for (std::size_t i = 0; i < left.size(); ++i) {
    auto eq = binary_op::compare(left[i], right[i], Op::Eq);
    if (!eq) return std::unexpected(std::move(eq).error());
    if (equality) {
      // One differing pair settles equality: (1, NULL, 3) = (1, 2, 4) is FALSE at the third pair,
      // while (1, NULL) = (1, 2) stays unknown. So an unknown pair is only noted and the loop goes
      // on.
      if (*eq == false) return Truth{op == Op::Neq};
      if (!*eq) unknown = true;
      continue;
    }
    if (!*eq) return Truth{};
    // The first unequal pair decides an ordering: (1, 5) < (2, 0) compares 1 < 2 and never looks
    // at 5 and 0.
    if (*eq == false) return binary_op::compare(left[i], right[i], op);
  }
  if (unknown) return Truth{};
  // Here all pairs were equal, so <, > and <> are FALSE.
  return Truth{op == Op::Eq || op == Op::LtEq || op == Op::GtEq};
}

}  // namespace

ExecutorResult<SqlValue> compare_rows(std::span<const SqlValue> values, std::uint64_t width, ast::BinaryOp op) {
  if (!holds_rows(values, width, 2)) return unfit("row comparison");
  auto t = rows_truth(values.first(width), values.subspan(width), op);
  if (!t) return std::unexpected(std::move(t).error());
  return binary_op::truth_value(*t);
}

ExecutorResult<SqlValue> evaluate_in(std::span<const SqlValue> values, std::uint64_t width, bool negated) {
  // A width of 0 leaves the number of list rows undefined.
  if (width == 0 || values.size() < width || (values.size() - width) % width != 0) return unfit("row IN");
  const Row left = values.first(width);
  bool unknown = false;
  for (std::size_t at = width; at < values.size(); at += width) {
    auto eq = rows_truth(left, values.subspan(at, width), Op::Eq);
    if (!eq) return std::unexpected(std::move(eq).error());
    // A match beats an unknown seen earlier: 1 IN (NULL, 1) is TRUE, while 1 IN (NULL, 2) is NULL,
    // and so is its NOT IN.
    if (*eq == true) return SqlValue::boolean(!negated);
    if (!*eq) unknown = true;
  }
  if (unknown) return SqlValue{};
  return SqlValue::boolean(negated);
}

ExecutorResult<SqlValue> evaluate_between(std::span<const SqlValue> values, std::uint64_t width, bool negated) {
  if (!holds_rows(values, width, 3)) return unfit("row BETWEEN");
  const Row row = values.first(width);
  auto low = rows_truth(row, values.subspan(width, width), Op::GtEq);
  if (!low) return std::unexpected(std::move(low).error());
  auto high = rows_truth(row, values.subspan(2 * width), Op::LtEq);
  if (!high) return std::unexpected(std::move(high).error());
  Truth r = binary_op::truth_and(*low, *high);
  // An unknown result has nothing to flip, so NOT BETWEEN is NULL wherever BETWEEN is.
  if (negated && r) r = !*r;
  return binary_op::truth_value(r);
}

ExecutorResult<SqlValue> evaluate_distinct(std::span<const SqlValue> values, std::uint64_t width,
                                           bool not_distinct) {
  if (!holds_rows(values, width, 2)) return unfit("IS DISTINCT FROM");
  bool distinct = false;
  for (std::size_t i = 0; i < width && !distinct; ++i) {
    const SqlValue& l = values[i];
    const SqlValue& r = values[width + i];
    if (l.is_null() || r.is_null()) {
      // NULLs are settled without calling compare: two are the same, one alone is a difference.
      distinct = l.is_null() != r.is_null();
      continue;
    }
    auto eq = binary_op::compare(l, r, Op::Eq);
    if (!eq) return std::unexpected(std::move(eq).error());
    distinct = *eq == false;
  }
  return SqlValue::boolean(distinct != not_distinct);
}

ExecutorResult<bool> parse_flag(std::string_view flag, std::string_view name) {
  if (flag == "1") return true;
  if (flag == "0") return false;
  return std::unexpected(malformed(name));
}

ExecutorError malformed(std::string_view name) {
  return ExecutorError::evaluation(EvaluationError::UnsupportedFunction{std::string(name)});
}

ExecutorError non_boolean(const SqlValue& value) {
  return ExecutorError::evaluation(EvaluationError::TypeMismatch{"Boolean", std::string(value.type_name())});
}

}  // namespace quivel_sql::evaluator::predicate
