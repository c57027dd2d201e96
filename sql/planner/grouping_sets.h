#pragma once

// GROUP BY as the Aggregate node needs it: the typed group keys and, with
// ROLLUP, CUBE or GROUPING SETS, one 64-bit mask per grouping set. In a
// mask over K keys, bit K-1-p is set when key p is not in the set, so the
// set of every key is 0 and the empty set 2^K-1; the aggregate operator
// writes the same value into each row's grouping id.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/types/planner_error.h"
#include "sql/planner/type_checker.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::planner {

inline constexpr std::size_t kMaxCubeExpressions = 12;
inline constexpr std::size_t kMaxGroupingSets = 4096;
inline constexpr std::size_t kMaxGroupingColumns = 63;

struct ExpandedGroupBy {
  // Column references, in the order first met.
  std::vector<TypedExpr> keys;
  // Absent for plain grouping and for a block without GROUP BY. Sets are
  // never merged: two equal masks each produce their own rows.
  std::optional<std::vector<std::uint64_t>> grouping_sets;
};

// A group key: typed against the scopes, holding no aggregate, and a
// plain column reference.
PlannerResult<TypedExpr> type_group_key_with_scope(const TypeChecker& checker, const ast::Expr& expr,
                                                   const ScopeContext& ctx);

// The block's GROUP BY items, in written order. Plain grouping keeps every
// key as written, duplicates included; with grouping sets a key written
// twice is one key.
PlannerResult<ExpandedGroupBy> expand_group_by_items(const TypeChecker& checker, const ast::Select& select,
                                                     const ScopeContext& ctx);

}  // namespace quivel_sql::planner
