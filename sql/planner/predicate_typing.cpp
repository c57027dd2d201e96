// BETWEEN, the LIKE family, IN lists and row values. A predicate over a
// row constructor becomes an internal call over the flat list of fields,
// named after the predicate, the field count and the negation.

#include <fmt/format.h>

#include <algorithm>

#include "core/try.h"
#include "sql/planner/type_checker.h"

namespace quivel_sql {

namespace {

using RT = ResolvedType;

// Looks at the outermost node alone: an expression that only contains a row somewhere inside does
// not count as one.
bool is_row(const ast::Expr& e) { return std::holds_alternative<ast::expr_kind::Row>(e.kind); }

// The message names the right count first: fill `left` with it.
PlannerError field_count_mismatch(std::size_t left, std::size_t right, std::uint64_t line, std::uint64_t column) {
  return PlannerError::RowFieldCountMismatch{right, left, {line, column}};
}

// The LIKE operands must be text; each error points at its own operand.
TypeChecker::CheckResult require_text(const TypedExpr& e) {
  // An operand typed as Null passes too, so `x LIKE NULL` is accepted here and still typed Boolean
  // by the caller.
  if (e.resolved_type.is<RT::Text>() || e.resolved_type.is<RT::Null>()) return {};
  return std::unexpected(
      PlannerError::type_mismatch("Text", e.resolved_type.type_name(), e.span.start.line, e.span.start.column));
}

// Leaves `from` full of moved-out expressions, so callers must not read that list again
// afterwards.
void append(std::vector<TypedExpr>& to, std::vector<TypedExpr>&& from) {
  for (auto& e : from) to.push_back(std::move(e));
}

}  // namespace

// Flattens an operand to its fields in written order: `(a, b)` gives two, a plain `a` gives one.
// That lets callers treat a scalar as a row of one field. Only one level is opened; an item that
// is itself a row goes to infer_type_with_scope like any other expression.
PlannerResult<std::vector<TypedExpr>> TypeChecker::infer_row_operand_with_scope(const ast::Expr& operand,
                                                                                const ScopeContext& ctx) const {
  std::vector<TypedExpr> fields;
  if (const auto* row = std::get_if<ast::expr_kind::Row>(&operand.kind)) {
    fields.reserve(row->items.size());
    for (const auto& item : row->items) {
      QUIVEL_TRY_ASSIGN(TypedExpr field, infer_type_with_scope(item, ctx));
      fields.push_back(std::move(field));
    }
    return fields;
  }
  QUIVEL_TRY_ASSIGN(TypedExpr field, infer_type_with_scope(operand, ctx));
  fields.push_back(std::move(field));
  return fields;
}

// Types the left side completely before the right, so when both are faulty the left side's error
// is the one returned.
PlannerResult<RowPair> TypeChecker::infer_row_pair_with_scope(const ast::Expr& left, const ast::Expr& right,
                                                              const ScopeContext& ctx, std::uint64_t line,
                                                              std::uint64_t column) const {
  QUIVEL_TRY_ASSIGN(auto l, infer_row_operand_with_scope(left, ctx));
  QUIVEL_TRY_ASSIGN(auto r, infer_row_operand_with_scope(right, ctx));
  // Has to come before check_row_types, which stops at the shorter list and would let surplus
  // fields through unnoticed.
  if (l.size() != r.size()) return std::unexpected(field_count_mismatch(l.size(), r.size(), line, column));
  QUIVEL_TRY(check_row_types(l, r, line, column));
  // Taken before the return, because the braces are evaluated left to right and `l` has been moved
  // from by the time the third member is set.
  const std::size_t n = l.size();
  return RowPair{std::move(l), std::move(r), n};
}

// Compares fields pairwise by position and returns the first failing pair's error, placed at the
// one position handed in rather than at the field. Surplus fields on either side are ignored, so
// callers compare the counts first.
TypeChecker::CheckResult TypeChecker::check_row_types(std::span<const TypedExpr> left,
                                                      std::span<const TypedExpr> right, std::uint64_t line,
                                                      std::uint64_t column) {
  const std::size_t n = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    QUIVEL_TRY(check_comparison_op(left[i].resolved_type, right[i].resolved_type, line, column));
  }
  return {};
}

