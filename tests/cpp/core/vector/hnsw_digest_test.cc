// A fixed index and fixed searches, digested: any change to how the graph
// is built, stored or searched that changes a single stored byte, hit,
// distance or counter changes a digest here. The digests are those of the
// graph as first built; a change meant to compute the same graph more
// cheaply must leave them as they are.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/vector/hnsw_index.h"
#include "core/vector/hnsw_records.h"
#include "hnsw_test_util.h"

namespace quivel_core {
namespace {

// FNV-1a, 64 bits, over everything added.
class Digest {
 public:
  void add(std::string_view bytes) {
    for (const char c : bytes) {
      value_ ^= static_cast<unsigned char>(c);
      value_ *= 0x100000001b3ULL;
    }
  }
  void add(std::uint64_t n) { add(std::string_view(reinterpret_cast<const char*>(&n), sizeof n)); }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = 0xcbf29ce484222325ULL;
};

struct Digests {
  std::uint64_t records;
  std::uint64_t searches;
};

// 5,000 vectors of 32 dimensions about 20 centres, upserted in five
// batches of 1,000, then 100 of them given new vectors and metadata; then
// 200 searches with k 10 at widths from 10 to 400. Digested: every slot's
// stored record and the graph's own fields, and every search's hits
// (keys, metadata, distance bits) and counters.
Digests digest_of(Metric metric, const DistanceKernel& kernel) {
  constexpr std::size_t kDimension = 32;
  constexpr std::size_t kVectors = 5'000;
  const HnswConfig config{kDimension, 12, 100, metric};
  auto index = HnswIndex::from_parts("digest", "digest", HnswGraph(config, kernel));
  std::mt19937 rng(5'000);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  std::vector<std::vector<float>> centres;
  for (int c = 0; c < 20; ++c) centres.push_back(hnsw_test::random_vector(kDimension, rng));
  const auto near_a_centre = [&] {
    std::vector<float> v = centres[rng() % centres.size()];
    for (float& x : v) x += noise(rng);
    return v;
  };

  std::vector<std::string> keys;
  std::vector<std::vector<float>> vectors;
  std::vector<std::string> metadata;
  for (std::size_t i = 0; i < kVectors; ++i) {
    keys.push_back("key" + std::to_string(i * 7'919 % 100'003));
    vectors.push_back(near_a_centre());
    metadata.push_back(i % 3 == 0 ? "" : "m" + std::to_string(i));
  }
  const auto upsert = [&](std::size_t begin, std::size_t end) {
    std::vector<HnswBatchItem> items;
    for (std::size_t i = begin; i < end; ++i) items.push_back({keys[i], vectors[i], metadata[i]});
    EXPECT_TRUE(index->upsert_batch(items).has_value());
  };
  for (std::size_t b = 0; b < kVectors; b += 1'000) upsert(b, b + 1'000);
  for (std::size_t i = 0; i < 100; ++i) {
    const std::size_t at = i * 37 % kVectors;
    vectors[at] = near_a_centre();
    metadata[at] = "updated" + std::to_string(i);
    upsert(at, at + 1);
  }

  Digests out{};
  const HnswGraph graph = index->clone_graph();
  Digest records;
  for (std::uint32_t id = 0; id < graph.slot_count(); ++id) {
    const auto node = graph.node(id);
    records.add(node ? encode_hnsw_node(HnswStorage::node_to_data(*node)) : std::string("none"));
  }
  records.add(graph.entry_point().value_or(UINT32_MAX));
  records.add(graph.max_level());
  records.add(graph.node_count());
  records.add(graph.deleted_count());
  out.records = records.value();

  Digest searches;
  const std::size_t widths[] = {10, 16, 32, 64, 128, 200, 400};
  for (std::size_t q = 0; q < 200; ++q) {
    const std::vector<float> query = near_a_centre();
    auto found = index->search(query, 10, widths[q % std::size(widths)]);
    EXPECT_TRUE(found.has_value());
    if (!found) continue;
    for (const HnswSearchResult& hit : found->hits) {
      searches.add(hit.key);
      searches.add(hit.metadata);
      searches.add(std::bit_cast<std::uint32_t>(hit.distance));
    }
    searches.add(found->hits.size());
    searches.add(found->stats.nodes_visited);
    searches.add(found->stats.distance_computations);
  }
  out.searches = searches.value();
  return out;
}

struct Case {
  Metric metric;
  bool avx2;
  Digests expected;
};

TEST(HnswDigestTest, TheIndexAndItsSearchesAreThoseFirstBuilt) {
  const Case cases[] = {
      {Metric::Cosine, false, {0x3a22b16ca525dc5eULL, 0x96961efe96824858ULL}},
      {Metric::L2, false, {0x88fdba1112cc00daULL, 0xeffad09cc5e719acULL}},
      {Metric::InnerProduct, false, {0x1176cf7a4128fab0ULL, 0x9d9848e449b983abULL}},
      {Metric::Cosine, true, {0x683f532e351e8a4eULL, 0xdc2ab6321a1707f4ULL}},
      {Metric::L2, true, {0x88fdba1112cc00daULL, 0xf54822150646ac0eULL}},
      {Metric::InnerProduct, true, {0x1176cf7a4128fab0ULL, 0x3f65cdc3754472a6ULL}},
  };
  for (const Case& c : cases) {
    const DistanceKernel* kernel = c.avx2 ? avx2_kernel() : &scalar_kernel();
    if (kernel == nullptr) continue;  // this processor cannot run it
    SCOPED_TRACE(::testing::Message() << "metric " << static_cast<int>(c.metric) << (c.avx2 ? ", AVX2" : ", scalar"));
    const Digests got = digest_of(c.metric, *kernel);
    EXPECT_EQ(got.records, c.expected.records) << std::hex << "records 0x" << got.records;
    EXPECT_EQ(got.searches, c.expected.searches) << std::hex << "searches 0x" << got.searches;
  }
}

}  // namespace
}  // namespace quivel_core
