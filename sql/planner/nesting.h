#pragma once

// How deep a statement may nest. Planning, the pipeline builder and the
// evaluator recurse once per level of the tree they walk, and a level costs
// each of them a different, build-dependent amount of stack (a derived
// table some fifteen kilobytes of planning, a join five, an operator of an
// expression two), so no single count of levels fits every thread. Those
// walks ask instead, once per level, whether the thread's own stack still
// has a reserve left, and refuse the statement when it has not: the same
// statement plans on a large stack and fails cleanly on a small one.
//
// Many smaller walks cannot fail (the questions the planner asks of an
// expression, copies of plans, key texts); they recurse too, over whatever
// lies below the node they start at. The reserve therefore grows with the
// depth of the statement being planned, measured once as planning starts.
//
// Chains that the planner builds by a loop (the operands of set operations,
// the items of a FROM list, common table expressions that read each other)
// grow the plan without deepening either the planner's recursion or the
// statement; the loops bound the plan they build by kMaxPlanDepth instead.

#include <cstddef>

#include "sql/types/planner_error.h"

namespace quivel_sql {
class LogicalPlan;
namespace ast {
struct Statement;
}
}  // namespace quivel_sql

namespace quivel_sql::planner {

// Whether the calling thread's stack has less than its reserve left.
bool stack_nearly_exhausted();

// The refusal of a statement that nests deeper than the stack allows.
PlannerError stack_depth_error();

// How many expressions, query bodies, FROM items and statements nest one
// inside another in `statement` (a leaf is 1), counted without recursion.
std::size_t statement_depth(const ast::Statement& statement);

// While alive, widens the calling thread's reserve for the walks below
// `statement`; scopes nest, and the widest reserve holds.
class StatementReserve {
 public:
  explicit StatementReserve(const ast::Statement& statement);
  ~StatementReserve();
  StatementReserve(const StatementReserve&) = delete;
  StatementReserve& operator=(const StatementReserve&) = delete;

 private:
  std::size_t previous_;
};

// How many plan nodes a chain built by a loop may nest.
inline constexpr std::size_t kMaxPlanDepth = 256;

// The plan's depth in nodes (a leaf is 1), following the children EXPLAIN
// shows; counting stops once it passes `limit`.
std::size_t plan_depth(const LogicalPlan& plan, std::size_t limit = kMaxPlanDepth);

// How many operands of one UNION or INTERSECT operator in a row the planner
// folds balanced rather than to the left.
inline constexpr std::size_t kBalancedSetOperationRun = 64;

// The refusal of a plan deeper than kMaxPlanDepth.
PlannerError plan_depth_error();

}  // namespace quivel_sql::planner
