/*
 * Computes vector lengths, distances and similarities for SQL calls. The two metric functions
 * first pass their arguments through operands, which checks them and yields borrowed vectors of
 * equal, non-zero length, and then switch on the metric. The arithmetic helpers rely on that check
 * and do not compare lengths themselves. Results are worked out in 32-bit floats and widened to
 * Double at the end.
 */
#include "sql/evaluator/vector_functions.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/internal_fault.h"
#include "sql/evaluator/evaluator.h"
#include "sql/types/vector.h"

namespace quivel_sql::evaluator::vector_functions {

namespace {

using vector_ops::VectorError;
using vector_ops::VectorMetric;
using Floats = std::vector<float>;

// Out of line and by reference: GCC 12 misreads the nested variant moves
// inlined into every caller as reads of uninitialised strings.
[[gnu::noinline]] std::unexpected<ExecutorError> vector_fail(const VectorError& e) {
  return fail(EvaluationError::Vector{e});
}

// Reads b up to a's length, so b must be at least as long; operands ensures this for calls with
// two vectors. Empty input gives 0.
float dot(const Floats& a, const Floats& b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

float squared_norm(const Floats& a) { return dot(a, a); }

// For (0, 0) and (3, 4) the sum is 9 + 16 = 25 and the result 5. Needs equal lengths, as dot does.
float l2_distance(const Floats& a, const Floats& b) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

ExecutorResult<float> cosine_similarity(const Floats& a, const Floats& b) {
  const float na = squared_norm(a);
  const float nb = squared_norm(b);
  // A zero norm would make the division below 0 / 0. Very small elements land here too: 1e-30
  // squared is below the smallest 32-bit float and becomes 0.
  if (na == 0.0f || nb == 0.0f) return vector_fail(VectorError::ZeroNormVector{});
  // Taking the roots before multiplying keeps the divisor in range: two squared norms of 1e20
  // would multiply to 1e40, which a 32-bit float cannot hold.
  return dot(a, b) / (std::sqrt(na) * std::sqrt(nb));
}

// Borrowed pointers into the argument values, valid only while those values live unchanged.
struct Operands {
  const Floats* a;
  const Floats* q;
  VectorMetric metric;
};

// The order of the tests decides which error is reported when several arguments are wrong. A NULL
// argument is an error here, whereas vector_dims and vector_norm return NULL for it.
ExecutorResult<Operands> operands(std::span<SqlValue> values) {
  if (values.size() != 3) return vector_fail(VectorError::ArgumentCountMismatch{values.size()});
  const auto* a = values[0].get_if<SqlValue::Vector>();
  if (a == nullptr) return vector_fail(VectorError::TypeMismatch{});
  const auto* q = values[1].get_if<SqlValue::Vector>();
  if (q == nullptr) return vector_fail(VectorError::InvalidVectorLiteral{"second argument must be vector literal"});
  if (q->value.empty()) return vector_fail(VectorError::InvalidVectorLiteral{"empty vector literal not allowed"});
  const auto* text = values[2].get_if<SqlValue::Text>();
  if (text == nullptr) {
    return vector_fail(
        VectorError::InvalidMetric{std::string(values[2].type_name()), "third argument must be string"});
  }
  const auto metric = vector_ops::parse_metric(text->value);
  if (!metric) return vector_fail(metric.error());
  // Comes after the test for an empty query vector, so an empty first vector is refused here as a
  // mismatch.
  if (a->value.size() != q->value.size()) {
    return vector_fail(VectorError::DimensionMismatch{a->value.size(), q->value.size()});
  }
  return Operands{&a->value, &q->value, *metric};
}

constexpr ScalarBinding kBindings[] = {
    {"vector_similarity", &vector_similarity},
    {"vector_distance", &vector_distance},
    {"vector_dims", &vector_dims},
    {"vector_norm", &vector_norm},
};

}  // namespace

std::span<const ScalarBinding> bindings() { return kBindings; }

ExecutorResult<SqlValue> vector_dims(std::span<SqlValue> values) {
  if (values.empty() || values[0].is_null()) return SqlValue{};
  const auto* v = values[0].get_if<SqlValue::Vector>();
  if (v == nullptr) return vector_fail(VectorError::TypeMismatch{});
  // The count must fit the 32-bit Integer result, or the cast below would change it.
  if (v->value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail(EvaluationError::IntegerOverflow{});
  }
  return SqlValue::integer(static_cast<std::int32_t>(v->value.size()));
}

// Sum and root are 32-bit, so the Double holds no more precision than a float. (3, 4) gives 5.
ExecutorResult<SqlValue> vector_norm(std::span<SqlValue> values) {
  if (values.empty() || values[0].is_null()) return SqlValue{};
  const auto* v = values[0].get_if<SqlValue::Vector>();
  if (v == nullptr) return vector_fail(VectorError::TypeMismatch{});
  return SqlValue::float64(std::sqrt(squared_norm(v->value)));
}

// Inner is negated because a larger product means nearer: (1, 2) and (3, 4) have the product 11
// and the distance -11. Cosine distance runs from about 0 for the same direction to about 2 for
// opposite ones.
ExecutorResult<SqlValue> vector_distance(std::span<SqlValue> values) {
  auto ops = operands(values);
  if (!ops) return std::unexpected(std::move(ops).error());
  switch (ops->metric) {
    case VectorMetric::L2: return SqlValue::float64(l2_distance(*ops->a, *ops->q));
    case VectorMetric::Inner: return SqlValue::float64(-dot(*ops->a, *ops->q));
    case VectorMetric::Cosine: {
      auto sim = cosine_similarity(*ops->a, *ops->q);
      if (!sim) return std::unexpected(std::move(sim).error());
      return SqlValue::float64(1.0 - static_cast<double>(*sim));
    }
  }
  quivel_core::internal_fault("vector metric out of range");
}

// Mirrors vector_distance with the order reversed: an L2 distance of 5 becomes -5, while the inner
// product and the cosine are returned as they are.
ExecutorResult<SqlValue> vector_similarity(std::span<SqlValue> values) {
  auto ops = operands(values);
  if (!ops) return std::unexpected(std::move(ops).error());
  switch (ops->metric) {
    case VectorMetric::L2: return SqlValue::float64(-l2_distance(*ops->a, *ops->q));
    case VectorMetric::Inner: return SqlValue::float64(dot(*ops->a, *ops->q));
    case VectorMetric::Cosine: {
      auto sim = cosine_similarity(*ops->a, *ops->q);
      if (!sim) return std::unexpected(std::move(sim).error());
      return SqlValue::float64(*sim);
    }
  }
  quivel_core::internal_fault("vector metric out of range");
}

}  // namespace quivel_sql::evaluator::vector_functions
