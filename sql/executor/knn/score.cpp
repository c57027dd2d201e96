/*
 * Scores one stored vector against the query vector under the L2, inner product or cosine metric.
 * score_row first checks that the position exists, that a vector is there and that both lengths
 * agree. The helpers rely on that last check, since they index both vectors by the length of the
 * first. The metric's natural sense is then kept or reversed to give the direction the query asked
 * for.
 */
#include "sql/executor/knn/score.h"

#include <cmath>
#include <utility>
#include <vector>

#include "core/internal_fault.h"
#include "sql/evaluator/evaluator.h"

namespace quivel_sql::knn {

namespace {

using vector_ops::VectorMetric;

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  // Adding x to -0.0 gives x exactly, even when x is -0.0, whereas a start of 0.0 would turn that
  // sum into 0.0.
  float sum = -0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

float l2_distance(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = -0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

// Each error built from its case in one expression: GCC 12 reads the moves
// of a VectorError or EvaluationError passed on by value as reads of
// uninitialised strings.
std::unexpected<ExecutorError> dimension_mismatch(std::size_t column, std::size_t query) {
  return std::unexpected<ExecutorError>(
      ExecutorError::Evaluation{EvaluationError::Vector{VectorError::DimensionMismatch{column, query}}});
}

std::unexpected<ExecutorError> zero_norm() {
  return std::unexpected<ExecutorError>(
      ExecutorError::Evaluation{EvaluationError::Vector{VectorError::ZeroNormVector{}}});
}

ExecutorResult<float> cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  const float aa = dot(a, a);
  const float bb = dot(b, b);
  // Tiny vectors can end here too: a lone component of 1e-30 squares to 1e-60, which underflows to
  // zero in 32 bits.
  if (aa == 0.0f || bb == 0.0f) return zero_norm();
  return dot(a, b) / (std::sqrt(aa) * std::sqrt(bb));
}

}  // namespace

ExecutorResult<double> score_row(std::span<const SqlValue> values, std::size_t position,
                                 const knn_optimizer::KnnPattern& query) {
  if (position >= values.size()) {
    return std::unexpected<ExecutorError>(ExecutorError::Evaluation{EvaluationError::InvalidColumnReference{position}});
  }
  const auto* vector = values[position].get_if<SqlValue::Vector>();
  if (vector == nullptr) return evaluator::value_mismatch("VECTOR", values[position]);
  const std::vector<float>& a = vector->value;
  const std::vector<float>& b = query.query_vector;
  if (a.size() != b.size()) return dimension_mismatch(a.size(), b.size());

  const bool similarity = query.is_similarity;
  switch (query.metric) {
    case VectorMetric::L2: {
      const double distance = l2_distance(a, b);
      return similarity ? -distance : distance;
    }
    case VectorMetric::Inner: {
      const double product = dot(a, b);
      // Products 3 and 5 become distances -3 and -5, so the larger product still counts as nearer.
      return similarity ? product : -product;
    }
    case VectorMetric::Cosine: {
      auto cosine = cosine_similarity(a, b);
      if (!cosine) return std::unexpected(std::move(cosine).error());
      const double widened = *cosine;
      // A cosine of 0.25 stays 0.25 as a similarity and becomes 0.75 as a distance.
      return similarity ? widened : 1.0 - widened;
    }
  }
  quivel_core::internal_fault("vector metric out of range");
}

}  // namespace quivel_sql::knn
