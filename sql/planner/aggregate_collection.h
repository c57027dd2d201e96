#pragma once

// The aggregate calls of one grouped query block, gathered from its typed
// SELECT items, HAVING (QUALIFY) and ORDER BY keys in that order: one
// entry per distinct signature, at the position of its first appearance.
// The positions order the aggregate columns of the Aggregate node.

#include <expected>
#include <vector>

#include "sql/planner/aggregate_expr.h"
#include "sql/planner/aggregate_signature.h"
#include "sql/planner/error.h"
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
std::expected<void, PlannerError> collect_aggregates_from_typed_expr(const TypedExpr& expr,
                                                                   AggregateCollection& collection);

}  // namespace quivel_sql::planner
