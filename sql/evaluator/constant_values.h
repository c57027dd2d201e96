#pragma once

// The parts of an expression that read no column, run no subquery and call
// nothing volatile give the same value, or the same error, on every row of
// a statement: a bound of BETWEEN or of a comparison read from its literal
// text, a CAST of a literal, an arithmetic of literals. An operator that
// evaluates one expression tree row after row keeps one of these beside it,
// so that each such part is evaluated at its first use and then reused;
// parts no row reaches are never evaluated, and a part that fails fails
// again, with the same error, wherever it is reached.
//
// The tree must outlive the values and stay where it is: parts are known by
// their address. One evaluation at a time; nothing here is shared between
// threads.

#include <cstddef>
#include <optional>
#include <vector>

#include "sql/types/executor_error.h"
#include "sql/planner/typed_expr.h"
#include "sql/storage/value.h"

namespace quivel_sql::evaluator {

struct EvalContext;

// Whether `expr` gives one value per statement: no column reference, no
// subquery, no aggregate or window call, no volatile call anywhere in it.
bool is_constant_expression(const TypedExpr& expr);

class ConstantValues {
 public:
  ConstantValues() = default;
  // The largest constant parts of `root` (itself when it is constant).
  // NULL literals and plain column references are left out: they cost
  // nothing to evaluate.
  explicit ConstantValues(const TypedExpr& root) { add(root); }
  // The same over several trees evaluated in one place (the columns of a
  // projection).
  void add(const TypedExpr& root);

  bool empty() const { return parts_.empty(); }

  // The value of `expr` when it is one of the kept parts: evaluated now on
  // its first use and kept, else the kept value or error. None for any
  // other expression.
  std::optional<ExecutorResult<SqlValue>> lookup(const TypedExpr& expr, const EvalContext& ctx);

 private:
  struct Part {
    const TypedExpr* expr;
    std::optional<ExecutorResult<SqlValue>> value;
  };
  // In address order, searched by halving: every node an evaluation passes
  // asks, and a long IN list holds a part per item.
  std::vector<Part> parts_;
};

}  // namespace quivel_sql::evaluator
