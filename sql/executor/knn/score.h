#pragma once

// How near one row's vector is to the query vector, as one number whose
// order decides the result. The arithmetic is fixed to the bit: sums in
// 32-bit floats from -0.0 in index order, 32-bit square roots and cosine
// quotient, then widening to 64 bits before the subtraction from 1 or the
// negation. This file is compiled without contracting a multiply and an add
// into one fused operation, which would round differently.

#include <cstddef>
#include <span>

#include "sql/types/executor_error.h"
#include "sql/planner/knn_optimizer.h"
#include "sql/storage/value.h"

namespace quivel_sql::knn {

// The score of the vector at `position` of `values`: a distance (smaller is
// nearer) or a similarity (larger is nearer), as the query asks. A NULL is
// no vector and fails like any other non-vector value.
ExecutorResult<double> score_row(std::span<const SqlValue> values, std::size_t position,
                                 const knn_optimizer::KnnPattern& query);

}  // namespace quivel_sql::knn
