#pragma once

// The eager projection operator: a `Projection` node over its input's
// batches, one output batch per input batch. Select gives exactly the
// listed expressions (a wildcard expands to every input column); with
// columns keeps every input column and replaces or appends the named ones,
// every expression seeing only the input batch. One evaluator per batch
// over the whole list, so a subtree repeated among the outputs is computed
// once. Fields made here are nullable and carry no metadata.

#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/expr.h"
#include "dataframe/lazy/logical_plan.h"

namespace quivel_dataframe::operators {

// An empty input gives an empty output, whatever the expressions.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> project_batches(
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches, const std::vector<Expr>& exprs, ProjectionKind kind);

}  // namespace quivel_dataframe::operators
