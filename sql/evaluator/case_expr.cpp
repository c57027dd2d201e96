/*
 * Evaluates CASE lazily: the operand once, then each WHEN in order until one selects its branch,
 * and then that branch's THEN alone, so an error in a later branch does not surface.
 */
#include "sql/evaluator/case_expr.h"

#include "sql/evaluator/binary_op.h"
#include "sql/evaluator/evaluator.h"
#include "sql/evaluator/predicate.h"

namespace quivel_sql::evaluator::case_expr {

namespace {

// Whether a searched WHEN selects its branch.
ExecutorResult<bool> selects(const SqlValue& when) {
  // An unknown condition passes on to the next branch.
  if (when.is_null()) return false;
  if (const auto* b = when.get_if<SqlValue::Boolean>()) return b->value;
  return std::unexpected(predicate::non_boolean(when));
}

}  // namespace

ExecutorResult<SqlValue> evaluate_case(const typed_expr::Case& expr, const EvalContext& ctx) {
  std::optional<SqlValue> operand;
  if (expr.operand) {
    auto v = evaluate(**expr.operand, ctx);
    if (!v) return v;
    operand = std::move(*v);
  }
  for (const auto& branch : expr.branches) {
    auto when = evaluate(branch.when, ctx);
    if (!when) return when;
    bool selected = false;
    if (operand) {
      auto eq = binary_op::compare(*operand, *when, ast::BinaryOp::Eq);
      if (!eq) return std::unexpected(std::move(eq).error());
      // Only a held TRUE selects: with a NULL operand no WHEN matches, not even WHEN NULL.
      selected = *eq == true;
    } else {
      auto s = selects(*when);
      if (!s) return std::unexpected(std::move(s).error());
      selected = *s;
    }
    if (selected) return evaluate(branch.then, ctx);
  }
  if (expr.else_expr) return evaluate(**expr.else_expr, ctx);
  // No branch matched and there is no ELSE.
  return SqlValue{};
}

}  // namespace quivel_sql::evaluator::case_expr
