#pragma once

// Distance kernels: how the HNSW graph scores one vector against another.
// Every score is a similarity, larger meaning closer: cosine similarity,
// the Euclidean distance negated (not squared), and the inner product.
//
// Two implementations sit behind one interface: ScalarKernel, which runs
// anywhere and adds its terms strictly in index order, and Avx2Kernel,
// which folds 8 floats per step with fused multiply-adds. They add in
// different orders, so their results may differ in the last bits; a graph
// picks one when it is made and keeps it, so scores within one graph stay
// consistent. No stored record holds a score, so the choice never shows in
// stored data.
//
// The AVX2 code lives in a source of its own compiled for AVX2 and FMA,
// and nothing reaches it before the processor was asked (once per
// process) whether it has both: avx2_kernel() hands it out only then.
//
// The kernels hold no state, never allocate and write nothing but their
// result; one shared instance of each serves every graph.

#include <cstddef>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/vector/metric.h"

namespace quivel_core {

class DistanceKernel {
 public:
  // dot(a, b) / (|a| |b|), in [-1, 1]; 0 when either norm is 0. For
  // vectors of unequal length the products run over the shorter one and
  // each norm over its whole vector.
  virtual float cosine(std::span<const float> a, std::span<const float> b) const = 0;
  // -sqrt(sum of (a_i - b_i)^2) over the shorter length.
  virtual float l2(std::span<const float> a, std::span<const float> b) const = 0;
  // sum of a_i b_i over the shorter length.
  virtual float inner_product(std::span<const float> a, std::span<const float> b) const = 0;
  // Scores `query` under `metric` against each consecutive run of
  // `dimension` values of `matrix`, the i-th score into out[i]; stops when
  // the runs or the slots run out, and scores a short last run over its
  // own length. Returns how many scores it wrote. A zero dimension is
  // refused with InvalidParameter.
  virtual Result<std::size_t> batch_score(Metric metric, std::span<const float> query, std::span<const float> matrix,
                                          std::size_t dimension, std::span<float> out) const = 0;

  // l2 and inner_product of `query` against each of `vectors`, the i-th
  // score into out[i] (as many as there are vectors), each exactly what the
  // one-pair form gives: a search scoring a node's neighbours lets a kernel
  // overlap several sums, each of which waits on its own last addition.
  // This default scores them one by one.
  using Vectors = std::span<const std::span<const float>>;
  virtual void l2_each(std::span<const float> query, Vectors vectors, std::span<float> out) const;
  virtual void inner_product_each(std::span<const float> query, Vectors vectors, std::span<float> out) const;

  // "scalar" or "avx2", for reports.
  virtual std::string_view name() const = 0;

 protected:
  constexpr DistanceKernel() = default;
  // Never destroyed through the interface; trivial, so the shared
  // instances need no teardown.
  ~DistanceKernel() = default;

  // batch_score over this kernel's single-pair operations.
  Result<std::size_t> score_runs(Metric metric, std::span<const float> query, std::span<const float> matrix,
                                 std::size_t dimension, std::span<float> out) const;
};

// One f32 accumulator starting at -0.0; each term a product (or squared
// difference) rounded to f32 before it is added, in index order, with no
// fused multiply-add.
class ScalarKernel final : public DistanceKernel {
 public:
  constexpr ScalarKernel() = default;
  float cosine(std::span<const float> a, std::span<const float> b) const override;
  float l2(std::span<const float> a, std::span<const float> b) const override;
  float inner_product(std::span<const float> a, std::span<const float> b) const override;
  Result<std::size_t> batch_score(Metric metric, std::span<const float> query, std::span<const float> matrix,
                                  std::size_t dimension, std::span<float> out) const override;
  std::string_view name() const override { return "scalar"; }
};

// 8-lane blocks folded with one fused multiply-add each, the lanes reduced
// as ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)), then the remaining
// elements added one at a time.
class Avx2Kernel final : public DistanceKernel {
 public:
  constexpr Avx2Kernel() = default;
  float cosine(std::span<const float> a, std::span<const float> b) const override;
  float l2(std::span<const float> a, std::span<const float> b) const override;
  float inner_product(std::span<const float> a, std::span<const float> b) const override;
  Result<std::size_t> batch_score(Metric metric, std::span<const float> query, std::span<const float> matrix,
                                  std::size_t dimension, std::span<float> out) const override;
  void l2_each(std::span<const float> query, Vectors vectors, std::span<float> out) const override;
  void inner_product_each(std::span<const float> query, Vectors vectors, std::span<float> out) const override;
  std::string_view name() const override { return "avx2"; }
};

// Whether the processor and the operating system support AVX2 and FMA
// (CPUID, and XGETBV for the 256-bit register state); asked once per
// process and cached.
bool cpu_supports_avx2_fma();

const DistanceKernel& scalar_kernel();
// The AVX2 kernel, or null when the processor cannot run it.
const DistanceKernel* avx2_kernel();
// The AVX2 kernel when the processor supports it, else the scalar one.
const DistanceKernel& choose_distance_kernel();

}  // namespace quivel_core
