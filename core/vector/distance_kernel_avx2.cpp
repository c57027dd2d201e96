// Compiled with -mavx2 -mfma (and without contraction of the scalar tail
// into fused multiply-adds): see distance_kernel_avx2.h.

#include "core/vector/distance_kernel_avx2.h"

#include <immintrin.h>

namespace quivel_core::avx2 {
namespace {

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)).
inline float reduce(__m256 acc) {
  const __m128 pairs = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 halves = _mm_hadd_ps(pairs, pairs);
  return _mm_cvtss_f32(_mm_add_ss(halves, _mm_movehdup_ps(halves)));
}

}  // namespace

float dot(const float* a, const float* b, std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  float sum = reduce(acc);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

float squared_distance(const float* a, const float* b, std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
    acc = _mm256_fmadd_ps(d, d, acc);
  }
  float sum = reduce(acc);
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

float sum_of_squares(const float* a, std::size_t n) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    acc = _mm256_fmadd_ps(x, x, acc);
  }
  float sum = reduce(acc);
  for (; i < n; ++i) sum += a[i] * a[i];
  return sum;
}

namespace {

// K sums side by side: lane for lane, and tail for tail, the additions of
// the one-pair loops above. Eight hide the latency of a fused
// multiply-add (four cycles, two a cycle) that one sum waits on.
template <std::size_t K, class Terms>
void side_by_side(const float* a, const float* const* b, std::size_t n, float* out) {
  // Unrolled, so that the sums stay in registers.
  __m256 acc[K];
#pragma GCC unroll 8
  for (std::size_t k = 0; k < K; ++k) acc[k] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
#pragma GCC unroll 8
    for (std::size_t k = 0; k < K; ++k) acc[k] = Terms::block(x, _mm256_loadu_ps(b[k] + i), acc[k]);
  }
  for (std::size_t k = 0; k < K; ++k) {
    float sum = reduce(acc[k]);
    for (std::size_t j = i; j < n; ++j) sum += Terms::tail(a[j], b[k][j]);
    out[k] = sum;
  }
}

struct Products {
  static __m256 block(__m256 x, __m256 y, __m256 acc) { return _mm256_fmadd_ps(x, y, acc); }
  static float tail(float x, float y) { return x * y; }
};

struct SquaredDifferences {
  static __m256 block(__m256 x, __m256 y, __m256 acc) {
    const __m256 d = _mm256_sub_ps(x, y);
    return _mm256_fmadd_ps(d, d, acc);
  }
  static float tail(float x, float y) {
    const float d = x - y;
    return d * d;
  }
};

}  // namespace

void dot_eight(const float* a, const float* const* b, std::size_t n, float* out) {
  side_by_side<8, Products>(a, b, n, out);
}
void dot_four(const float* a, const float* const* b, std::size_t n, float* out) {
  side_by_side<4, Products>(a, b, n, out);
}
void squared_distance_eight(const float* a, const float* const* b, std::size_t n, float* out) {
  side_by_side<8, SquaredDifferences>(a, b, n, out);
}
void squared_distance_four(const float* a, const float* const* b, std::size_t n, float* out) {
  side_by_side<4, SquaredDifferences>(a, b, n, out);
}

}  // namespace quivel_core::avx2
