#pragma once

// The values of one window call over one partition. The window operator
// sorts its input by the partition keys and the window's ORDER BY, cuts it
// into partitions and calls evaluate_partition once per partition; each
// row's value goes into the call's output list at the row's input
// position, which is its row id, so a window call never reorders rows.
//
// Ranking, CUME_DIST, NTILE, LAG/LEAD and aggregates over the default frame
// are single passes. Explicit frames are computed naively (a RANGE
// boundary scans its partition from the start, a framed aggregate refeeds
// every row of every frame into a fresh accumulator), and two budgets per
// window call bound that quadratic work. Outputs and accumulators are
// counted in the operator's WindowMemory.

#include <cstdint>
#include <span>
#include <vector>

#include "sql/evaluator/constant_values.h"
#include "sql/types/executor_error.h"
#include "sql/executor/query/window_memory.h"
#include "sql/executor/row.h"
#include "sql/planner/aggregate_expr.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::query {

// Both budgets of one window call: RANGE boundary probes (charged as 3 n²
// per partition) and the rows fed to framed aggregates.
inline constexpr std::uint64_t kWindowFrameBudget = 1'000'000;

// Shared by all partitions of one window call; the operator starts each
// call at zero.
struct WindowBudgets {
  std::uint64_t probes = 0;
  std::uint64_t visits = 0;
};

// Fills the outputs of the partition's rows. `partition` is in window
// order, every row's id its position in `outputs`. With `constants` (made
// by window_constants) the constant parts are evaluated once for all the
// partitions.
ExecutorResult<void> evaluate_partition(const WindowExpr& window, std::span<const Row> partition,
                                        std::vector<SqlValue>& outputs, WindowBudgets& budgets,
                                        WindowMemory& memory, evaluator::ConstantValues* constants = nullptr);

// The values of `exprs` over one row, in order; the partition keys.
ExecutorResult<std::vector<SqlValue>> evaluate_exprs(std::span<const SqlValue> row,
                                                     std::span<const TypedExpr> exprs,
                                                     evaluator::ConstantValues* constants = nullptr);

// The constant parts of a window call's partition and order keys and of
// its function's arguments.
evaluator::ConstantValues window_constants(const WindowExpr& window);

}  // namespace quivel_sql::query
