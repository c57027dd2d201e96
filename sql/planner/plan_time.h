#pragma once

// PlanTimeEvaluation: the one thing planning asks of expression
// evaluation. Some values are fixed while planning (the LIMIT, OFFSET and
// FETCH counts), yet the planner sits below the evaluator, so whoever
// plans hands it this interface; the evaluator's own implementation is
// evaluator::plan_time_evaluation().

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "sql/planner/typed_expr.h"

namespace quivel_sql {

class PlanTimeEvaluation {
 public:
  struct Null {};
  struct Integer {
    std::int64_t value;
  };
  // A value of any other kind, by its debug text.
  struct Other {
    std::string debug_text;
  };
  using Value = std::variant<Null, Integer, Other>;

  // The value of `expr`, which refers to no column and holds no subquery,
  // aggregate or window call: evaluated once over an empty row at the
  // statement's instant. An Integer or BigInt comes back as Integer; the
  // error is the evaluation error's message.
  virtual std::expected<Value, std::string> evaluate_constant(const TypedExpr& expr) const = 0;

 protected:
  PlanTimeEvaluation() = default;
  PlanTimeEvaluation(const PlanTimeEvaluation&) = default;
  PlanTimeEvaluation& operator=(const PlanTimeEvaluation&) = default;
  ~PlanTimeEvaluation() = default;
};

}  // namespace quivel_sql
