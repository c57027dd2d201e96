// CASE in both forms: one result type from the THEN and ELSE results, and
// casts on the results that do not have it. The operand and the WHEN
// values are never cast.

#include "core/try.h"
#include "sql/planner/type_checker.h"

namespace quivel_sql {

namespace {
using RT = ResolvedType;
}  // namespace

TypeChecker::Typed TypeChecker::infer_case_type_with_scope(const std::optional<ast::ExprBox>& operand,
                                                           const std::vector<ast::CaseWhen>& branches,
                                                           const std::optional<ast::ExprBox>& else_expr,
                                                           const ScopeContext& ctx, ast::Span span) const {
  if (branches.empty()) {
    return std::unexpected(PlannerError::invalid_expression("CASE expression requires at least one WHEN branch"));
  }
  std::optional<TypedExprBox> typed_operand;
  if (operand) {
    QUIVEL_TRY_ASSIGN(TypedExpr o, infer_type_with_scope(**operand, ctx));
    typed_operand.emplace(std::move(o));
  }
  RT result = RT::Null{};
  std::vector<TypedCaseWhen> typed_branches;
  typed_branches.reserve(branches.size());
  for (const auto& branch : branches) {
    QUIVEL_TRY_ASSIGN(TypedExpr when, infer_type_with_scope(branch.when, ctx));
    const auto& when_at = when.span.start;
    if (typed_operand) {
      QUIVEL_TRY(check_comparison_op((*typed_operand)->resolved_type, when.resolved_type, when_at.line,
                                     when_at.column));
    } else if (!when.resolved_type.is<RT::Boolean>() && !when.resolved_type.is<RT::Null>()) {
      return std::unexpected(
          PlannerError::type_mismatch("Boolean", when.resolved_type.type_name(), when_at.line, when_at.column));
    }
    QUIVEL_TRY_ASSIGN(TypedExpr then, infer_type_with_scope(branch.then, ctx));
    QUIVEL_TRY_ASSIGN(result,
                      common_case_result_type(result, then.resolved_type, then.span.start.line, then.span.start.column));
    typed_branches.push_back(TypedCaseWhen{std::move(when), std::move(then)});
  }
  std::optional<TypedExprBox> typed_else;
  if (else_expr) {
    QUIVEL_TRY_ASSIGN(TypedExpr e, infer_type_with_scope(**else_expr, ctx));
    QUIVEL_TRY_ASSIGN(result, common_case_result_type(result, e.resolved_type, e.span.start.line, e.span.start.column));
    typed_else.emplace(std::move(e));
  }
  for (auto& branch : typed_branches) coerce_case_result(branch.then, result);
  if (typed_else) coerce_case_result(**typed_else, result);
  return TypedExpr{typed_expr::Case{std::move(typed_operand), std::move(typed_branches), std::move(typed_else)},
                   std::move(result), span};
}

TypeChecker::TypeResult TypeChecker::common_case_result_type(const ResolvedType& running, const ResolvedType& next,
                                                             std::uint64_t line, std::uint64_t column) {
  if (running.is<RT::Null>()) return next;
  if (next.is<RT::Null>() || running == next) return running;
  if (running.is_numeric() && next.is_numeric()) return check_arithmetic_op(running, next, line, column);
  return std::unexpected(PlannerError::type_mismatch(running.type_name(), next.type_name(), line, column));
}

void coerce_case_result(TypedExpr& result, const ResolvedType& result_type) {
  if (result.resolved_type.is<RT::Null>() || result.resolved_type == result_type) return;
  const ast::Span span = result.span;
  result = TypedExpr::cast(std::move(result), result_type, span);
}

}  // namespace quivel_sql
