#include "core/vector/distance_kernel.h"

#include <cpuid.h>

#include <algorithm>
#include <cmath>

#include "core/vector/distance_kernel_avx2.h"

namespace quivel_core {

void DistanceKernel::l2_each(std::span<const float> query, Vectors vectors, std::span<float> out) const {
  for (std::size_t i = 0; i < vectors.size(); ++i) out[i] = l2(query, vectors[i]);
}

void DistanceKernel::inner_product_each(std::span<const float> query, Vectors vectors, std::span<float> out) const {
  for (std::size_t i = 0; i < vectors.size(); ++i) out[i] = inner_product(query, vectors[i]);
}

Result<std::size_t> DistanceKernel::score_runs(Metric metric, std::span<const float> query,
                                               std::span<const float> matrix, std::size_t dimension,
                                               std::span<float> out) const {
  if (dimension == 0) return fail(Error::InvalidParameter{"dimension", "must be at least 1"});
  std::size_t written = 0;
  for (std::size_t start = 0; start < matrix.size() && written < out.size(); start += dimension) {
    const auto run = matrix.subspan(start, std::min(dimension, matrix.size() - start));
    switch (metric) {
      case Metric::Cosine: out[written] = cosine(query, run); break;
      case Metric::L2: out[written] = l2(query, run); break;
      case Metric::InnerProduct: out[written] = inner_product(query, run); break;
    }
    ++written;
  }
  return written;
}

// The square roots and the division of cosine are single IEEE operations,
// the same in any source; only the sums need the AVX2 loops.
float Avx2Kernel::cosine(std::span<const float> a, std::span<const float> b) const {
  const float d = avx2::dot(a.data(), b.data(), std::min(a.size(), b.size()));
  const float sum_a = avx2::sum_of_squares(a.data(), a.size());
  const float sum_b = avx2::sum_of_squares(b.data(), b.size());
  if (sum_a == 0.0f || sum_b == 0.0f) return 0.0f;
  return d / (std::sqrt(sum_b) * std::sqrt(sum_a));
}

float Avx2Kernel::l2(std::span<const float> a, std::span<const float> b) const {
  return -std::sqrt(avx2::squared_distance(a.data(), b.data(), std::min(a.size(), b.size())));
}

float Avx2Kernel::inner_product(std::span<const float> a, std::span<const float> b) const {
  return avx2::dot(a.data(), b.data(), std::min(a.size(), b.size()));
}

namespace {

// One of the AVX2 loops that add k sums side by side, and the one-pair loop.
using SideBySide = void (*)(const float* a, const float* const* b, std::size_t n, float* out);
using OnePair = float (*)(const float* a, const float* b, std::size_t n);

// The sums of `query` against `vectors` (over the shorter length of each
// pair) into out: groups of up to eight vectors of one length by `eight` or
// `four` (a short group filled up by summing its last vector again: each
// sum is its own, so the copies change none, and they cost no more time
// than the wait on one sum), a vector of a length shared with none beside
// it by `one`.
void sums_in_groups(std::span<const float> query, DistanceKernel::Vectors vectors, std::span<float> out,
                    SideBySide eight, SideBySide four, OnePair one) {
  const auto length = [&](std::size_t j) { return std::min(query.size(), vectors[j].size()); };
  std::size_t i = 0;
  while (i < vectors.size()) {
    const std::size_t n = length(i);
    std::size_t taken = 1;
    while (taken < 8 && i + taken < vectors.size() && length(i + taken) == n) ++taken;
    if (taken == 1) {
      out[i] = one(query.data(), vectors[i].data(), n);
      ++i;
      continue;
    }
    const std::size_t k = taken > 4 ? 8 : 4;
    const float* starts[8];
    for (std::size_t j = 0; j < k; ++j) starts[j] = vectors[i + std::min(j, taken - 1)].data();
    float sums[8];
    (k == 8 ? eight : four)(query.data(), starts, n, sums);
    std::copy_n(sums, taken, &out[i]);
    i += taken;
  }
}

}  // namespace

void Avx2Kernel::l2_each(std::span<const float> query, Vectors vectors, std::span<float> out) const {
  sums_in_groups(query, vectors, out, avx2::squared_distance_eight, avx2::squared_distance_four,
                 avx2::squared_distance);
  // As l2 takes the root of each sum.
  for (float& sum : out.first(vectors.size())) sum = -std::sqrt(sum);
}

void Avx2Kernel::inner_product_each(std::span<const float> query, Vectors vectors, std::span<float> out) const {
  sums_in_groups(query, vectors, out, avx2::dot_eight, avx2::dot_four, avx2::dot);
}

Result<std::size_t> Avx2Kernel::batch_score(Metric metric, std::span<const float> query,
                                            std::span<const float> matrix, std::size_t dimension,
                                            std::span<float> out) const {
  return score_runs(metric, query, matrix, dimension, out);
}

namespace {

bool detect_avx2_fma() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0 || (ecx & bit_FMA) == 0) return false;
  // The operating system must save the SSE and AVX register state (XCR0
  // bits 1 and 2), or the 256-bit registers cannot be used.
  unsigned xcr0_low = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 0x6) != 0x6) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  return (ebx & bit_AVX2) != 0;
}

constinit const Avx2Kernel kAvx2Kernel;

}  // namespace

bool cpu_supports_avx2_fma() {
  static const bool supported = detect_avx2_fma();
  return supported;
}

const DistanceKernel* avx2_kernel() { return cpu_supports_avx2_fma() ? &kAvx2Kernel : nullptr; }

const DistanceKernel& choose_distance_kernel() {
  if (const DistanceKernel* fast = avx2_kernel()) return *fast;
  return scalar_kernel();
}

}  // namespace quivel_core
