// Recall of the index against an exact scan: the graph must find nearly all
// true nearest neighbours at a moderate search width, under each metric
// and with each kernel. Not timed.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/vector/hnsw_index.h"
#include "hnsw_test_util.h"

namespace quivel_core {
namespace {

using namespace hnsw_test;

constexpr std::size_t kVectors = 5000;
constexpr std::size_t kDimension = 32;
constexpr std::size_t kQueries = 200;
// With 200 queries of 10 neighbours each, 2000 true neighbours are looked for, so the 0.95 bound
// below needs at least 1900 of them.
constexpr std::size_t kK = 10;

class HnswIndexRecallTest : public testing::TestWithParam<std::tuple<Metric, std::string>> {};

TEST_P(HnswIndexRecallTest, FindsNearlyAllTrueNeighboursAtWidth64) {
  const auto [metric, kernel_name] = GetParam();
  // The parameter carries the kernel's name and it is resolved here, so a processor without AVX2
  // gives a null pointer and a skipped case, not a failure.
  const DistanceKernel* kernel = kernel_name == "avx2" ? avx2_kernel() : &scalar_kernel();
  if (kernel == nullptr) GTEST_SKIP() << "the processor lacks AVX2 or FMA";

  // The fixed seed gives each case the same vectors, and the queries continue the same sequence
  // after them.
  std::mt19937 rng(2024);
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> keys;
  std::vector<HnswBatchItem> items;
  for (std::size_t i = 0; i < kVectors; ++i) {
    vectors.push_back(random_vector(kDimension, rng));
    keys.push_back("v" + std::to_string(i));
  }
  for (std::size_t i = 0; i < kVectors; ++i) items.push_back({keys[i], vectors[i], ""});
  const HnswConfig config{kDimension, 16, 200, metric};
  auto index = HnswIndex::from_parts("recall", "recall", HnswGraph(config, *kernel));
  ASSERT_TRUE(index->upsert_batch(items));

  std::size_t found_true = 0;
  for (std::size_t q = 0; q < kQueries; ++q) {
    const std::vector<float> query = random_vector(kDimension, rng);
    std::vector<std::pair<float, std::size_t>> exact;
    for (std::size_t i = 0; i < kVectors; ++i) {
      const float score = metric == Metric::L2 ? kernel->l2(query, vectors[i]) : kernel->cosine(query, vectors[i]);
      // The scan treats a higher score as nearer under both metrics. Negating it lets the
      // ascending sort put the nearest first: 0.9 and 0.4 become -0.9 and -0.4. Equal scores fall
      // back to the lower index.
      exact.emplace_back(-score, i);
    }
    // Only the first kK entries end up sorted, and only those are read below.
    std::partial_sort(exact.begin(), exact.begin() + kK, exact.end());
    const auto hits = index->search(query, kK, 64);
    ASSERT_TRUE(hits);
    ASSERT_EQ(hits->hits.size(), kK);
    for (std::size_t t = 0; t < kK; ++t) {
      const std::string& truth = keys[exact[t].second];
      // A true neighbour counts as 1 wherever it stands among the hits, so rank order is not
      // checked.
      found_true += std::any_of(hits->hits.begin(), hits->hits.end(), [&](const auto& h) { return h.key == truth; });
    }
  }
  const double recall = double(found_true) / double(kQueries * kK);
  EXPECT_GE(recall, 0.95);
  RecordProperty("recall_at_10", std::to_string(recall));
}

INSTANTIATE_TEST_SUITE_P(MetricsAndKernels, HnswIndexRecallTest,
                         testing::Combine(testing::Values(Metric::L2, Metric::Cosine),
                                          testing::Values(std::string("scalar"), std::string("avx2"))),
                         [](const auto& info) {
                           return std::string(metric_name(std::get<0>(info.param))) + "_" + std::get<1>(info.param);
                         });

}  // namespace
}  // namespace quivel_core
