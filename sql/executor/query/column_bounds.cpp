/*
 * Turns a one-column comparison into numeric bounds once, then tests rows against them without
 * evaluating the expression. ColumnBounds::over reads the predicate's shape and constants and
 * settles on one numeric kind, 64-bit whole numbers or doubles. holds picks the matching
 * instantiation of within for a row's value, or gives no answer when the value's kind differs.
 * BoundsPrefilter pushes that test into its input and treats a missing answer as a row to keep, so
 * only rows known not to be TRUE are dropped.
 */
#include "sql/executor/query/column_bounds.h"

#include <cmath>
#include <compare>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

#include "sql/executor/primary_key_path.h"

namespace quivel_sql::query {

namespace {

namespace te = typed_expr;
using Op = ast::BinaryOp;

const te::ColumnRef* column_of(const TypedExpr& e) { return std::get_if<te::ColumnRef>(&e.kind); }

// The constant's value; none when it is no literal or fails to evaluate
// (the evaluator then meets the failure where it always did).
std::optional<SqlValue> constant_of(const TypedExpr& e) {
  auto value = literal_value(e);
  if (!value || !*value) return std::nullopt;
  return std::move(**value);
}

bool is_whole(const SqlValue& v) { return v.is<SqlValue::Integer>() || v.is<SqlValue::BigInt>(); }

// Requires is_whole(v): the BigInt pointer is dereferenced unchecked. Integers widen to 64 bits,
// so both kinds compare as one.
std::int64_t whole(const SqlValue& v) {
  if (const auto* i = v.get_if<SqlValue::Integer>()) return i->value;
  return v.get_if<SqlValue::BigInt>()->value;
}

// The comparison's operator with the column on its left.
std::optional<Op> mirrored(Op op) {
  switch (op) {
    // Swapping the sides flips the direction but keeps inclusiveness: `5 < c` becomes `c > 5`, and
    // `10 >= c` becomes `c <= 10`.
    case Op::Lt: return Op::Gt;
    case Op::LtEq: return Op::GtEq;
    case Op::Gt: return Op::Lt;
    case Op::GtEq: return Op::LtEq;
    case Op::Eq: return Op::Eq;
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<ColumnBounds> ColumnBounds::over(const TypedExpr& predicate) {
  std::size_t column_index = 0;
  std::optional<SqlValue> lower, upper;
  bool lower_inclusive = true, upper_inclusive = true, negated = false;
  if (const auto* between = std::get_if<te::Between>(&predicate.kind)) {
    const te::ColumnRef* column = column_of(*between->expr);
    if (column == nullptr) return std::nullopt;
    lower = constant_of(*between->low);
    upper = constant_of(*between->high);
    if (!lower || !upper) return std::nullopt;
    column_index = column->column_index;
    negated = between->negated;
  } else if (const auto* binary = std::get_if<te::BinaryOp>(&predicate.kind)) {
    const te::ColumnRef* column = column_of(*binary->left);
    const TypedExpr* constant = &*binary->right;
    std::optional<Op> op = binary->op;
    if (column == nullptr) {
      column = column_of(*binary->right);
      constant = &*binary->left;
      op = mirrored(binary->op);
    }
    if (column == nullptr || !op) return std::nullopt;
    auto value = constant_of(*constant);
    if (!value) return std::nullopt;
    column_index = column->column_index;
    switch (*op) {
      case Op::Lt: upper = std::move(value), upper_inclusive = false; break;
      case Op::LtEq: upper = std::move(value); break;
      case Op::Gt: lower = std::move(value), lower_inclusive = false; break;
      case Op::GtEq: lower = std::move(value); break;
      case Op::Eq:
        // Equality is the closed range from the value to itself. The copy must come before the
        // move below, which gives the value away.
        lower = *value;
        upper = std::move(value);
        break;
      default: return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // A NULL bound makes the answer hang on the other one, and a NaN fails
  // the comparison: both are the evaluator's.
  bool whole_bounds = true, double_bounds = true;
  // An absent bound is skipped, but every shape accepted above sets at least one, so the two flags
  // cannot both stay true. Mixed kinds clear both: `BETWEEN 1 AND 2.5` is declined.
  for (const std::optional<SqlValue>* b : {&lower, &upper}) {
    if (!*b) continue;
    whole_bounds = whole_bounds && is_whole(**b);
    const auto* d = (*b)->get_if<SqlValue::Double>();
    double_bounds = double_bounds && d != nullptr && !std::isnan(d->value);
  }
  if (!whole_bounds && !double_bounds) return std::nullopt;
  const auto bound = [&](const SqlValue& v, bool inclusive) {
    if (whole_bounds) return Bound{whole(v), 0, inclusive};
    return Bound{0, v.get_if<SqlValue::Double>()->value, inclusive};
  };
  ColumnBounds bounds;
  bounds.column_ = column_index;
  if (lower) bounds.lower_ = bound(*lower, lower_inclusive);
  if (upper) bounds.upper_ = bound(*upper, upper_inclusive);
  bounds.negated_ = negated;
  bounds.integers_ = whole_bounds;
  return bounds;
}

// Inline in holds: a call per row costs about what the comparisons do.
template <class T>
[[gnu::always_inline]] inline bool ColumnBounds::within(T value) const {
  // Reads the field that over filled: holds passes an int64 when integers_ is set and a double
  // otherwise.
  const auto number = [](const Bound& b) {
    if constexpr (std::is_same_v<T, double>) {
      return b.real;
    } else {
      return b.whole;
    }
  };
  bool in = true;
  if (lower_) {
    // For doubles this ordering is partial, and an unordered result would fail the range and then
    // pass under negation. over and holds therefore turn NaN away first.
    const auto o = value <=> number(*lower_);
    in = lower_->inclusive ? o >= 0 : o > 0;
  }
  if (in && upper_) {
    const auto o = value <=> number(*upper_);
    in = upper_->inclusive ? o <= 0 : o < 0;
  }
  // For NOT BETWEEN 3 AND 7, the value 9 passes the lower bound and fails the upper, so `in` is
  // false and the answer is true; 7 gives false.
  return in != negated_;
}

std::optional<bool> ColumnBounds::holds(std::span<const SqlValue> row) const {
  if (column_ >= row.size()) return std::nullopt;
  const SqlValue& v = row[column_];
  // NULL against any bound is NULL, and so is its negation: not TRUE.
  if (v.is_null()) return false;
  if (integers_) {
    if (const auto* i = v.get_if<SqlValue::Integer>()) return within(std::int64_t{i->value});
    if (const auto* b = v.get_if<SqlValue::BigInt>()) return within(b->value);
    return std::nullopt;
  }
  const auto* d = v.get_if<SqlValue::Double>();
  // An integer value against double bounds also ends here, with no conversion tried.
  if (d == nullptr || std::isnan(d->value)) return std::nullopt;
  return within(d->value);
}

RowResult BoundsPrefilter::next_row() {
  return input_->next_row_if([this](const Row& row) -> ExecutorResult<bool> { return may_hold(row); });
}

RowResult BoundsPrefilter::next_row_if(RowTest keep) {
  // The bounds run first, so `keep` never sees a row they rule out; its own result, errors
  // included, is returned unchanged.
  return input_->next_row_if([this, keep](const Row& row) -> ExecutorResult<bool> {
    if (!may_hold(row)) return false;
    return keep(row);
  });
}

}  // namespace quivel_sql::query
