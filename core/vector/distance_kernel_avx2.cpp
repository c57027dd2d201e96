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

// The four sums of `term` side by side: lane for lane, and tail for tail,
// the additions of the one-pair loops above.
template <class Block, class Tail>
void four_sums(const float* a, const float* const* b, std::size_t n, float* out, Block block, Tail tail) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps(), acc2 = _mm256_setzero_ps(),
         acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(a + i);
    acc0 = block(x, _mm256_loadu_ps(b[0] + i), acc0);
    acc1 = block(x, _mm256_loadu_ps(b[1] + i), acc1);
    acc2 = block(x, _mm256_loadu_ps(b[2] + i), acc2);
    acc3 = block(x, _mm256_loadu_ps(b[3] + i), acc3);
  }
  const __m256 accs[4] = {acc0, acc1, acc2, acc3};
  for (std::size_t k = 0; k < 4; ++k) {
    float sum = reduce(accs[k]);
    for (std::size_t j = i; j < n; ++j) sum += tail(a[j], b[k][j]);
    out[k] = sum;
  }
}

}  // namespace

void dot_four(const float* a, const float* const* b, std::size_t n, float* out) {
  four_sums(
      a, b, n, out, [](__m256 x, __m256 y, __m256 acc) { return _mm256_fmadd_ps(x, y, acc); },
      [](float x, float y) { return x * y; });
}

void squared_distance_four(const float* a, const float* const* b, std::size_t n, float* out) {
  four_sums(
      a, b, n, out,
      [](__m256 x, __m256 y, __m256 acc) {
        const __m256 d = _mm256_sub_ps(x, y);
        return _mm256_fmadd_ps(d, d, acc);
      },
      [](float x, float y) {
        const float d = x - y;
        return d * d;
      });
}

}  // namespace quivel_core::avx2
