#pragma once

// The first optimiser pass: every Filter's predicate moves, whole, as far
// down the plan as it can. Reaching a CSV or Parquet scan it is absorbed
// into the scan, which then filters while reading; it passes a projection
// only when every name it reads means the same column below the projection
// as above it; two filters that meet become one, the lower predicate's
// conjuncts first. Every other kind stops it. Nested concatenations whose
// schemas agree are flattened on the way.

#include <vector>

#include "dataframe/expr.h"
#include "dataframe/lazy/logical_plan.h"

namespace quivel_dataframe {

// Running it on its own result changes nothing.
LogicalPlan predicate_pushdown(LogicalPlan plan);

// Whether a Filter on `predicate` may sit below a projection of `exprs`.
// With columns: no name the predicate reads is one the projection writes.
// Select: the projection holds only column references and aliases, and
// every name the predicate reads is one of its plain column references and
// no alias's output (below the projection such a name would be the input's
// own column, or none).
bool can_push_filter_through_projection(const Expr& predicate, const std::vector<Expr>& exprs, ProjectionKind kind);

// The conjuncts of `expr`: the operands of its top-level ANDs, left to
// right; an AND under any other node is one conjunct.
std::vector<Expr> flatten_and(Expr expr);

// c0 AND (c1 AND (... AND cn)); one conjunct is itself. An empty list is an
// internal fault.
Expr build_and(std::vector<Expr> conjuncts);

// The conjuncts of `first`, then those of `second`, nested to the right.
Expr and_expr(Expr first, Expr second);

}  // namespace quivel_dataframe
