#pragma once

// The vector functions over VECTOR values (32-bit floats): vector_dims,
// vector_norm, vector_distance and vector_similarity. Sums accumulate in
// 32-bit floats in element order, as the vector index computes them, so a
// distance here ranks rows exactly as an index search does.

#include <span>

#include "sql/evaluator/registry.h"

namespace quivel_sql::evaluator::vector_functions {

std::span<const ScalarBinding> bindings();

// NULL, or the element count as an Integer.
ExecutorResult<SqlValue> vector_dims(std::span<SqlValue> values);
// NULL, or the Euclidean length as a Double.
ExecutorResult<SqlValue> vector_norm(std::span<SqlValue> values);
// (vector, query vector, metric text): smaller is nearer.
ExecutorResult<SqlValue> vector_distance(std::span<SqlValue> values);
// (vector, query vector, metric text): larger is nearer.
ExecutorResult<SqlValue> vector_similarity(std::span<SqlValue> values);

}  // namespace quivel_sql::evaluator::vector_functions
