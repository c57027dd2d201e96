/*
 * Translates a typed predicate into bounds on single columns and tests those bounds against a row
 * group's statistics. expr_to_pushdown and binary call each other down the tree of ANDs and ORs,
 * and a comparison at a leaf goes through column_of, constant_of and comparison. Failure travels
 * upwards as an empty optional, so one untranslatable leaf empties the whole result.
 * evaluate_pushdown then walks the finished filter; its true means that the group can be skipped,
 * the opposite sense of a predicate's true.
 */
#include "sql/executor/query/columnar_pushdown.h"

#include <compare>
#include <utility>

#include "core/variant_util.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"

namespace quivel_sql::columnar_scan {

namespace {

namespace te = typed_expr;
using ast::BinaryOp;
using quivel_core::Overloaded;

std::optional<std::size_t> column_of(const TypedExpr& e) {
  const auto* ref = std::get_if<te::ColumnRef>(&e.kind);
  if (ref == nullptr) return std::nullopt;
  return static_cast<std::size_t>(ref->column_index);
}

// The constant as a value of the column's own variant where that loses
// nothing: the planner types a small whole number as INTEGER, and the
// statistics of a BIGINT or DOUBLE column hold BIGINT or DOUBLE values,
// which an INTEGER never orders against. The predicate itself compares
// the two by value, as this does.
SqlValue widened(SqlValue v, const ResolvedType& column) {
  std::optional<std::int64_t> whole;
  if (const auto* i = v.get_if<SqlValue::Integer>()) whole = i->value;
  if (const auto* b = v.get_if<SqlValue::BigInt>()) whole = b->value;
  if (!whole) return v;
  if (column.is<ResolvedType::BigInt>()) return SqlValue::bigint(*whole);
  // Up to 2^53 every whole number has a double of its own. Past it, 9007199254740993 would round
  // to 9007199254740992, and a bound moved that way could skip a group that holds a match.
  constexpr std::int64_t kExactDoubles = std::int64_t{1} << 53;
  if (column.is<ResolvedType::Double>() && *whole >= -kExactDoubles && *whole <= kExactDoubles) {
    return SqlValue::float64(static_cast<double>(*whole));
  }
  // A constant left as it was orders against nothing in a column of another variant, which costs a
  // read but loses no row. A BIGINT constant for an INTEGER column ends here.
  return v;
}

// A literal's value for comparing with `column`; none for anything else,
// or a literal that does not evaluate.
std::optional<SqlValue> constant_of(const TypedExpr& e, const TypedExpr& column) {
  if (!std::holds_alternative<te::Literal>(e.kind) && !std::holds_alternative<te::VectorLiteral>(e.kind)) {
    return std::nullopt;
  }
  // A literal reads no column, so an empty row is enough to evaluate it.
  auto v = evaluator::evaluate(e, evaluator::EvalContext{{}, evaluator::context::current_statement_timestamp()});
  if (!v) return std::nullopt;
  return widened(std::move(*v), column.resolved_type);
}

// op as seen from the column's side: 5 < a is a > 5.
std::optional<BinaryOp> mirrored(BinaryOp op) {
  switch (op) {
    case BinaryOp::Eq: return BinaryOp::Eq;
    case BinaryOp::Lt: return BinaryOp::Gt;
    case BinaryOp::LtEq: return BinaryOp::GtEq;
    case BinaryOp::Gt: return BinaryOp::Lt;
    case BinaryOp::GtEq: return BinaryOp::LtEq;
    default: return std::nullopt;
  }
}

// A bound is set on one side only, and strictness is dropped: a < 5 becomes upper 5. A group whose
// min is 5 is then still read, since 5 is not less than 5, while one whose min is 6 is skipped.
std::optional<PushdownFilter> comparison(std::size_t column, BinaryOp op, SqlValue value) {
  switch (op) {
    case BinaryOp::Eq: return PushdownFilter{PushdownFilter::Eq{column, std::move(value)}};
    case BinaryOp::Lt:
    case BinaryOp::LtEq: return PushdownFilter{PushdownFilter::Range{column, std::nullopt, std::move(value)}};
    case BinaryOp::Gt:
    case BinaryOp::GtEq: return PushdownFilter{PushdownFilter::Range{column, std::move(value), std::nullopt}};
    default: return std::nullopt;
  }
}

std::optional<PushdownFilter> binary(const te::BinaryOp& e) {
  if (e.op == BinaryOp::And || e.op == BinaryOp::Or) {
    auto left = expr_to_pushdown(*e.left);
    if (!left) return std::nullopt;
    auto right = expr_to_pushdown(*e.right);
    if (!right) return std::nullopt;
    std::vector<PushdownFilter> members;
    members.push_back(std::move(*left));
    members.push_back(std::move(*right));
    if (e.op == BinaryOp::And) return PushdownFilter{PushdownFilter::And{std::move(members)}};
    return PushdownFilter{PushdownFilter::Or{std::move(members)}};
  }
  // Lets through just the operators mirrored knows, so the dereference of mirrored(e.op) further
  // down has a value.
  if (!mirrored(e.op)) return std::nullopt;
  if (const auto column = column_of(*e.left)) {
    auto value = constant_of(*e.right, *e.left);
    if (!value) return std::nullopt;
    return comparison(*column, e.op, std::move(*value));
  }
  // Reached when the left side is no column; a = b has already ended above, where constant_of
  // refuses b. For 5 < a the result is Gt with 5, a lower bound of 5 on a.
  if (const auto column = column_of(*e.right)) {
    auto value = constant_of(*e.left, *e.right);
    if (!value) return std::nullopt;
    return comparison(*column, *mirrored(e.op), std::move(*value));
  }
  return std::nullopt;
}

// An unordered result counts as not less. Asking instead for "not greater or equal" would turn
// unordered pairs into proofs and skip groups wrongly.
bool is_less(const SqlValue& a, const SqlValue& b) { return a.partial_cmp(b) == std::partial_ordering::less; }

const ColumnStatistics* statistics_of(std::size_t column, const RowGroupStatistics& statistics) {
  return column < statistics.columns.size() ? &statistics.columns[column] : nullptr;
}

}  // namespace

std::optional<PushdownFilter> expr_to_pushdown(const TypedExpr& predicate) {
  return std::visit(Overloaded{
                        [](const te::BinaryOp& e) { return binary(e); },
                        [](const te::Between& e) -> std::optional<PushdownFilter> {
                          // The rows NOT BETWEEN wants lie on both sides of the bounds, which one
                          // Range cannot say.
                          if (e.negated) return std::nullopt;
                          const auto column = column_of(*e.expr);
                          if (!column) return std::nullopt;
                          auto low = constant_of(*e.low, *e.expr);
                          if (!low) return std::nullopt;
                          auto high = constant_of(*e.high, *e.expr);
                          if (!high) return std::nullopt;
                          return PushdownFilter{PushdownFilter::Range{*column, std::move(*low), std::move(*high)}};
                        },
                        [](const te::IsNull& e) -> std::optional<PushdownFilter> {
                          const auto column = column_of(*e.expr);
                          if (!column) return std::nullopt;
                          return PushdownFilter{PushdownFilter::IsNull{*column, !e.negated}};
                        },
                        [](const auto&) -> std::optional<PushdownFilter> { return std::nullopt; },
                    },
                    predicate.kind);
}

bool evaluate_pushdown(const PushdownFilter& filter, const RowGroupStatistics& statistics) {
  return std::visit(
      Overloaded{
          [&](const PushdownFilter::Eq& f) {
            const ColumnStatistics* s = statistics_of(f.column, statistics);
            if (s == nullptr) return false;
            // With min 10 and max 20, the value 7 skips the group because 7 is less than 10. The
            // value 15 does not, whether or not a row holds it.
            return s->row_count == 0 || is_less(f.value, s->min) || is_less(s->max, f.value);
          },
          [&](const PushdownFilter::Range& f) {
            const ColumnStatistics* s = statistics_of(f.column, statistics);
            if (s == nullptr) return false;
            if (s->row_count == 0) return true;
            return (f.lower && is_less(s->max, *f.lower)) || (f.upper && is_less(*f.upper, s->min));
          },
          [&](const PushdownFilter::IsNull& f) {
            const ColumnStatistics* s = statistics_of(f.column, statistics);
            if (s == nullptr) return false;
            // IS NULL finds nothing in a group without nulls, IS NOT NULL nothing in one made of
            // nulls. An empty group has both counts zero and is skipped either way.
            return f.is_null ? s->null_count == 0 : s->null_count == s->row_count;
          },
          [&](const PushdownFilter::And& f) {
            for (const auto& m : f.members) {
              // One half that no row satisfies is enough to rule out the conjunction.
              if (evaluate_pushdown(m, statistics)) return true;
            }
            return false;
          },
          [&](const PushdownFilter::Or& f) {
            // Without this test an empty list would fall through the loop to true and skip the
            // group with nothing proved.
            if (f.members.empty()) return false;
            for (const auto& m : f.members) {
              // A row may match through any one member, so each of them has to be ruled out.
              if (!evaluate_pushdown(m, statistics)) return false;
            }
            return true;
          },
      },
      filter.kind);
}

}  // namespace quivel_sql::columnar_scan
