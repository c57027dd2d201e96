#pragma once

// Recognises a finished plan as a nearest-neighbour query: the first k rows
// of one table ordered by the distance (or similarity) between a vector
// column and a constant vector. The vector fast path answers such a plan
// from the index instead of sorting every row; this only inspects the plan.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/types/vector.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/typed_expr.h"

namespace quivel_sql::knn_optimizer {

struct KnnPattern {
  std::string table_name;
  std::string column_name;
  std::vector<float> query_vector;  // never empty
  std::uint64_t k = 0;
  bool is_similarity = false;
  bool descending = false;
  vector_ops::VectorMetric metric = vector_ops::VectorMetric::Cosine;
};

std::optional<KnnPattern> detect_knn_pattern(const LogicalPlan& plan);

// The column of a reference resolved to `table` (names compared byte for byte).
std::optional<std::string> extract_column_name(const TypedExpr& expr, std::string_view table);
// A non-empty vector literal's elements, each rounded to the nearest float.
std::optional<std::vector<float>> extract_query_vector(const TypedExpr& expr);
// The metric a string literal names.
std::optional<vector_ops::VectorMetric> extract_metric(const TypedExpr& expr);

}  // namespace quivel_sql::knn_optimizer
