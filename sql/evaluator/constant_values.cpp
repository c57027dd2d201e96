#include "sql/evaluator/constant_values.h"

#include <absl/functional/function_ref.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/nesting.h"
#include "sql/planner/operand_walk.h"
#include "sql/scalar/volatility.h"

namespace quivel_sql::evaluator {

namespace {

namespace te = typed_expr;

bool is_subquery(const TypedExpr& expr) {
  return std::holds_alternative<te::ScalarSubquery>(expr.kind) || std::holds_alternative<te::InSubquery>(expr.kind) ||
         std::holds_alternative<te::Exists>(expr.kind) || std::holds_alternative<te::Quantified>(expr.kind);
}

// Not worth a place: a NULL literal is no work to evaluate.
bool trivial(const TypedExpr& expr) {
  const auto* literal = std::get_if<te::Literal>(&expr.kind);
  return literal != nullptr && std::holds_alternative<ast::literal::Null>(literal->value);
}

// Whether the node reads nothing that changes from row to row, apart
// from its operands.
bool constant_node(const TypedExpr& expr) {
  if (std::holds_alternative<te::ColumnRef>(expr.kind) || is_subquery(expr)) return false;
  if (const auto* call = std::get_if<te::FunctionCall>(&expr.kind)) {
    if (call->over || call->filter || !call->order_by.empty() || call->distinct || call->star) return false;
    if (scalar::is_volatile_function(call->name)) return false;
  }
  return true;
}

// One pass bottom-up: whether `expr` is constant; when it is not, its
// constant operands are handed to `keep` (the constant parts below those
// are theirs). A tree too deep to walk on counts as not constant.
bool collect(const TypedExpr& expr, const absl::FunctionRef<void(const TypedExpr&)> keep) {
  if (planner::stack_nearly_exhausted()) return false;
  bool constant = constant_node(expr);
  std::vector<const TypedExpr*> constant_operands;
  (void)planner::for_each_operand(expr, [&](const TypedExpr& operand) -> planner::OperandResult {
    if (collect(operand, keep)) {
      constant_operands.push_back(&operand);
    } else {
      constant = false;
    }
    return {};
  });
  if (constant) return true;
  for (const TypedExpr* operand : constant_operands) keep(*operand);
  return false;
}

}  // namespace

bool is_constant_expression(const TypedExpr& expr) {
  return collect(expr, [](const TypedExpr&) {});
}

void ConstantValues::add(const TypedExpr& root) {
  auto keep = [&](const TypedExpr& part) {
    if (!trivial(part)) parts_.push_back(Part{&part, std::nullopt});
  };
  if (collect(root, keep)) keep(root);
  std::ranges::sort(parts_, std::less{}, &Part::expr);
  const auto repeated = std::ranges::unique(parts_, std::equal_to{}, &Part::expr);
  parts_.erase(repeated.begin(), repeated.end());
}

std::optional<ExecutorResult<SqlValue>> ConstantValues::lookup(const TypedExpr& expr, const EvalContext& ctx) {
  const auto at = std::ranges::lower_bound(parts_, &expr, std::less{}, &Part::expr);
  if (at == parts_.end() || at->expr != &expr) return std::nullopt;
  if (!at->value) {
    // The part itself reads nothing of the row and holds no kept part.
    const EvalContext plain{ctx.row, ctx.statement_timestamp};
    at->value = evaluate(expr, plain);
  }
  return *at->value;
}

}  // namespace quivel_sql::evaluator
