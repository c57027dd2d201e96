#pragma once

// A query for the k rows of one table nearest to a constant vector, as the
// nearest-neighbour path answers it: what the planner's pattern says, with
// the scan's SELECT list and WHERE predicate beside it.

#include <optional>

#include "sql/planner/knn_optimizer.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::knn {

struct KnnContext {
  knn_optimizer::KnnPattern pattern;
  Projection projection;
  std::optional<TypedExpr> filter;
};

// The context of a plan of exactly the shape Limit over Sort over an
// optional Filter over Scan that the planner recognises as a
// nearest-neighbour query; none for every other plan. Reads the plan only.
std::optional<KnnContext> extract_knn_context(const LogicalPlan& plan);

}  // namespace quivel_sql::knn
