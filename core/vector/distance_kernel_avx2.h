#pragma once

// The AVX2 and FMA loops behind Avx2Kernel, in a source compiled for those
// instructions. Plain pointers and counts only, so that no inline function
// of a shared header is compiled here for AVX2 and then picked by the
// linker for code that runs on any processor. Call them only after
// cpu_supports_avx2_fma() said yes.

#include <cstddef>

namespace quivel_core::avx2 {

// sum a_i b_i over n elements.
float dot(const float* a, const float* b, std::size_t n);
// sum (a_i - b_i)^2 over n elements.
float squared_distance(const float* a, const float* b, std::size_t n);
// sum a_i^2 over n elements.
float sum_of_squares(const float* a, std::size_t n);
// dot and squared_distance of `a` against b[0..k-1] (k of 8 or 4), each
// over n elements, into out[0..k-1]: the k sums side by side, each as the
// one-pair loop adds it.
void dot_eight(const float* a, const float* const* b, std::size_t n, float* out);
void dot_four(const float* a, const float* const* b, std::size_t n, float* out);
void squared_distance_eight(const float* a, const float* const* b, std::size_t n, float* out);
void squared_distance_four(const float* a, const float* const* b, std::size_t n, float* out);

}  // namespace quivel_core::avx2
