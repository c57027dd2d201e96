// Built with -ffp-contract=off, like the kernels: the plain loops below
// are the reference the kernels must match bit for bit.

#include "core/vector/distance_kernel.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cfloat>
#include <cstdint>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace quivel_core {
namespace {

// Lengths on both sides of the eight-lane block edge: 0 sums nothing, 1 is tail only, 8, 16 and
// 128 are whole blocks, 9 and 17 leave a tail of one and 15 a tail of seven.
constexpr std::size_t kLengths[] = {0, 1, 8, 9, 15, 16, 17, 128};

// Values come from [-1, 1) and repeat for the same n and seed. The standard fixes the engine's
// output but not the distribution's, so the tests here compare two computations over these vectors
// and store no expected numbers for them.
std::vector<float> random_vector(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

double ref_dot(std::span<const float> a, std::span<const float> b) {
  double s = 0;
  // Widening a[i] first makes each product exact: two 24-bit significands need at most 48 bits and
  // a double holds 53. Only the additions round.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += double{a[i]} * b[i];
  return s;
}
double ref_l2(std::span<const float> a, std::span<const float> b) {
  double s = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
  // Negated, so that a closer pair scores higher, as with the other two metrics.
  return -std::sqrt(s);
}
double ref_cosine(std::span<const float> a, std::span<const float> b) {
  // Each norm runs over its whole vector while the product stops at the shorter one.
  const double na = std::sqrt(ref_dot(a, a)), nb = std::sqrt(ref_dot(b, b));
  return na == 0 || nb == 0 ? 0 : ref_dot(a, b) / (na * nb);
}

// Sum of |terms|: the scale of the rounding error of any summation order.
double magnitude(std::span<const float> a, std::span<const float> b) {
  double s = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += std::fabs(double{a[i]} * b[i]);
  return s;
}

class DistanceKernelTest : public testing::TestWithParam<std::string> {
 protected:
  // A skip in SetUp keeps the test body from running, so k() is not reached with kernel_ still
  // null. A parameter other than "avx2" selects the scalar kernel.
  void SetUp() override {
    if (GetParam() == "avx2") {
      if (avx2_kernel() == nullptr) GTEST_SKIP() << "the processor lacks AVX2 or FMA";
      kernel_ = avx2_kernel();
    } else {
      kernel_ = &scalar_kernel();
    }
  }
  const DistanceKernel& k() const { return *kernel_; }
  const DistanceKernel* kernel_ = nullptr;
};

TEST_P(DistanceKernelTest, MatchesADoubleReferenceWithinRounding) {
  for (const std::size_t n : kLengths) {
    SCOPED_TRACE(n);
    const auto a = random_vector(n, 1 + n);
    const auto b = random_vector(n, 1000 + n);
    // Grows with the number of roundings, and the + 1 keeps it above zero at n = 0. At n = 128 it
    // is 4 * 1.19e-7 * 129, about 6.2e-5.
    const double tolerance = 4 * FLT_EPSILON * (n + 1);
    // Terms of opposite sign can cancel to a sum near 0 while their rounding errors stay, so the
    // bound scales with magnitude() and not with the result.
    EXPECT_NEAR(k().inner_product(a, b), ref_dot(a, b), tolerance * magnitude(a, b) + 1e-7);
    // ref_l2 is at most 0, so the factor is one plus the distance: nearly absolute for close
    // pairs, relative for far ones.
    EXPECT_NEAR(k().l2(a, b), ref_l2(a, b), tolerance * (1 - ref_l2(a, b)));
    EXPECT_NEAR(k().cosine(a, b), ref_cosine(a, b), tolerance);
  }
}

TEST_P(DistanceKernelTest, KnownCasesAtEveryLength) {
  for (const std::size_t n : kLengths) {
    SCOPED_TRACE(n);
    const auto a = random_vector(n, 7 + n);
    const std::vector<float> zero(n, 0.0f);
    // A zero norm must give 0 and not the NaN of 0 / 0.
    EXPECT_EQ(k().cosine(zero, a), 0.0f);
    EXPECT_EQ(k().cosine(a, zero), 0.0f);
    EXPECT_EQ(k().l2(a, a), 0.0f);
    if (n == 0) {
      EXPECT_EQ(k().cosine(a, a), 0.0f);
      EXPECT_EQ(k().inner_product(a, a), 0.0f);
      continue;
    }
    EXPECT_NEAR(k().cosine(a, a), 1.0f, 4 * FLT_EPSILON * (n + 1));
    if (n >= 2) {
      // Disjoint supports: every product is exactly 0.
      std::vector<float> even(n, 0.0f), odd(n, 0.0f);
      // A zero drawn by chance becomes 1, so both norms are non-zero and the 0 below comes from
      // the products, not from the zero-norm rule.
      for (std::size_t i = 0; i < n; ++i) (i % 2 == 0 ? even : odd)[i] = a[i] == 0 ? 1.0f : a[i];
      EXPECT_EQ(k().cosine(even, odd), 0.0f);
      // (0, 0) and (3, 4) in the last two places: across the block and the tail.
      std::vector<float> p(n, 0.0f), q(n, 0.0f);
      q[n - 2] = 3;
      q[n - 1] = 4;
      EXPECT_EQ(k().l2(p, q), -5.0f);
    }
    if (n >= 3) {
      std::vector<float> p(n, 0.0f), q(n, 0.0f);
      for (int i = 0; i < 3; ++i) {
        p[n - 3 + i] = float(i + 1);
        q[n - 3 + i] = float(i + 4);
      }
      // 1*4 + 2*5 + 3*6 = 32. Small integers stay exact in f32 whatever the order of summation, so
      // both kernels must hit it exactly.
      EXPECT_EQ(k().inner_product(p, q), 32.0f);
    }
  }
}

TEST_P(DistanceKernelTest, UnequalLengthsMultiplyOverTheShorterAndNormEachWhole) {
  const std::vector<float> long_a = {1, 0, 5};
  const std::vector<float> short_b = {1, 0};
  // The product over two places is 1 and the whole norms are sqrt(1 + 0 + 25) and 1. Norms cut to
  // the shorter length would give 1 instead of about 0.196.
  EXPECT_NEAR(k().cosine(long_a, short_b), 1 / std::sqrt(26.0), 1e-7);
  EXPECT_NEAR(k().cosine(short_b, long_a), 1 / std::sqrt(26.0), 1e-7);
  EXPECT_EQ(k().inner_product(long_a, short_b), 1.0f);
  EXPECT_EQ(k().l2(long_a, short_b), 0.0f);
  EXPECT_EQ(k().cosine(long_a, {}), 0.0f);

  const auto a = random_vector(17, 3);
  const auto b = random_vector(9, 4);
  EXPECT_NEAR(k().inner_product(a, b), ref_dot(a, b), 1e-5);
  EXPECT_NEAR(k().l2(a, b), ref_l2(a, b), 1e-5);
  EXPECT_NEAR(k().cosine(a, b), ref_cosine(a, b), 1e-5);
}

TEST_P(DistanceKernelTest, BatchScoreStopsAtTheShorterOfRunsAndSlots) {
  constexpr std::size_t d = 4;
  const auto query = random_vector(d, 11);
  const auto matrix = random_vector(3 * d, 12);
  for (const Metric metric : {Metric::Cosine, Metric::L2, Metric::InnerProduct}) {
    SCOPED_TRACE(metric_name(metric));
    auto single = [&](std::span<const float> run) {
      switch (metric) {
        case Metric::Cosine: return k().cosine(query, run);
        case Metric::L2: return k().l2(query, run);
        case Metric::InnerProduct: return k().inner_product(query, run);
      }
      return 0.0f;
    };
    // Three runs, two slots: two scores.
    std::vector<float> out(2, 99.0f);
    // The filler 99 lies outside what these inputs can score (an inner product of four such values
    // stays within 4), so a slot left unwritten fails the comparisons.
    ASSERT_EQ(k().batch_score(metric, query, matrix, d, out).value(), 2u);
    EXPECT_EQ(out[0], single(std::span(matrix).subspan(0, d)));
    EXPECT_EQ(out[1], single(std::span(matrix).subspan(d, d)));

    // Two and a half runs, three slots: the last over its two values.
    const std::span<const float> ragged = std::span(matrix).first(2 * d + d / 2);
    std::vector<float> three(3, 99.0f);
    ASSERT_EQ(k().batch_score(metric, query, ragged, d, three).value(), 3u);
    EXPECT_EQ(three[1], single(ragged.subspan(d, d)));
    EXPECT_EQ(three[2], single(ragged.subspan(2 * d)));

    // An empty query scores 0 against every run.
    std::vector<float> empty_out(3, 99.0f);
    ASSERT_EQ(k().batch_score(metric, {}, matrix, d, empty_out).value(), 3u);
    for (const float s : empty_out) EXPECT_EQ(s, 0.0f);
  }
  std::vector<float> out(2);
  const auto refused = k().batch_score(Metric::L2, query, matrix, 0, out);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<Error::InvalidParameter>());
  EXPECT_EQ(refused.error().message(), "invalid parameter dimension: must be at least 1");
}

TEST_P(DistanceKernelTest, ManyAtOnceAreEachPairsOwnScoreBitForBit) {
  // Compares representations, because == takes -0.0 and 0.0 for the same value.
  const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
  std::uint32_t seed = 100;
  // Runs of one length at every tail and in every count (groups of eight
  // and four and the rest), and lengths that differ from each other or
  // from the query's at every place in a group.
  std::vector<std::pair<std::size_t, std::vector<std::size_t>>> shapes;
  for (const std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 128, 771}) {
    // Parentheses make count copies of n; braces would make a list of two. A count of 13 is 8 + 4
    // + 1, one group of each size and one left over.
    for (const std::size_t count : {0, 1, 3, 4, 5, 8, 12, 13, 17}) shapes.push_back({n, std::vector(count, n)});
  }
  for (std::size_t at = 0; at < 13; ++at) {
    std::vector<std::size_t> lengths(13, 16);
    // One vector shorter (9) or longer (24) than the query's 16, moved through all 13 places.
    lengths[at] = at % 2 ? 9 : 24;
    shapes.push_back({16, lengths});
    shapes.push_back({at, std::vector<std::size_t>(13, 16)});
  }
  for (const auto& [query_length, lengths] : shapes) {
    const std::vector<float> query = random_vector(query_length, ++seed);
    std::vector<std::vector<float>> vectors;
    for (const std::size_t n : lengths) vectors.push_back(random_vector(n, ++seed));
    const std::vector<std::span<const float>> spans(vectors.begin(), vectors.end());
    std::vector<float> l2(spans.size()), dot(spans.size());
    k().l2_each(query, spans, l2);
    k().inner_product_each(query, spans, dot);
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(bits(l2[i]), bits(k().l2(query, spans[i]))) << query_length << " " << i;
      EXPECT_EQ(bits(dot[i]), bits(k().inner_product(query, spans[i]))) << query_length << " " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, DistanceKernelTest, testing::Values("scalar", "avx2"),
                         [](const auto& info) { return info.param; });

// The scalar kernel is a plain f32 loop from -0.0, in index order.
TEST(DistanceKernelScalarTest, IsBitExactAgainstAPlainLoop) {
  for (const std::size_t n : kLengths) {
    SCOPED_TRACE(n);
    const auto a = random_vector(n, 21 + n);
    const auto b = random_vector(n, 40 + n);
    // Adding to -0.0 leaves any addend unchanged, and the start shows at n = 0: the inner product
    // is -0.0 and the l2 score, -sqrt(-0.0), is +0.0.
    float dot = -0.0f, l2 = -0.0f, aa = -0.0f, bb = -0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      dot += a[i] * b[i];
      const float d = a[i] - b[i];
      l2 += d * d;
      aa += a[i] * a[i];
      bb += b[i] * b[i];
    }
    // Empty input would divide -0.0 by 0.0 and give NaN, hence the explicit 0. The roots are taken
    // apart and then multiplied, since the root of aa * bb can round differently.
    const float cosine = n == 0 ? 0.0f : dot / (std::sqrt(aa) * std::sqrt(bb));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(scalar_kernel().inner_product(a, b)), std::bit_cast<std::uint32_t>(dot));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(scalar_kernel().l2(a, b)), std::bit_cast<std::uint32_t>(-std::sqrt(l2)));
    EXPECT_EQ(scalar_kernel().cosine(a, b), cosine);
  }
}

