// ScalarKernel. Compiled with -ffp-contract=off: each product is rounded
// to f32 before it is added, on every target, so its results are those of
// a plain f32 loop in index order.

#include <algorithm>
#include <cmath>

#include "core/vector/distance_kernel.h"

namespace quivel_core {
namespace {

float dot(const float* a, const float* b, std::size_t n) {
  // Minus zero is the start that alters no sum: -0.0 + -0.0 stays -0.0, where +0.0 would turn it
  // into +0.0. With n of 0 the result is -0.0, which still equals 0.0f.
  float acc = -0.0f;
  for (std::size_t i = 0; i < n; ++i) acc += a[i] * b[i];
  return acc;
}

float squared_distance(const float* a, const float* b, std::size_t n) {
  float acc = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = a[i] - b[i];
    acc += d * d;
  }
  return acc;
}

float sum_of_squares(std::span<const float> a) { return dot(a.data(), a.data(), a.size()); }

}  // namespace

float ScalarKernel::cosine(std::span<const float> a, std::span<const float> b) const {
  if (b.empty()) return 0.0f;
  const float d = dot(a.data(), b.data(), std::min(a.size(), b.size()));
  const float sum_a = sum_of_squares(a);
  const float sum_b = sum_of_squares(b);
  // Keeps the division below from a zero divisor, which for an all-zero vector would give NaN. An
  // empty a ends here too.
  if (sum_a == 0.0f || sum_b == 0.0f) return 0.0f;
  // Two roots, not one root of the product: sums of 1e30 each would multiply past the f32 range,
  // while their roots multiply to 1e30.
  return d / (std::sqrt(sum_a) * std::sqrt(sum_b));
}

// For (0, 0) and (3, 4) the sum is 25 and the score -5.
float ScalarKernel::l2(std::span<const float> a, std::span<const float> b) const {
  return -std::sqrt(squared_distance(a.data(), b.data(), std::min(a.size(), b.size())));
}

float ScalarKernel::inner_product(std::span<const float> a, std::span<const float> b) const {
  return dot(a.data(), b.data(), std::min(a.size(), b.size()));
}

Result<std::size_t> ScalarKernel::batch_score(Metric metric, std::span<const float> query,
                                              std::span<const float> matrix, std::size_t dimension,
                                              std::span<float> out) const {
  return score_runs(metric, query, matrix, dimension, out);
}

namespace {
// Initialised at compile time, so other static initialisers can already use it.
constinit const ScalarKernel kScalarKernel;
}  // namespace

const DistanceKernel& scalar_kernel() { return kScalarKernel; }

}  // namespace quivel_core
