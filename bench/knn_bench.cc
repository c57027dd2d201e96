// Nearest-neighbour queries by exact scan and through an HNSW index, in one
// program.
//
// `SELECT id FROM v ORDER BY vector_distance(e, [...], 'l2') LIMIT 10` over
// 100,000 rows of VECTOR(128) in an in-memory store, through the query
// entry (planned once, untimed), which answers it by streaming the table
// into a bounded heap. Beside it:
// - the HNSW road: the same query over `vi`, which holds the same rows and
//   an HNSW index on e (built untimed by CREATE INDEX); the table is far
//   above the row count where the index answers;
// - one-row INSERTs, each a statement of its own through the auto-commit
//   entry, into `vi` and into the unindexed `v`: what keeping the index
//   costs a writer;
// - the floor: a plain loop of 32-bit float L2 scores over the same
//   vectors held in one contiguous array, keeping the best score; what the
//   query costs beyond it is reading, decoding and ranking rows;
// - the pipeline: the same query with a second ORDER BY key, which takes it
//   off the nearest-neighbour path, so every row is scored by the
//   evaluator and sorted.
//
// After the runs a summary prints vectors per second of each and their
// ratio to the floor, the time per query of both roads and per INSERT of
// both tables, with their ratios and goals.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/kv/any.h"
#include "l2_vectors.h"
#include "median_reporter.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/evaluator/plan_time.h"
#include "sql/executor/executor.h"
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
constexpr std::size_t kInserts = 1000;

