// Exact similarity search of the embedded vector store, in one program.
//
// `search_similar` with k = 10 under L2 over 100,000 committed entries of
// 128 float32 elements in an in-memory database, each search in a
// read-only owned transaction of its own (begun inside the timed loop), so
// every search reads the key list, then every entry, through the
// transaction. Beside it the floor: a plain loop of 32-bit float L2 scores
// over the same vectors held in one contiguous array, keeping the best
// score; what the store costs beyond it is the key-value reads, the entry
// decoding and the ranking.
//
// After the runs a summary prints vectors per second of each and their
// ratio to the floor.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "embedded/database.h"
#include "embedded/owned_transaction.h"
#include "l2_vectors.h"
#include "median_reporter.h"

namespace {

using quivel_core::Metric;
using quivel_core::TxnMode;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "vector_store_bench: %s\n", what.c_str());
  std::exit(1);
}

constexpr std::size_t kKeys = 100'000;
constexpr std::uint32_t kDims = 128;
constexpr std::size_t kK = 10;

std::vector<float> vector_of(std::uint64_t i) { return quivel_bench::vector_of<kDims>(i); }

struct Engine {
  std::shared_ptr<quivel_embedded::Database> db = [] {
    auto opened = quivel_embedded::Database::open_new();
    if (!opened) fail(opened.error().message());
    return std::move(*opened);
  }();
  std::vector<float> query = vector_of(kKeys + 1);
  std::vector<float> flat;  // every vector, one after another

  Engine() {
    auto txn = db->begin_owned_embedded_transaction(TxnMode::ReadWrite);
    if (!txn) fail(txn.error().message());
    flat.reserve(kKeys * kDims);
    for (std::size_t i = 0; i < kKeys; ++i) {
      std::vector<float> v = vector_of(i);
      flat.insert(flat.end(), v.begin(), v.end());
      if (auto up = (*txn)->upsert_vector("vec:" + std::to_string(i), "", v, Metric::L2); !up) {
        fail(up.error().message());
      }
    }
    if (auto committed = (*txn)->commit(); !committed) fail(committed.error().message());
  }

  std::vector<quivel_embedded::SearchResult> search() {
    auto txn = db->begin_owned_embedded_transaction(TxnMode::ReadOnly);
    if (!txn) fail(txn.error().message());
    auto hits = (*txn)->search_similar(query, Metric::L2, kK, std::nullopt);
    if (!hits) fail(hits.error().message());
    if (hits->size() != kK) fail("not k hits");
    return std::move(*hits);
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

void BM_search_similar(benchmark::State& state) {
  Engine& e = engine();
  for (auto _ : state) benchmark::DoNotOptimize(e.search());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kKeys));
}

void BM_f32_scoring_floor(benchmark::State& state) {
  Engine& e = engine();
  quivel_bench::l2_scoring_floor<kDims>(state, e.flat, e.query, kKeys);
}

class VectorStoreReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary() {
    quivel_bench::SideBySide table(GetOutputStream(),
                                   "Best " + std::to_string(kK) + " of " + std::to_string(kKeys) +
                                       " stored vectors of " + std::to_string(kDims) + " elements by L2",
                                   "vectors per second", "f32 loop");
    table.row("search_similar", items_per_second("BM_search_similar"), items_per_second("BM_f32_scoring_floor"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("BM_search_similar", BM_search_similar)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_f32_scoring_floor", BM_f32_scoring_floor)->Unit(benchmark::kMillisecond);
  VectorStoreReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] { reporter.print_summary(); });
}
