#pragma once

// Evaluates expressions column-wise over one record batch. The project and
// filter operators build one evaluator per batch over all the expressions
// of the call (the projection list, or the one predicate); before anything
// is computed it finds the maximal subtrees that occur at least twice
// there, and each of those is computed once for the batch and then shared.
// Nothing is kept from one batch to the next: column fingerprints depend on
// the batch's schema.

#include <cstddef>
#include <memory>
#include <span>

#include <arrow/type_fwd.h>

#include "core/hash_table.h"
#include "dataframe/error.h"
#include "dataframe/expr.h"
#include "dataframe/physical/expr_fingerprint.h"

namespace quivel_dataframe {

class BatchExprEvaluator {
 public:
  // `batch` is borrowed and must outlive the evaluator.
  static BatchExprEvaluator for_expressions(const arrow::RecordBatch& batch, std::span<const Expr* const> exprs);

  // An array of the batch's row count: for a column the batch's own array.
  // Any expression may be evaluated, also one outside the list; failures
  // are never cached.
  Result<std::shared_ptr<arrow::Array>> evaluate(const Expr& expr);

  // For tests: how many nodes were computed rather than found in the cache,
  // and whether `expr` is in the cache.
  std::size_t computed_nodes() const { return computed_nodes_; }
  bool is_cached(const Expr& expr) const;

 private:
  BatchExprEvaluator(const arrow::RecordBatch& batch, ExpressionReusePlan plan)
      : batch_(batch), plan_(std::move(plan)) {}

  Result<std::shared_ptr<arrow::Array>> evaluate_uncached(const Expr& expr);

  const arrow::RecordBatch& batch_;
  ExpressionReusePlan plan_;
  quivel_core::FlatHashMap<ExprFingerprint, std::shared_ptr<arrow::Array>> cache_;
  std::size_t computed_nodes_ = 0;
};

}  // namespace quivel_dataframe
