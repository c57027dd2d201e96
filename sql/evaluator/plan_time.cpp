/*
 * Evaluates a constant expression with a context that carries only the statement timestamp, and
 * reduces the value to what a planner reads: null, one integer type, or debug text for the rest. A
 * failed evaluation comes back as its message.
 */
#include "sql/evaluator/plan_time.h"

#include "sql/evaluator/evaluator.h"
#include "sql/planner/logical_plan.h"

namespace quivel_sql::evaluator {

namespace {

class ConstantEvaluation final : public PlanTimeEvaluation {
 public:
  std::expected<Value, std::string> evaluate_constant(const TypedExpr& expr) const override {
    const EvalContext ctx{{}, context::current_statement_timestamp()};
    auto value = evaluate(expr, ctx);
    if (!value) return std::unexpected(value.error().message());
    if (value->is_null()) return Null{};
    // Integer and BigInt both become the planner's Integer.
    if (const auto* i = value->get_if<SqlValue::Integer>()) return Integer{i->value};
    if (const auto* b = value->get_if<SqlValue::BigInt>()) return Integer{b->value};
    return Other{value->debug_text()};
  }
};

}  // namespace

const PlanTimeEvaluation& plan_time_evaluation() {
  static const ConstantEvaluation evaluation;
  return evaluation;
}

}  // namespace quivel_sql::evaluator
