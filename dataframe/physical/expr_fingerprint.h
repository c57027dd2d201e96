#pragma once

// Structural identities of expressions against one batch's schema, so that
// a subtree repeated among an operator's expressions is computed once per
// batch. Two expressions share a fingerprint exactly when they are the
// same tree once aliases are stripped and every column they name has the
// same type and nullability in the schema. A column the schema lacks, an
// aggregation and the wildcard have none, and neither has any tree above
// them: those are never shared.

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include <arrow/type_fwd.h>

#include "core/hash_table.h"
#include "dataframe/expr.h"

namespace quivel_dataframe {

// column(name="a",type=Int64,nullable=true), literal(i64=1),
// binary(Add,column(...),literal(i64=1)), ...
using ExprFingerprint = std::string;

using FingerprintCounts = quivel_core::FlatHashMap<ExprFingerprint, std::size_t>;
using FingerprintSet = quivel_core::FlatHashSet<ExprFingerprint>;

std::optional<ExprFingerprint> expression_fingerprint(const Expr& expr, const arrow::Schema& schema);

// Counts every node of `expr` that has a fingerprint (an alias itself is
// not counted), walking into the children of every node either way.
void collect_fingerprints(const Expr& expr, const arrow::Schema& schema, FingerprintCounts& counts);

// Adds the nodes counted twice or more whose ancestors were not: the
// maximal repeated subtrees, without their own repeated parts.
void collect_maximal_reusable_fingerprints(const Expr& expr, const arrow::Schema& schema,
                                           const FingerprintCounts& counts, FingerprintSet& reusable);

// The maximal repeated subtrees of one operator's expression list.
struct ExpressionReusePlan {
  FingerprintSet reusable;

  static ExpressionReusePlan for_expressions(std::span<const Expr* const> exprs, const arrow::Schema& schema);
};

}  // namespace quivel_dataframe
