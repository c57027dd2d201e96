#pragma once

// What a streaming operator may allocate, known before it runs: the type
// an expression yields over a schema, and an upper bound of the bytes its
// evaluation over one batch allocates. A fresh array counts as its values,
// a validity bitmap and 2,048 bytes of fixed overhead; string bytes come
// from the batch's real string columns, so the bound holds for the batch at
// hand. Expressions without a bound (aggregations, functions) are refused.

#include <cstdint>
#include <memory>

#include <arrow/type_fwd.h>

#include "dataframe/error.h"
#include "dataframe/expr.h"

namespace quivel_dataframe {

Result<std::shared_ptr<arrow::DataType>> infer_expression_dtype(const Expr& expr, const arrow::Schema& schema);

Result<std::uint64_t> expression_upper_bound(const Expr& expr, const arrow::RecordBatch& batch);

// The UTF-8 bytes `expr` contributes to a concatenated string over `batch`.
Result<std::uint64_t> string_value_upper_bound(const Expr& expr, const arrow::RecordBatch& batch);

}  // namespace quivel_dataframe