TypeChecker::Typed TypeChecker::infer_between_type_with_scope(const ast::Expr& expr, const ast::Expr& low,
                                                              const ast::Expr& high, bool negated,
                                                              const ScopeContext& ctx, ast::Span span) const {
  const auto& pos = span.start;
  // One row among the three operands is enough for the row form; the others are then flattened as
  // well. With `(a, b)` tested against a scalar bound, n is 2, the bound has 1 field, and the
  // count check below rejects it.
  if (is_row(expr) || is_row(low) || is_row(high)) {
    QUIVEL_TRY_ASSIGN(auto tested, infer_row_operand_with_scope(expr, ctx));
    QUIVEL_TRY_ASSIGN(auto lows, infer_row_operand_with_scope(low, ctx));
    QUIVEL_TRY_ASSIGN(auto highs, infer_row_operand_with_scope(high, ctx));
    const std::size_t n = tested.size();
    if (lows.size() != n) return std::unexpected(field_count_mismatch(n, lows.size(), pos.line, pos.column));
    if (highs.size() != n) return std::unexpected(field_count_mismatch(n, highs.size(), pos.line, pos.column));
    // Each bound is checked against the tested row, never against the other bound.
    QUIVEL_TRY(check_row_types(tested, lows, pos.line, pos.column));
    QUIVEL_TRY(check_row_types(tested, highs, pos.line, pos.column));
    typed_expr::FunctionCall call;
    // The argument list has no separators, so the count in the name is what marks where each row
    // starts. `(a, b) BETWEEN (1, 2) AND (3, 4)` becomes `__quivel_row_between:2:0` over a, b, 1,
    // 2, 3, 4: tested fields from 0, lows from n, highs from 2n. NOT BETWEEN ends in `:1`.
    call.name = fmt::format("__quivel_row_between:{}:{}", n, negated ? 1 : 0);
    call.args = std::move(tested);
    append(call.args, std::move(lows));
    append(call.args, std::move(highs));
    return TypedExpr{std::move(call), RT::Boolean{}, span};
  }
  QUIVEL_TRY_ASSIGN(TypedExpr t, infer_type_with_scope(expr, ctx));
  QUIVEL_TRY_ASSIGN(TypedExpr l, infer_type_with_scope(low, ctx));
  QUIVEL_TRY_ASSIGN(TypedExpr h, infer_type_with_scope(high, ctx));
  QUIVEL_TRY(check_comparison_op(t.resolved_type, l.resolved_type, pos.line, pos.column));
  QUIVEL_TRY(check_comparison_op(t.resolved_type, h.resolved_type, pos.line, pos.column));
  return TypedExpr{typed_expr::Between{std::move(t), std::move(l), std::move(h), negated}, RT::Boolean{}, span};
}

TypeChecker::Typed TypeChecker::infer_like_type_with_scope(const ast::Expr& expr, const ast::Expr& pattern,
                                                           const std::optional<ast::ExprBox>& escape, bool negated,
                                                           ast::PatternMatchKind kind, const ScopeContext& ctx,
                                                           ast::Span span) const {
  QUIVEL_TRY_ASSIGN(TypedExpr tested, infer_type_with_scope(expr, ctx));
  QUIVEL_TRY_ASSIGN(TypedExpr pat, infer_type_with_scope(pattern, ctx));
  // Both operands are typed by now, so a typing error in the pattern is reported ahead of a
  // non-text tested expression.
  QUIVEL_TRY(require_text(tested));
  QUIVEL_TRY(require_text(pat));
  // Stays empty without an ESCAPE clause, which keeps that case distinct from an escape expression
  // that is NULL.
  std::optional<TypedExprBox> esc;
  if (escape) {
    QUIVEL_TRY_ASSIGN(TypedExpr e, infer_type_with_scope(**escape, ctx));
    QUIVEL_TRY(require_text(e));
    esc.emplace(std::move(e));
  }
  return TypedExpr{typed_expr::Like{std::move(tested), std::move(pat), std::move(esc), negated, kind}, RT::Boolean{},
                   span};
}

TypeChecker::Typed TypeChecker::infer_in_list_type_with_scope(const ast::Expr& expr,
                                                              const std::vector<ast::Expr>& list, bool negated,
                                                              const ScopeContext& ctx, ast::Span span) const {
  // A single row in the probe or the list puts the whole predicate in row form, scalar items
  // included. An empty list adds no row, so the probe alone decides.
  const bool row_form = is_row(expr) || std::any_of(list.begin(), list.end(), is_row);
  if (!row_form) {
    QUIVEL_TRY_ASSIGN(TypedExpr probe, infer_type_with_scope(expr, ctx));
    std::vector<TypedExpr> values;
    values.reserve(list.size());
    for (const auto& item : list) {
      QUIVEL_TRY_ASSIGN(TypedExpr value, infer_type_with_scope(item, ctx));
      const auto& pos = item.span.start;
      // Items are checked against the probe only, not against one another, and an error points at
      // the offending item.
      QUIVEL_TRY(check_comparison_op(probe.resolved_type, value.resolved_type, pos.line, pos.column));
      values.push_back(std::move(value));
    }
    return TypedExpr{typed_expr::InList{std::move(probe), std::move(values), negated}, RT::Boolean{}, span};
  }
  QUIVEL_TRY_ASSIGN(auto probe, infer_row_operand_with_scope(expr, ctx));
  const std::size_t n = probe.size();
  // The probe's fields stay the first n arguments throughout, since items are only appended behind
  // them.
  std::vector<TypedExpr> args = std::move(probe);
  for (const auto& item : list) {
    QUIVEL_TRY_ASSIGN(auto fields, infer_row_operand_with_scope(item, ctx));
    const auto& pos = item.span.start;
    if (fields.size() != n) return std::unexpected(field_count_mismatch(n, fields.size(), pos.line, pos.column));
    // The view of the probe is built afresh for each item because the append below may reallocate
    // `args` and leave an older span dangling.
    QUIVEL_TRY(check_row_types(std::span<const TypedExpr>(args).first(n), fields, pos.line, pos.column));
    append(args, std::move(fields));
  }
  typed_expr::FunctionCall call;
  // `(a, b) IN ((1, 2), (3, 4))` becomes `__quivel_row_in:2:0` with six arguments. The item count
  // is not stored but follows from them: (6 - 2) / 2 = 2.
  call.name = fmt::format("__quivel_row_in:{}:{}", n, negated ? 1 : 0);
  call.args = std::move(args);
  return TypedExpr{std::move(call), RT::Boolean{}, span};
}

}  // namespace quivel_sql
