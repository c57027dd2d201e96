// Queries that run queries, beside SQLite, in one program.
//
// Correlated scalar subquery: `SELECT k, (SELECT v FROM p WHERE p.k = o.k)
// FROM o` over two tables of 1,000 rows each, so 1,000 runs of a subquery
// that reads 1,000 rows (10^6 rows read; rows/s counts those). The same
// correlation as a LATERAL join runs on its own: SQLite has no LATERAL.
//
// WITH RECURSIVE of 100,000 rows (UNION ALL): in 1 step (an anchor of
// 50,000 rows from a table and one step bringing 50,000 more) and in 1,000
// steps (an anchor of 100 rows and 100 more per step); rows/s counts the
// result rows.
//
// Everything runs over an in-memory store through the front end, the
// planner and the query entry; SQLite steps the same statement over an
// in-memory database of the same rows. Data is built once, untimed. After
// the runs a summary prints rows per second of each side and the ratio.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  std::fprintf(stderr, "nested_query_bench: %s\n", what.c_str());
  std::exit(1);
}

constexpr std::size_t kCorrelatedRows = 1'000;
constexpr std::size_t kRecursiveRows = 100'000;
constexpr std::size_t kOneStepAnchor = kRecursiveRows / 2;
constexpr std::size_t kManyStepsAnchor = 100;

constexpr const char* kScalarSql = "SELECT k, (SELECT v FROM p WHERE p.k = o.k) FROM o";
constexpr const char* kLateralSql = "SELECT o.k, x.v FROM o JOIN LATERAL (SELECT v FROM p WHERE p.k = o.k) AS x ON true";
// Anchors from g (1 .. 50,000) and h (1 .. 100); n + step stays within the
// 100,000 rows.
constexpr const char* kOneStepSql =
    "WITH RECURSIVE r(n) AS (SELECT k FROM g UNION ALL SELECT n + 50000 FROM r WHERE n <= 50000) SELECT n FROM r";
constexpr const char* kManyStepsSql =
    "WITH RECURSIVE r(n) AS (SELECT k FROM h UNION ALL SELECT n + 100 FROM r WHERE n + 100 <= 100000) "
    "SELECT n FROM r";

// p.k runs over o.k in another order, so that each subquery finds its row
// somewhere in the middle of p.
std::int32_t shuffled(std::size_t i) { return static_cast<std::int32_t>((i * 7919) % kCorrelatedRows) + 1; }

struct Table {
  const char* name;
  std::vector<const char*> columns;
  std::vector<std::vector<std::int32_t>> rows;
};

std::vector<Table> tables() {
  Table o{"o", {"k"}, {}}, p{"p", {"k", "v"}, {}}, g{"g", {"k"}, {}}, h{"h", {"k"}, {}};
  for (std::size_t i = 0; i < kCorrelatedRows; ++i) {
    o.rows.push_back({static_cast<std::int32_t>(i) + 1});
    p.rows.push_back({shuffled(i), shuffled(i) * 10});
  }
  for (std::size_t i = 1; i <= kOneStepAnchor; ++i) g.rows.push_back({static_cast<std::int32_t>(i)});
  for (std::size_t i = 1; i <= kManyStepsAnchor; ++i) h.rows.push_back({static_cast<std::int32_t>(i)});
  return {std::move(o), std::move(p), std::move(g), std::move(h)};
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) fail(std::string("SQLite: ") + error);
}

struct Engines {
  quivel_core::AnyKV store = [] {
    auto kv = quivel_core::StorageFactory::create(quivel_core::StorageMode::memory());
    if (!kv) fail("cannot open an in-memory store");
    return std::move(*kv);
  }();
  catalog::PersistentCatalog shared = catalog::PersistentCatalog::create(store);
  sqlite3* db = nullptr;

  Engines() {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("SQLite cannot open");
    std::uint32_t id = 0;
    for (const auto& t : tables()) {
      std::vector<catalog::ColumnMetadata> cols;
      std::string create = std::string("CREATE TABLE ") + t.name + "(";
      for (const char* c : t.columns) {
        cols.push_back(catalog::ColumnMetadata::create(c, ResolvedType::Integer{}));
        create += std::string(cols.size() > 1 ? ", " : "") + c + " INTEGER";
      }
      catalog::TableMetadata meta = catalog::TableMetadata::create(t.name, std::move(cols));
      meta.table_id = ++id;
      if (!shared.create_table(meta)) fail(std::string("cannot create ") + t.name);
      SqlTransaction txn(store.begin(quivel_core::TxnMode::ReadWrite));
      TableStorage storage = txn.table(meta);
      exec(db, create + ")");
      exec(db, "BEGIN");
      for (std::size_t r = 0; r < t.rows.size(); ++r) {
        std::vector<SqlValue> values;
        std::string insert = std::string("INSERT INTO ") + t.name + " VALUES (";
        for (std::size_t c = 0; c < t.rows[r].size(); ++c) {
          values.push_back(SqlValue::integer(t.rows[r][c]));
          insert += (c > 0 ? ", " : "") + std::to_string(t.rows[r][c]);
        }
        if (!storage.insert(r + 1, std::move(values))) fail("insert");
        exec(db, insert + ")");
      }
      exec(db, "COMMIT");
      if (!std::move(txn).commit()) fail("commit");
    }
  }
  ~Engines() { sqlite3_close(db); }

