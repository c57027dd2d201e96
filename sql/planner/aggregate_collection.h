#pragma once

// The aggregate calls of one grouped query block, gathered from its typed
// SELECT items, HAVING (QUALIFY) and ORDER BY keys in that order: one
// entry per distinct signature, at the position of its first appearance.
// The positions order the aggregate columns of the Aggregate node.

#include <cstddef>
#include <expected>
#include <optional>
#include <vector>

#include "sql/planner/aggregate_expr.h"
#include "sql/planner/aggregate_signature.h"
#include "sql/types/planner_error.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::planner {

// Created empty for a block; list and map grow together and nothing is
// removed. The map gives each collected signature its list position.
struct AggregateCollection {
  std::vector<AggregateExpr> aggregates;
  AggregateMap signatures;
};

// Checks and builds every aggregate call of `expr` outside subqueries and
// appends those not collected yet. On an error what was appended before it
// stays; the caller drops the block.
PlannerResult<void> collect_aggregates_from_typed_expr(const TypedExpr& expr, AggregateCollection& collection);

// The same for one item of a block (a SELECT-list column, an ORDER BY
// key), which also gives, when the item is itself an aggregate call
// holding no GROUPING call, the position of the aggregate it is: the one
// its signature finds in the collection's map while the item stays as it
// is. None otherwise.
PlannerResult<std::optional<std::size_t>> collect_aggregates_from_item(const TypedExpr& expr,
                                                                       AggregateCollection& collection);

}  // namespace quivel_sql::planner
