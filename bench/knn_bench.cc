// Nearest-neighbour queries by exact scan, in one program.
//
// `SELECT id FROM v ORDER BY vector_distance(e, [...], 'l2') LIMIT 10` over
// 100,000 rows of VECTOR(128) in an in-memory store, through the query
// entry (planned once, untimed), which answers it by streaming the table
// into a bounded heap. Beside it:
// - the floor: a plain loop of 32-bit float L2 scores over the same
//   vectors held in one contiguous array, keeping the best score; what the
//   query costs beyond it is reading, decoding and ranking rows;
// - the pipeline: the same query with a second ORDER BY key, which takes it
//   off the nearest-neighbour path, so every row is scored by the
//   evaluator and sorted.
//
// After the runs a summary prints vectors per second of each and their
// ratio to the floor.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/kv/any.h"
#include "median_reporter.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/evaluator/plan_time.h"
#include "sql/executor/query/execute.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql/storage/bridge.h"

namespace {

using namespace quivel_sql;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "knn_bench: %s\n", what.c_str());
  std::exit(1);
}

constexpr std::size_t kRows = 100'000;
constexpr std::uint32_t kDims = 128;
constexpr std::size_t kK = 10;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Element d of vector i, in [-1, 1).
float element(std::uint64_t i, std::uint32_t d) {
  const std::uint64_t bits = mix(i * kDims + d) >> 40;
  return static_cast<float>(bits) / static_cast<float>(1 << 23) - 1.0f;
}

std::vector<float> vector_of(std::uint64_t i) {
  std::vector<float> v(kDims);
  for (std::uint32_t d = 0; d < kDims; ++d) v[d] = element(i, d);
  return v;
}

std::string vector_literal(const std::vector<float>& v) {
  std::string out = "[";
  for (std::size_t d = 0; d < v.size(); ++d) {
    if (d > 0) out += ", ";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v[d]));
    out += buf;
  }
  return out + "]";
}

struct Engine {
  quivel_core::AnyKV store = [] {
    auto kv = quivel_core::StorageFactory::create(quivel_core::StorageMode::memory());
    if (!kv) fail("cannot open an in-memory store");
    return std::move(*kv);
  }();
  catalog::PersistentCatalog shared = catalog::PersistentCatalog::create(store);
  std::vector<float> query = vector_of(kRows + 1);
  std::vector<float> flat;  // every vector, one after another
  std::optional<LogicalPlan> nearest;
  std::optional<LogicalPlan> sorted;

  Engine() {
    catalog::TableMetadata t = catalog::TableMetadata::create(
        "v", {catalog::ColumnMetadata::create("id", ResolvedType::Integer{}),
              catalog::ColumnMetadata::create("e", ResolvedType::Vector{kDims, ast::VectorMetric::L2})});
    t.table_id = 1;
    if (!shared.create_table(t)) fail("cannot create v");
    SqlTransaction txn(store.begin(quivel_core::TxnMode::ReadWrite));
    TableStorage storage = txn.table(t);
    flat.reserve(kRows * kDims);
    for (std::size_t i = 0; i < kRows; ++i) {
      std::vector<float> e = vector_of(i);
      flat.insert(flat.end(), e.begin(), e.end());
      if (!storage.insert(i + 1, {SqlValue::integer(static_cast<std::int32_t>(i)), SqlValue::Vector{std::move(e)}})) {
        fail("insert");
      }
    }
    if (!std::move(txn).commit()) fail("commit");
    const std::string order = "vector_distance(e, " + vector_literal(query) + ", 'l2')";
    nearest.emplace(plan("SELECT id FROM v ORDER BY " + order + " LIMIT " + std::to_string(kK)));
    sorted.emplace(plan("SELECT id FROM v ORDER BY " + order + ", id LIMIT " + std::to_string(kK)));
  }

  LogicalPlan plan(const std::string& sql) {
    auto parsed = Parser::parse_sql(sql);
    if (!parsed || parsed->size() != 1) fail("cannot parse the query");
    catalog::CatalogOverlay overlay;
    catalog::TxnCatalogView view(shared, overlay);
    auto planned = Planner(view, quivel_sql::evaluator::plan_time_evaluation()).plan(parsed->front());
    if (!planned) fail(planned.error().message());
    return std::move(*planned);
  }

  QueryResult run(const LogicalPlan& plan) {
    SqlTransaction txn(store.begin(quivel_core::TxnMode::ReadOnly));
    auto result = query::execute_query(txn, shared, plan);
    if (!result) fail(result.error().message());
    if (result->rows.size() != kK) fail("not k rows");
    return std::move(*result);
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

void BM_knn_exact_query(benchmark::State& state) {
  Engine& e = engine();
  for (auto _ : state) benchmark::DoNotOptimize(e.run(*e.nearest));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_pipeline_sort(benchmark::State& state) {
  Engine& e = engine();
  if (e.run(*e.nearest).rows != e.run(*e.sorted).rows) fail("the two roads disagree");
  for (auto _ : state) benchmark::DoNotOptimize(e.run(*e.sorted));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_f32_scoring_floor(benchmark::State& state) {
  Engine& e = engine();
  const float* q = e.query.data();
  for (auto _ : state) {
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < kRows; ++i) {
      const float* a = e.flat.data() + i * kDims;
      float sum = -0.0f;
      for (std::uint32_t d = 0; d < kDims; ++d) {
        const float diff = a[d] - q[d];
        sum += diff * diff;
      }
      best = std::min(best, std::sqrt(sum));
    }
    benchmark::DoNotOptimize(best);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

class KnnReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary() {
    const double floor = items_per_second("BM_f32_scoring_floor");
    quivel_bench::SideBySide table(GetOutputStream(),
                                   "Nearest " + std::to_string(kK) + " of " + std::to_string(kRows) + " vectors of " +
                                       std::to_string(kDims) + " dimensions by L2 distance",
                                   "vectors per second", "f32 loop");
    table.row("exact scan query", items_per_second("BM_knn_exact_query"), floor);
    table.row("pipeline sort (second key)", items_per_second("BM_pipeline_sort"), floor);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("BM_knn_exact_query", BM_knn_exact_query)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_pipeline_sort", BM_pipeline_sort)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_f32_scoring_floor", BM_f32_scoring_floor)->Unit(benchmark::kMillisecond);
  KnnReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] { reporter.print_summary(); });
}