  LogicalPlan plan(const char* sql) {
    auto parsed = Parser::parse_sql(sql);
    if (!parsed || parsed->size() != 1) fail(std::string("cannot parse ") + sql);
    catalog::CatalogOverlay overlay;
    catalog::TxnCatalogView view(shared, overlay);
    auto planned = Planner(view, quivel_sql::evaluator::plan_time_evaluation()).plan(parsed->front());
    if (!planned) fail(planned.error().message());
    return std::move(*planned);
  }
};

Engines& engines() {
  static Engines e;
  return e;
}

// `items` is what one run counts; `rows` the result rows it must give.
void run_quivel(benchmark::State& state, const char* sql, std::size_t rows, std::size_t items) {
  Engines& e = engines();
  const LogicalPlan plan = e.plan(sql);
  for (auto _ : state) {
    SqlTransaction txn(e.store.begin(quivel_core::TxnMode::ReadOnly));
    auto result = query::execute_query(txn, e.shared, plan);
    if (!result) fail(result.error().message());
    if (result->rows.size() != rows) fail(std::string("rows differ: ") + sql);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}

void run_sqlite(benchmark::State& state, const char* sql, std::size_t rows, std::size_t items) {
  Engines& e = engines();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(e.db, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(e.db));
  for (auto _ : state) {
    std::size_t n = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
      ++n;
    }
    if (rc != SQLITE_DONE) fail(std::string("SQLite step: ") + sqlite3_errmsg(e.db));
    sqlite3_reset(stmt);
    if (n != rows) fail(std::string("SQLite rows differ: ") + sql);
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}

constexpr std::size_t kCorrelatedItems = kCorrelatedRows * kCorrelatedRows;

void BM_correlated_scalar(benchmark::State& s) { run_quivel(s, kScalarSql, kCorrelatedRows, kCorrelatedItems); }
void BM_sqlite_correlated_scalar(benchmark::State& s) {
  run_sqlite(s, kScalarSql, kCorrelatedRows, kCorrelatedItems);
}
void BM_lateral_join(benchmark::State& s) { run_quivel(s, kLateralSql, kCorrelatedRows, kCorrelatedItems); }
void BM_recursive_one_step(benchmark::State& s) { run_quivel(s, kOneStepSql, kRecursiveRows, kRecursiveRows); }
void BM_sqlite_recursive_one_step(benchmark::State& s) {
  run_sqlite(s, kOneStepSql, kRecursiveRows, kRecursiveRows);
}
void BM_recursive_1000_steps(benchmark::State& s) { run_quivel(s, kManyStepsSql, kRecursiveRows, kRecursiveRows); }
void BM_sqlite_recursive_1000_steps(benchmark::State& s) {
  run_sqlite(s, kManyStepsSql, kRecursiveRows, kRecursiveRows);
}

class NestedReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary() {
    quivel_bench::SideBySide table(GetOutputStream(),
                                   std::string("Beside SQLite ") + sqlite3_libversion() + " (in-memory databases)",
                                   "rows per second", "SQLite");
    table.row("correlated scalar, 10^3 x 10^3", items_per_second("BM_correlated_scalar"),
              items_per_second("BM_sqlite_correlated_scalar"));
    table.row("the same as LATERAL (no peer)", items_per_second("BM_lateral_join"), -1);
    table.row("WITH RECURSIVE 100,000, 1 step", items_per_second("BM_recursive_one_step"),
              items_per_second("BM_sqlite_recursive_one_step"));
    table.row("WITH RECURSIVE 100,000, 1000 steps", items_per_second("BM_recursive_1000_steps"),
              items_per_second("BM_sqlite_recursive_1000_steps"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (auto* b : {benchmark::RegisterBenchmark("BM_correlated_scalar", BM_correlated_scalar),
                  benchmark::RegisterBenchmark("BM_sqlite_correlated_scalar", BM_sqlite_correlated_scalar),
                  benchmark::RegisterBenchmark("BM_lateral_join", BM_lateral_join),
                  benchmark::RegisterBenchmark("BM_recursive_one_step", BM_recursive_one_step),
                  benchmark::RegisterBenchmark("BM_sqlite_recursive_one_step", BM_sqlite_recursive_one_step),
                  benchmark::RegisterBenchmark("BM_recursive_1000_steps", BM_recursive_1000_steps),
                  benchmark::RegisterBenchmark("BM_sqlite_recursive_1000_steps", BM_sqlite_recursive_1000_steps)}) {
    b->Unit(benchmark::kMillisecond);
  }
  NestedReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] { reporter.print_summary(); });
}