// The AVX2 kernel: 8 lanes of fused multiply-adds, a fixed lane reduction,
// then the tail one product at a time.
TEST(DistanceKernelAvx2Test, FollowsItsSummationOrderBitForBit) {
  const DistanceKernel* avx2 = avx2_kernel();
  if (avx2 == nullptr) GTEST_SKIP() << "the processor lacks AVX2 or FMA";
  // Needs b to be at least as long as a, because the loops are bounded by a alone.
  auto sum = [](std::span<const float> a, std::span<const float> b, bool squared_difference) {
    float lane[8] = {};
    std::size_t i = 0;
    for (; i + 8 <= a.size(); i += 8) {
      for (int j = 0; j < 8; ++j) {
        const float x = squared_difference ? a[i + j] - b[i + j] : a[i + j];
        const float y = squared_difference ? x : b[i + j];
        // fma rounds once per step; a product and a sum rounded separately can differ in the last
        // bit.
        lane[j] = std::fma(x, y, lane[j]);
      }
    }
    // Float addition is not associative, so the lanes must be joined in this order: each low lane
    // with the one four above it, then neighbouring pairs, then the two halves.
    float s = ((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]));
    for (; i < a.size(); ++i) {
      const float x = squared_difference ? a[i] - b[i] : a[i];
      const float y = squared_difference ? x : b[i];
      // Rounds twice, once for the product and once for the sum, unlike the lanes above.
      s += x * y;
    }
    return s;
  };
  for (const std::size_t n : kLengths) {
    SCOPED_TRACE(n);
    const auto a = random_vector(n, 61 + n);
    const auto b = random_vector(n, 80 + n);
    EXPECT_EQ(avx2->inner_product(a, b), sum(a, b, false));
    EXPECT_EQ(avx2->l2(a, b), -std::sqrt(sum(a, b, true)));
    const float aa = sum(a, a, false), bb = sum(b, b, false);
    EXPECT_EQ(avx2->cosine(a, b), n == 0 ? 0.0f : sum(a, b, false) / (std::sqrt(bb) * std::sqrt(aa)));
  }
}

TEST(DistanceKernelChoiceTest, PicksAvx2ExactlyWhenTheProcessorHasIt) {
  const DistanceKernel& chosen = choose_distance_kernel();
  // The address must not change between calls: kernels are compared by address elsewhere in the
  // tests.
  EXPECT_EQ(&chosen, &choose_distance_kernel());
  EXPECT_EQ(chosen.name(), cpu_supports_avx2_fma() ? "avx2" : "scalar");
  EXPECT_EQ(avx2_kernel() != nullptr, cpu_supports_avx2_fma());
}

}  // namespace
}  // namespace quivel_core
