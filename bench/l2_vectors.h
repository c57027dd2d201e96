#pragma once

// The vectors the nearest-neighbour benchmarks search, the same in every
// program so that their rates compare, and the floor each measures its
// search against: a plain loop of 32-bit float L2 scores over the vectors
// held in one contiguous array, keeping the best score.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace quivel_bench {

inline std::uint64_t mix_bits(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Element d of vector i, in [-1, 1).
template <std::uint32_t Dims>
float vector_element(std::uint64_t i, std::uint32_t d) {
  const std::uint64_t bits = mix_bits(i * Dims + d) >> 40;
  return static_cast<float>(bits) / static_cast<float>(1 << 23) - 1.0f;
}

template <std::uint32_t Dims>
std::vector<float> vector_of(std::uint64_t i) {
  std::vector<float> v(Dims);
  for (std::uint32_t d = 0; d < Dims; ++d) v[d] = vector_element<Dims>(i, d);
  return v;
}

// The floor's timed loop over the `rows` vectors of `flat`, counted in
// vectors. The element count is a compile-time constant, so the compiler
// unrolls and vectorises the inner loop as it would a hand-written one.
template <std::uint32_t Dims>
void l2_scoring_floor(benchmark::State& state, const std::vector<float>& flat, const std::vector<float>& query,
                      std::size_t rows) {
  const float* q = query.data();
  for (auto _ : state) {
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < rows; ++i) {
      const float* a = flat.data() + i * Dims;
      float sum = -0.0f;
      for (std::uint32_t d = 0; d < Dims; ++d) {
        const float diff = a[d] - q[d];
        sum += diff * diff;
      }
      best = std::min(best, std::sqrt(sum));
    }
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

}  // namespace quivel_bench
