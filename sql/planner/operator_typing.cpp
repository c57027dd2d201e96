// Binary operators: result types by operator class, the date and time
// table, the decimal rule, and folding of bitwise operations over integer
// literals. No cast is inserted around either operand.

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "core/try.h"
#include "sql/planner/type_checker.h"

namespace quivel_sql {

namespace {

using RT = ResolvedType;
using Op = ast::BinaryOp;

bool is_comparison(Op op) {
  return op == Op::Eq || op == Op::Neq || op == Op::Lt || op == Op::Gt || op == Op::LtEq || op == Op::GtEq;
}

PlannerError invalid_operator(std::string_view op, const RT& left, const RT& right, std::uint64_t line,
                              std::uint64_t column) {
  return PlannerError::InvalidOperator{std::string(op), fmt::format("{} and {}", left.type_name(), right.type_name()),
                                       {line, column}};
}

// Timestamp, Date, Time and Interval arithmetic; none for other pairings.
std::optional<RT> temporal_result(Op op, const RT& left, const RT& right) {
  const bool add = op == Op::Add;
  const bool sub = op == Op::Sub;
  const bool right_interval = right.is<RT::Interval>();
  // The left operand picks the row of the table and only variant indexes are compared. Date - Date
  // gives Interval and Date + Interval gives Date, while Timestamp - Date matches neither test and
  // has no result.
  for (const RT& kind : {RT(RT::Timestamp{}), RT(RT::Date{}), RT(RT::Time{})}) {
    if (left.index() != kind.index()) continue;
    if (sub && right.index() == kind.index()) return RT::Interval{};
    if ((add || sub) && right_interval) return left;
    return std::nullopt;
  }
  // Addition works in either order, so Interval + Date is Date, but subtraction is one-sided:
  // Interval - Date has no result.
  if (left.is<RT::Interval>()) {
    if (add && right.is_any_of<RT::Timestamp, RT::Date, RT::Time, RT::Interval>()) return right;
    if (sub && right_interval) return RT::Interval{};
  }
  return std::nullopt;
}

// Integer counts as DECIMAL(10,0) and BigInt as DECIMAL(19,0).
std::optional<RT::Decimal> as_decimal(const RT& t) {
  if (const auto* d = t.get_if<RT::Decimal>()) return *d;
  if (t.is<RT::Integer>()) return RT::Decimal{10, 0};
  if (t.is<RT::BigInt>()) return RT::Decimal{19, 0};
  return std::nullopt;
}

// Computed wide: every value the parser admits (precision up to 38, scale
// up to precision) stays far below the 8-bit saturation of Mul and Div.
std::optional<RT> decimal_result(Op op, const RT& left, const RT& right) {
  // At least one side must be Decimal; a pair such as Integer and BigInt is left to
  // check_arithmetic_op.
  if (!left.is<RT::Decimal>() && !right.is<RT::Decimal>()) return std::nullopt;
  const auto l = as_decimal(left);
  const auto r = as_decimal(right);
  if (!l || !r) return std::nullopt;
  const std::int64_t p1 = l->precision, s1 = l->scale, p2 = r->precision, s2 = r->scale;
  auto sat = [](std::int64_t v) { return std::min<std::int64_t>(v, 255); };
  std::int64_t p = 0, s = 0;
  switch (op) {
    case Op::Add:
    case Op::Sub:
      s = std::max(s1, s2);
      // Keeps the larger integer part and the larger scale, plus one digit for a carry.
      // DECIMAL(10,2) + DECIMAL(5,4) has scale 4 and precision max(8, 1) + 4 + 1 = 13.
      p = std::max(p1 - s1, p2 - s2) + s + 1;
      break;
    case Op::Mul:
      // DECIMAL(10,2) * DECIMAL(5,4) gives precision 10 + 5 + 1 = 16 and scale 2 + 4 = 6.
      p = sat(sat(p1 + p2) + 1);
      s = sat(s1 + s2);
      break;
    case Op::Div:
      // The scale is at least 6 and has to be known first, since the precision includes it.
      // DECIMAL(10,2) / DECIMAL(5,4) gives scale max(6, 2 + 5 + 1) = 8 and precision 10 - 2 + 4 +
      // 8 = 20.
      s = std::max<std::int64_t>(6, sat(sat(s1 + p2) + 1));
      p = sat(sat(p1 - s1 + s2) + s);
      break;
    default:
      return std::nullopt;
  }
  return RT::capped_decimal(p, s);
}

// Mod and the bitwise class: integers only.
TypeChecker::TypeResult integral_result(std::string_view name, const RT& left, const RT& right, std::uint64_t line,
                                        std::uint64_t column) {
  // Tested before the integer check, so NULL paired with a Text operand types as Null rather than
  // failing.
  if (left.is<RT::Null>() || right.is<RT::Null>()) return RT::Null{};
  const bool l_int = left.is_any_of<RT::Integer, RT::BigInt>();
  const bool r_int = right.is_any_of<RT::Integer, RT::BigInt>();
  if (!l_int || !r_int) return std::unexpected(invalid_operator(name, left, right, line, column));
  if (left.is<RT::Integer>() && right.is<RT::Integer>()) return RT::Integer{};
  return RT::BigInt{};
}

// The value of an integer literal, or none for anything that is not entirely a 64-bit integer.
std::optional<std::int64_t> integer_text(const TypedExpr& e) {
  const auto* lit = std::get_if<typed_expr::Literal>(&e.kind);
  if (lit == nullptr) return std::nullopt;
  const auto* number = std::get_if<ast::literal::Number>(&lit->value);
  if (number == nullptr) return std::nullopt;
  std::string_view text = number->value;
  // from_chars takes a leading minus but no plus, so the plus is removed by hand; "+-5" would
  // otherwise then parse as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Demanding that parsing stop at the very end rejects "1.5" and "1e3", which both parse as 1
  // with text left over. Values beyond 64 bits are caught by the error code.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Types `left op right`. A Row on either side turns the comparison into a function call; otherwise
// both operands are typed, their types checked, and the node folded to a literal where possible.
TypeChecker::Typed TypeChecker::infer_binary_op_type_with_scope(const ast::Expr& left, ast::BinaryOp op,
                                                                const ast::Expr& right, const ScopeContext& ctx,
                                                                ast::Span span) const {
  const auto& pos = span.start;
  const bool row_operand =
      std::holds_alternative<ast::expr_kind::Row>(left.kind) || std::holds_alternative<ast::expr_kind::Row>(right.kind);
  if (row_operand) {
    if (!is_comparison(op)) {
      return std::unexpected(
          PlannerError::InvalidOperator{std::string(ast::enum_name(op)), "Row", {pos.line, pos.column}});
    }
    QUIVEL_TRY_ASSIGN(RowPair pair, infer_row_pair_with_scope(left, right, ctx, pos.line, pos.column));
    std::string_view name;
    switch (op) {
      case Op::Eq: name = "__quivel_row_eq"; break;
      case Op::Neq: name = "__quivel_row_neq"; break;
      case Op::Lt: name = "__quivel_row_lt"; break;
      case Op::Gt: name = "__quivel_row_gt"; break;
      case Op::LtEq: name = "__quivel_row_lteq"; break;
      // Only GtEq can arrive here, because is_comparison has already turned away the
      // non-comparison operators.
      default: name = "__quivel_row_gteq"; break;
    }
    typed_expr::FunctionCall call;
    // With Lt and pair.fields equal to 2 the name is "__quivel_row_lt:2". The arguments form one
    // flat list, the left fields followed by the right ones.
    call.name = fmt::format("{}:{}", name, pair.fields);
    call.args = std::move(pair.left);
    for (auto& field : pair.right) call.args.push_back(std::move(field));
    return TypedExpr{std::move(call), RT::Boolean{}, span};
  }
  // The operands go from their results straight into the node: every
  // expression is typed through here, and a move of one is not free.
  Typed l = infer_type_with_scope(left, ctx);
  // The left operand's error wins; the right one is not typed in that case.
  if (!l) return l;
  Typed r = infer_type_with_scope(right, ctx);
  if (!r) return r;
  QUIVEL_TRY_ASSIGN(RT result, check_binary_op(op, l->resolved_type, r->resolved_type, pos.line, pos.column));
  // Must precede the moves below, as it reads both operands. When it declines, they are still
  // whole and go into the BinaryOp node.
  if (auto folded = fold_integral_binary(*l, op, *r, result, span)) return std::move(*folded);
  return TypedExpr{typed_expr::BinaryOp{std::move(*l), op, std::move(*r)}, std::move(result), span};
}

// Derives the result type from the operand types alone, without looking at the expressions. The
// cases return on their own, so the error after the switch is left for an operator that has no
// case.
TypeChecker::TypeResult TypeChecker::check_binary_op(ast::BinaryOp op, const ResolvedType& left,
                                                     const ResolvedType& right, std::uint64_t line,
                                                     std::uint64_t column) {
  switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::Mul:
    case Op::Div:
      // Checking the left side is enough, since temporal_result has no pairing that starts with
      // another type. A pairing it does not know falls through: Date + NULL ends up as Null in
      // check_arithmetic_op, and Date * 2 as an invalid operator.
      if (left.is_any_of<RT::Timestamp, RT::Date, RT::Time, RT::Interval>()) {
        if (auto t = temporal_result(op, left, right)) return std::move(*t);
      }
      // Goes before check_arithmetic_op, which knows only the four plain numeric types and would
      // refuse a Decimal.
      if (auto d = decimal_result(op, left, right)) return std::move(*d);
      return check_arithmetic_op(left, right, line, column);
    case Op::Mod:
      return integral_result("modulo", left, right, line, column);
    case Op::BitAnd:
    case Op::BitOr:
    case Op::BitXor:
    case Op::ShiftLeft:
    case Op::ShiftRight:
      return integral_result("bitwise", left, right, line, column);
    case Op::Eq:
    case Op::Neq:
    case Op::Lt:
    case Op::Gt:
    case Op::LtEq:
    case Op::GtEq:
      QUIVEL_TRY(check_comparison_op(left, right, line, column));
      return RT::Boolean{};
    case Op::And:
    case Op::Or: {
      // Null is accepted but the result stays Boolean, unlike arithmetic, where a Null operand
      // makes the result Null.
      const bool l_ok = left.is_any_of<RT::Boolean, RT::Null>();
      const bool r_ok = right.is_any_of<RT::Boolean, RT::Null>();
      if (l_ok && r_ok) return RT::Boolean{};
      // Names the offending side; when both are wrong, the left.
      return std::unexpected(
          PlannerError::type_mismatch("Boolean", (l_ok ? right : left).type_name(), line, column));
    }
    // Other types are not converted to Text: Integer || Text is a type mismatch.
    case Op::StringConcat: {
      const bool l_ok = left.is_any_of<RT::Text, RT::Null>();
      const bool r_ok = right.is_any_of<RT::Text, RT::Null>();
      if (l_ok && r_ok) return RT::Text{};
      return std::unexpected(PlannerError::type_mismatch("Text", (l_ok ? right : left).type_name(), line, column));
    }
  }
  return std::unexpected(invalid_operator("arithmetic", left, right, line, column));
}

TypeChecker::CheckResult TypeChecker::check_comparison_op(const ResolvedType& left, const ResolvedType& right,
                                                          std::uint64_t line, std::uint64_t column) {
  if (left.is<RT::Null>() || right.is<RT::Null>() || left == right) return {};
  if (left.is_numeric() && right.is_numeric()) return {};
  const auto* lv = left.get_if<RT::Vector>();
  const auto* rv = right.get_if<RT::Vector>();
  // Reached when the two Vector types are not equal as a whole; sharing a dimension is enough to
  // compare them.
  if (lv != nullptr && rv != nullptr && lv->dimension == rv->dimension) return {};
  return std::unexpected(PlannerError::type_mismatch(left.type_name(), right.type_name(), line, column));
}

TypeChecker::TypeResult TypeChecker::check_arithmetic_op(const ResolvedType& left, const ResolvedType& right,
                                                         std::uint64_t line, std::uint64_t column) {
  if (left.is<RT::Null>() || right.is<RT::Null>()) return RT::Null{};
  // 0 Integer, 1 BigInt, 2 Float, 3 Double: the variant order.
  const std::size_t l = left.index(), r = right.index();
  // Depends on the numeric types holding the first four places of the variant; reordering
  // ResolvedType's alternatives would break this function.
  if (l > 3 || r > 3) return std::unexpected(invalid_operator("arithmetic", left, right, line, column));
  if (l == r) return left;
  // Integer with BigInt widens to BigInt. Any other mix gives Double, so Float + Integer is Double
  // and not Float, while Float + Float has already returned Float.
  if (l <= 1 && r <= 1) return RT::BigInt{};
  return RT::Double{};
}

// Returns none whenever the operation cannot be computed here, and the caller then keeps the
// operator node. `result_type` has to be the type check_binary_op gave for these operands, because
// it sets the width of shifts.
std::optional<TypedExpr> fold_integral_binary(const TypedExpr& left, ast::BinaryOp op, const TypedExpr& right,
                                              const ResolvedType& result_type, ast::Span span) {
  if (op != Op::BitAnd && op != Op::BitOr && op != Op::BitXor && op != Op::ShiftLeft && op != Op::ShiftRight) {
    return std::nullopt;
  }
  const auto l = integer_text(left);
  const auto r = integer_text(right);
  if (!l || !r) return std::nullopt;
  std::int64_t value = 0;
  switch (op) {
    // Computed in 64 bits even for Integer: two sign-extended 32-bit values give a result that is
    // again in 32-bit range.
    case Op::BitAnd: value = *l & *r; break;
    case Op::BitOr: value = *l | *r; break;
    case Op::BitXor: value = *l ^ *r; break;
    default: {
      const std::int64_t width = result_type.is<RT::BigInt>() ? 64 : 32;
      // A negative count, or one not below the width, is left unfolded; in C++ a count outside 0
      // to 63 would also be undefined for these 64-bit values.
      if (*r < 0 || *r >= width) return std::nullopt;
      if (op == Op::ShiftRight) {
        value = *l >> *r;  // arithmetic: the sign is kept
        break;
      }
      // l * 2^r must fit a signed integer of `width` bits.
      const std::int64_t max = width == 64 ? std::numeric_limits<std::int64_t>::max()
                                           : std::numeric_limits<std::int32_t>::max();
      const std::int64_t min = width == 64 ? std::numeric_limits<std::int64_t>::min()
                                           : std::numeric_limits<std::int32_t>::min();
      // Compares against shifted limits so that the test itself cannot overflow. At width 32 with
      // a count of 4 the limits are 134217727 and -134217728: the first folds to 2147483632, while
      // 134217728 is not folded.
      if (*l > (max >> *r) || *l < (min >> *r)) return std::nullopt;
      value = static_cast<std::int64_t>(static_cast<std::uint64_t>(*l) << *r);
      break;
    }
  }
  // The literal carries the type already derived, not one guessed from its digits. As integer_text
  // can read it back, minus sign included, an enclosing operator may fold again: 1 | 2 becomes 3,
  // and shifting that left by 3 becomes 24.
  return TypedExpr{typed_expr::Literal{ast::literal::Number{std::to_string(value)}}, result_type, span};
}

}  // namespace quivel_sql