std::vector<float> vector_of(std::uint64_t i) { return quivel_bench::vector_of<kDims>(i); }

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
  std::shared_ptr<SharedCatalog> shared =
      std::make_shared<SharedCatalog>(catalog::PersistentCatalog::create(store));
  std::vector<float> query = vector_of(kRows + 1);
  std::vector<float> flat;  // every vector, one after another
  std::optional<LogicalPlan> nearest;
  std::optional<LogicalPlan> sorted;
  std::optional<LogicalPlan> through_index;
  std::string insert_values;  // "(id, [...])" of a row not stored yet

  Engine() {
    flat.reserve(kRows * kDims);
    for (std::size_t i = 0; i < kRows; ++i) {
      std::vector<float> e = vector_of(i);
      flat.insert(flat.end(), e.begin(), e.end());
    }
    store_table("v", 1);
    store_table("vi", 2);
    execute(plan("CREATE INDEX vidx ON vi (e) USING hnsw"));
    const std::string order = "vector_distance(e, " + vector_literal(query) + ", 'l2')";
    nearest.emplace(plan("SELECT id FROM v ORDER BY " + order + " LIMIT " + std::to_string(kK)));
    sorted.emplace(plan("SELECT id FROM v ORDER BY " + order + ", id LIMIT " + std::to_string(kK)));
    through_index.emplace(plan("SELECT id FROM vi ORDER BY " + order + " LIMIT " + std::to_string(kK)));
    insert_values = "(" + std::to_string(kRows) + ", " + vector_literal(vector_of(kRows + 2)) + ")";
  }

  // The rows stored straight through the table storage, the catalog
  // record through the shared catalog.
  void store_table(const std::string& name, std::uint32_t id) {
    catalog::TableMetadata t = catalog::TableMetadata::create(
        name, {catalog::ColumnMetadata::create("id", ResolvedType::Integer{}),
               catalog::ColumnMetadata::create("e", ResolvedType::Vector{kDims, ast::VectorMetric::L2})});
    t.table_id = id;
    if (!shared->catalog.create_table(t)) fail("cannot create " + name);
    SqlTransaction txn(store.begin(quivel_core::TxnMode::ReadWrite));
    TableStorage storage = txn.table(t);
    for (std::size_t i = 0; i < kRows; ++i) {
      std::vector<float> e(flat.begin() + static_cast<std::ptrdiff_t>(i * kDims),
                           flat.begin() + static_cast<std::ptrdiff_t>((i + 1) * kDims));
      if (!storage.insert(i + 1, {SqlValue::integer(static_cast<std::int32_t>(i)), SqlValue::Vector{std::move(e)}})) {
        fail("insert");
      }
    }
    // The next statement's row ids follow the stored ones.
    if (!TableStorage::next_row_ids(txn.kv(), id, kRows)) fail("row ids");
    if (!std::move(txn).commit()) fail("commit");
  }

  LogicalPlan plan(const std::string& sql) {
    auto parsed = Parser::parse_sql(sql);
    if (!parsed || parsed->size() != 1) fail("cannot parse the query");
    std::shared_lock lock(shared->lock);
    catalog::CatalogOverlay overlay;
    catalog::TxnCatalogView view(shared->catalog, overlay);
    auto planned = Planner(view, quivel_sql::evaluator::plan_time_evaluation()).plan(parsed->front());
    if (!planned) fail(planned.error().message());
    return std::move(*planned);
  }

  void execute(LogicalPlan plan) {
    auto done = Executor(store, shared).execute(std::move(plan));
    if (!done) fail(done.error().message());
  }

  QueryResult run(const LogicalPlan& plan) {
    SqlTransaction txn(store.begin(quivel_core::TxnMode::ReadOnly));
    // As a database's queries do: the loaded graph is shared between them.
    txn.set_graph_cache(&shared->graphs);
    std::shared_lock lock(shared->lock);
    auto result = query::execute_query(txn, shared->catalog, plan);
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

void BM_knn_hnsw_query(benchmark::State& state) {
  Engine& e = engine();
  // The first query loads the graph into the database's cache; later ones
  // share it, as every query after a database's first does.
  e.run(*e.through_index);
  for (auto _ : state) benchmark::DoNotOptimize(e.run(*e.through_index));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_knn_exact_per_query(benchmark::State& state) {
  Engine& e = engine();
  for (auto _ : state) benchmark::DoNotOptimize(e.run(*e.nearest));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// One statement per iteration, planned inside the timing as a script's
// statement is; the rows stay, so later iterations insert into a slightly
// larger table.
void insert_into(benchmark::State& state, const std::string& table) {
  Engine& e = engine();
  const std::string sql = "INSERT INTO " + table + " VALUES " + e.insert_values;
  for (auto _ : state) e.execute(e.plan(sql));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_insert_unindexed(benchmark::State& state) { insert_into(state, "v"); }
void BM_insert_indexed(benchmark::State& state) { insert_into(state, "vi"); }

void BM_f32_scoring_floor(benchmark::State& state) {
  Engine& e = engine();
  quivel_bench::l2_scoring_floor<kDims>(state, e.flat, e.query, kRows);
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

    std::ostream& out = GetOutputStream();
    const double hnsw = items_per_second("BM_knn_hnsw_query");
    const double exact = items_per_second("BM_knn_exact_per_query");
    quivel_bench::SideBySide queries(out, "Nearest " + std::to_string(kK) + " of " + std::to_string(kRows) + " rows",
                                     "queries per second", "exact scan");
    const double speedup = queries.row("HNSW index", hnsw, exact);
    quivel_bench::print_goal(out, "HNSW query at least 10x faster than the exact scan",
                             quivel_bench::goal_met(hnsw, exact, speedup >= 10.0));

    const double indexed = items_per_second("BM_insert_indexed");
    const double unindexed = items_per_second("BM_insert_unindexed");
    quivel_bench::SideBySide inserts(out, "One-row INSERT into a table of " + std::to_string(kRows) + " rows",
                                     "statements per second", "no index");
    const double cost = inserts.row("with HNSW index", indexed, unindexed);
    quivel_bench::print_goal(out, "INSERT into the indexed table within 5x of the unindexed one",
                             quivel_bench::goal_met(indexed, unindexed, cost >= 0.2));
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("BM_knn_exact_query", BM_knn_exact_query)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_pipeline_sort", BM_pipeline_sort)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_f32_scoring_floor", BM_f32_scoring_floor)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_knn_exact_per_query", BM_knn_exact_per_query)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_knn_hnsw_query", BM_knn_hnsw_query)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_insert_unindexed", BM_insert_unindexed)
      ->Iterations(kInserts)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_insert_indexed", BM_insert_indexed)
      ->Iterations(kInserts)
      ->Unit(benchmark::kMillisecond);
  KnnReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] { reporter.print_summary(); });
}
