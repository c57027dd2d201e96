#include "sql/executor/query/subquery.h"

#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/planner/operand_walk.h"

namespace quivel_sql::query {

bool contains_subquery(const TypedExpr& expr) {
  if (std::holds_alternative<typed_expr::ScalarSubquery>(expr.kind) ||
      std::holds_alternative<typed_expr::InSubquery>(expr.kind) ||
      std::holds_alternative<typed_expr::Exists>(expr.kind) ||
      std::holds_alternative<typed_expr::Quantified>(expr.kind)) {
    return true;
  }
  bool found = false;
  (void)planner::for_each_operand(expr, [&](const TypedExpr& operand) -> planner::OperandResult {
    found = found || contains_subquery(operand);
    return {};
  });
  return found;
}

ExecutorResult<SqlValue> evaluate_expr_with_subqueries(const ExecutionContext&, const TypedExpr& expr,
                                                       std::span<const SqlValue> row) {
  return evaluator::evaluate(expr, evaluator::EvalContext{row, evaluator::context::current_statement_timestamp()});
}

}  // namespace quivel_sql::query
