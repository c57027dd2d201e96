// GROUP BY beside SQLite, on one to eight processors, in one program.
//
// A table t(k1 BIGINT, k2 BIGINT, k3 BIGINT, v BIGINT) of 1,000,000 and of
// 10,000,000 rows (QUIVEL_BENCH_GROUP_ROWS, a comma-separated list,
// overrides the sizes) holds keys with 10, 10,000 and 1,000,000 distinct
// values. `SELECT kN, count(*), sum(v) FROM t GROUP BY kN` runs through
// Database::execute_sql of an in-memory embedded database, with the
// process limited by its affinity mask to 1, 2, 4 and 8 processors (as
// many as it may use), beside SQLite stepping the same statement over an
// in-memory database of the same rows.
//
// The parallel phase alone: the same aggregation over rows already in
// memory, through the parallel entry over rows the caller keeps, with as
// many workers as processors; the rows are made once per size, untimed,
// and every run reads the same ones.
//
// Window evaluation: row_number() and sum(x) OVER (ORDER BY k) over one
// partition of 100,000 and of 1,000,000 rows; equal times per row mean a
// pass linear in the rows.
//
// Data is built once per size, untimed: the table is made by CREATE TABLE
// through execute_sql, its rows written straight through table storage.
// Each figure is the median of repeated runs. After the runs a summary
// prints rows per second per processor count, the speed-up over one processor
// and the ratio to SQLite, and checks the goals: on one processor faster
// than SQLite over 1,000,000 rows, and the parallel phase on four
// processors at least three times its one-processor rate over 10,000,000
// rows and 10,000 groups.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/kv/any.h"
#include "embedded/database.h"
#include "median_reporter.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/evaluator/plan_time.h"
#include "sql/executor/aggregate/parallel.h"
#include "sql/executor/aggregate/schema.h"
#include "sql/executor/result.h"
#include "sql/executor/query/row_iterator.h"
#include "sql/executor/query/window_evaluation.h"
#include "sql/parser/parser.h"
#include "sql/planner/logical_plan.h"
#include "sql/planner/planner.h"
#include "sql/storage/bridge.h"

namespace {

using namespace quivel_sql;
namespace lp = logical_plan;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "group_by_bench: %s\n", what.c_str());
  std::exit(1);
}

constexpr std::int64_t kGroupCounts[] = {10, 10'000, 1'000'000};
constexpr int kProcessorCounts[] = {1, 2, 4, 8};
constexpr std::size_t kWindowRows[] = {100'000, 1'000'000};
// Each figure is the median of several runs. A parallel run lasts as long
// as its slowest worker, and on a shared machine one processor now and
// then runs a worker at half speed for a moment: a single run measures
// that moment as often as the engine. The parallel phase is short and
// says the most about scaling, so it runs most often.
constexpr int kQueryRepetitions = 3;
constexpr int kPhaseRepetitions = 7;

std::vector<std::size_t> table_sizes() {
  std::vector<std::size_t> sizes;
  const char* env = std::getenv("QUIVEL_BENCH_GROUP_ROWS");
  std::string text = env != nullptr ? env : "1000000,10000000";
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t comma = text.find(',', from);
    const std::string part = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (!part.empty()) sizes.push_back(static_cast<std::size_t>(std::strtoull(part.c_str(), nullptr, 10)));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return sizes;
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Row i: a key of each group count, every one of its values taken and
// spread over the whole BIGINT range, and v = i.
std::int64_t key_of(std::size_t i, std::int64_t groups) {
  return static_cast<std::int64_t>(mix(i % static_cast<std::uint64_t>(groups)));
}

int key_column(std::int64_t groups) {
  for (int c = 0; c < 3; ++c) {
    if (kGroupCounts[c] == groups) return c + 1;
  }
  fail("unknown group count");
}

std::string group_by_sql(std::int64_t groups) {
  const int c = key_column(groups);
  return "SELECT k" + std::to_string(c) + ", count(*), sum(v) FROM t GROUP BY k" + std::to_string(c);
}

// ---- the process's processors ----

cpu_set_t original_mask() {
  static const cpu_set_t mask = [] {
    cpu_set_t m;
    CPU_ZERO(&m);
    if (sched_getaffinity(0, sizeof(m), &m) != 0) fail("sched_getaffinity");
    return m;
  }();
  return mask;
}

int available_processors() {
  cpu_set_t m = original_mask();
  return CPU_COUNT(&m);
}

// The first `n` processors of the original mask while it lives.
class AffinityLimit {
 public:
  explicit AffinityLimit(int n) {
    const cpu_set_t all = original_mask();
    cpu_set_t limited;
    CPU_ZERO(&limited);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &limited);
        ++taken;
      }
    }
    if (sched_setaffinity(0, sizeof(limited), &limited) != 0) fail("sched_setaffinity");
  }
  ~AffinityLimit() {
    const cpu_set_t all = original_mask();
    sched_setaffinity(0, sizeof(all), &all);
  }
  AffinityLimit(const AffinityLimit&) = delete;
  AffinityLimit& operator=(const AffinityLimit&) = delete;
};

// ---- the two engines over one table size ----

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) fail(std::string("SQLite: ") + error);
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    fail(std::string("SQLite: ") + sqlite3_errmsg(db));
  }
  return stmt;
}

quivel_core::AnyKV open_memory_store() {
  auto kv = quivel_core::StorageFactory::create(quivel_core::StorageMode::memory());
  if (!kv) fail("cannot open an in-memory store");
  return std::move(*kv);
}

// The one statement of `sql`, planned against the catalog.
LogicalPlan plan_sql(const catalog::PersistentCatalog& shared, const std::string& sql) {
  auto parsed = Parser::parse_sql(sql);
  if (!parsed || parsed->size() != 1) fail("cannot parse " + sql);
  catalog::CatalogOverlay overlay;
  catalog::TxnCatalogView view(shared, overlay);
  auto planned = Planner(view, quivel_sql::evaluator::plan_time_evaluation()).plan(parsed->front());
  if (!planned) fail(planned.error().message());
  return std::move(*planned);
}

std::shared_ptr<quivel_embedded::Database> open_database() {
  auto opened = quivel_embedded::Database::open_new();
  if (!opened) fail("cannot open a database: " + opened.error().message());
  return std::move(*opened);
}

struct Engines {
  std::size_t rows;
  std::shared_ptr<quivel_embedded::Database> database = open_database();
  const catalog::PersistentCatalog& shared = database->shared_catalog()->catalog;
  sqlite3* db = nullptr;

  explicit Engines(std::size_t n) : rows(n) {
    if (auto made = database->execute_sql("CREATE TABLE t(k1 BIGINT, k2 BIGINT, k3 BIGINT, v BIGINT)"); !made) {
      fail("cannot create t: " + made.error().message());
    }
    const catalog::TableMetadata t = *shared.get_table("t");
    constexpr std::size_t kBatch = 1'000'000;
    for (std::size_t from = 0; from < n; from += kBatch) {
      SqlTransaction txn(database->store().begin(quivel_core::TxnMode::ReadWrite));
      TableStorage storage = txn.table(t);
      for (std::size_t i = from; i < std::min(n, from + kBatch); ++i) {
        if (!storage.insert(i + 1, row_values(i))) fail("insert");
      }
      if (!std::move(txn).commit()) fail("commit");
    }

    if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("SQLite cannot open");
    exec(db, "CREATE TABLE t(k1 INTEGER, k2 INTEGER, k3 INTEGER, v INTEGER)");
    exec(db, "BEGIN");
    sqlite3_stmt* insert = prepare(db, "INSERT INTO t VALUES (?, ?, ?, ?)");
    for (std::size_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) sqlite3_bind_int64(insert, c + 1, key_of(i, kGroupCounts[c]));
      sqlite3_bind_int64(insert, 4, static_cast<std::int64_t>(i));
      if (sqlite3_step(insert) != SQLITE_DONE) fail(std::string("SQLite insert: ") + sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec(db, "COMMIT");
  }
  ~Engines() { sqlite3_close(db); }

  // The table's rows in memory for the parallel phase, made once on first
  // use: every processor count and group count then reads the same rows
  // at the same addresses, where rows made afresh for each run would lie
  // wherever the allocator had room just then, and runs would differ in
  // how their reads fall on the cache as much as in their processors.
  const std::vector<Row>& materialised() {
    if (materialised_.empty()) {
      materialised_.reserve(rows);
      for (std::size_t i = 0; i < rows; ++i) materialised_.push_back(Row{i + 1, row_values(i)});
    }
    return materialised_;
  }

  static std::vector<SqlValue> row_values(std::size_t i) {
    return {SqlValue::bigint(key_of(i, kGroupCounts[0])), SqlValue::bigint(key_of(i, kGroupCounts[1])),
            SqlValue::bigint(key_of(i, kGroupCounts[2])), SqlValue::bigint(static_cast<std::int64_t>(i))};
  }

  // From SQL text to the result, as the embedded database runs a script.
  std::size_t run_group_by(const std::string& sql) {
    auto result = database->execute_sql(sql);
    if (!result) fail(result.error().message());
    const QueryResult* rows = result->query();
    if (rows == nullptr) fail("no rows from " + sql);
    return rows->rows.size();
  }

  std::size_t sqlite_group_by(const std::string& sql) {
    sqlite3_stmt* stmt = prepare(db, sql);
    std::size_t out = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 2));
      ++out;
    }
    if (rc != SQLITE_DONE) fail(std::string("SQLite step: ") + sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  std::vector<Row> materialised_;
};

// One size's engines at a time: a size's data is dropped before the next
// one is built.
Engines& engines(std::size_t n) {
  static std::unique_ptr<Engines> current;
  if (!current || current->rows != n) {
    current.reset();
    current = std::make_unique<Engines>(n);
  }
  return *current;
}

void check_groups(std::size_t got, std::size_t rows, std::int64_t groups) {
  const std::size_t want = std::min(rows, static_cast<std::size_t>(groups));
  if (got != want) fail("GROUP BY returned " + std::to_string(got) + " groups, not " + std::to_string(want));
}

void BM_group_by(benchmark::State& state, std::size_t rows, std::int64_t groups, int processors) {
  Engines& e = engines(rows);
  const std::string sql = group_by_sql(groups);
  AffinityLimit limit(processors);
  for (auto _ : state) check_groups(e.run_group_by(sql), rows, groups);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

void BM_sqlite_group_by(benchmark::State& state, std::size_t rows, std::int64_t groups) {
  Engines& e = engines(rows);
  const std::string sql = group_by_sql(groups);
  for (auto _ : state) check_groups(e.sqlite_group_by(sql), rows, groups);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

// ---- the parallel phase over rows in memory ----

struct PlannedNode {
  std::unique_ptr<LogicalPlan> plan;
  const lp::Aggregate* node = nullptr;
};

const lp::Aggregate* find_aggregate(const LogicalPlan& plan) {
  if (const auto* a = plan.get_if<lp::Aggregate>()) return a;
  for (const LogicalPlan* child : plan.explain_children()) {
    if (const auto* a = find_aggregate(*child)) return a;
  }
  return nullptr;
}

PlannedNode plan_node(Engines& e, const std::string& sql) {
  PlannedNode out{std::make_unique<LogicalPlan>(plan_sql(e.shared, sql))};
  out.node = find_aggregate(*out.plan);
  if (out.node == nullptr) fail("no Aggregate node in " + sql);
  return out;
}

void BM_parallel_phase(benchmark::State& state, std::size_t rows, std::int64_t groups, int processors) {
  Engines& e = engines(rows);
  const PlannedNode planned = plan_node(e, group_by_sql(groups));
  const lp::Aggregate& a = *planned.node;
  query::Schema output = aggregate::build_aggregate_schema(a.group_keys, a.aggregates);
  const std::vector<Row>& materialised = e.materialised();
  AffinityLimit limit(processors);
  for (auto _ : state) {
    auto result = aggregate::execute_parallel_aggregate_over_rows(materialised, nullptr, a.group_keys, a.aggregates,
                                                                  output, std::nullopt,
                                                                  static_cast<std::size_t>(processors));
    if (!result) fail(result.error().message());
    check_groups(result->size(), rows, groups);
    state.PauseTiming();
    result = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

// ---- window evaluation over one partition ----

struct WindowPlans {
  quivel_core::AnyKV store = open_memory_store();
  catalog::PersistentCatalog shared = catalog::PersistentCatalog::create(store);

  WindowPlans() {
    catalog::TableMetadata t = catalog::TableMetadata::create(
        "w", {catalog::ColumnMetadata::create("k", ResolvedType::BigInt{}),
              catalog::ColumnMetadata::create("x", ResolvedType::BigInt{})});
    t.table_id = 1;
    if (!shared.create_table(t)) fail("cannot create w");
  }

  WindowExpr window(const std::string& call) {
    const std::string sql = "SELECT " + call + " FROM w";
    const LogicalPlan planned = plan_sql(shared, sql);
    const LogicalPlan* node = &planned;
    while (!node->is<lp::Window>()) {
      const auto children = node->explain_children();
      if (children.empty()) fail("no Window node in " + sql);
      node = children.front();
    }
    return node->get_if<lp::Window>()->windows.front();
  }
};

void BM_window(benchmark::State& state, const char* call, std::size_t n) {
  static WindowPlans plans;
  const WindowExpr w = plans.window(call);
  std::vector<Row> partition;
  partition.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    partition.push_back(Row{i, {SqlValue::bigint(static_cast<std::int64_t>(i / 3)), SqlValue::bigint(1)}});
  }
  for (auto _ : state) {
    std::vector<SqlValue> outputs(n);
    query::WindowBudgets budgets;
    query::WindowMemory memory;
    auto done = query::evaluate_partition(w, partition, outputs, budgets, memory);
    if (!done) fail(done.error().message());
    benchmark::DoNotOptimize(outputs.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// ---- names and the summary ----

std::string name_of(const char* what, std::size_t rows, std::int64_t groups, int processors = 0) {
  std::string name = std::string(what) + "/rows:" + std::to_string(rows) + "/groups:" + std::to_string(groups);
  if (processors > 0) name += "/processors:" + std::to_string(processors);
  return name;
}

class GroupByReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary(const std::vector<std::size_t>& sizes, const std::vector<int>& processors) {
    auto& out = GetOutputStream();
    char line[256];
    bool sqlite_goal_seen = false, sqlite_goal_met = true, speedup_seen = false, speedup_met = true;
    out << "\nGROUP BY kN with count(*) and sum(v), rows per second (SQLite " << sqlite3_libversion() << ")\n";
    for (const std::size_t rows : sizes) {
      for (const std::int64_t groups : kGroupCounts) {
        const double sqlite = items_per_second(name_of("BM_sqlite_group_by", rows, groups));
        const double one = items_per_second(name_of("BM_group_by", rows, groups, 1));
        const double phase_one = items_per_second(name_of("BM_parallel_phase", rows, groups, 1));
        std::snprintf(line, sizeof line, "\n%zu rows, %lld groups; SQLite %.0f rows/s\n", rows,
                      static_cast<long long>(groups), sqlite);
        out << line;
        std::snprintf(line, sizeof line, "%-11s %14s %9s %16s %9s\n", "processors", "query rows/s", "speed-up",
                      "phase rows/s", "speed-up");
        out << line;
        for (const int p : processors) {
          const double query = items_per_second(name_of("BM_group_by", rows, groups, p));
          const double phase = items_per_second(name_of("BM_parallel_phase", rows, groups, p));
          std::snprintf(line, sizeof line, "%-11d %14.0f %9.2f %16.0f %9.2f\n", p, query, one > 0 ? query / one : -1.0,
                        phase, phase_one > 0 ? phase / phase_one : -1.0);
          out << line;
          if (rows == 1'000'000 && p == 1 && sqlite > 0 && query > 0) {
            sqlite_goal_seen = true;
            sqlite_goal_met = sqlite_goal_met && query > sqlite;
          }
          if (rows == 10'000'000 && groups == 10'000 && p == 4 && phase > 0 && phase_one > 0) {
            speedup_seen = true;
            speedup_met = phase >= 3 * phase_one;
          }
        }
      }
    }
    out << "(phase: the parallel entry over rows in memory)\n";
    quivel_bench::SideBySide table(out, "The query beside SQLite's", "rows per second", "SQLite");
    for (const std::size_t rows : sizes) {
      for (const std::int64_t groups : kGroupCounts) {
        const double sqlite = items_per_second(name_of("BM_sqlite_group_by", rows, groups));
        for (const int p : processors) {
          table.row(std::to_string(rows) + " rows, " + std::to_string(groups) + " groups, " + std::to_string(p) +
                        (p == 1 ? " processor" : " processors"),
                    items_per_second(name_of("BM_group_by", rows, groups, p)), sqlite);
        }
      }
    }
    out << "\nWindow evaluation over one partition, ns per row\n";
    for (const char* call : {"row_number", "running_sum"}) {
      for (const std::size_t n : kWindowRows) {
        const double ns = per_item(std::string("BM_window/") + call + "/rows:" + std::to_string(n), 1e9);
        std::snprintf(line, sizeof line, "%-12s %9zu rows %10.1f ns/row\n", call, n, ns);
        out << line;
      }
    }
    out << "\n";
    quivel_bench::print_goal(out, "one processor faster than SQLite over 1,000,000 rows",
                             sqlite_goal_seen ? std::optional<bool>(sqlite_goal_met) : std::nullopt);
    quivel_bench::print_goal(out,
                             "parallel phase on 4 processors >= 3x its 1-processor rate (10,000,000 rows, 10,000 groups)",
                             speedup_seen ? std::optional<bool>(speedup_met) : std::nullopt);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::vector<std::size_t> sizes = table_sizes();
  std::vector<int> processors;
  for (const int p : kProcessorCounts) {
    if (p <= available_processors()) processors.push_back(p);
  }
  for (const std::size_t rows : sizes) {
    for (const std::int64_t groups : kGroupCounts) {
      benchmark::RegisterBenchmark(name_of("BM_sqlite_group_by", rows, groups).c_str(), BM_sqlite_group_by, rows,
                                   groups)
          ->Iterations(1)
          ->Repetitions(kQueryRepetitions)
          ->ReportAggregatesOnly(true)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
      for (const int p : processors) {
        benchmark::RegisterBenchmark(name_of("BM_group_by", rows, groups, p).c_str(), BM_group_by, rows, groups, p)
            ->Iterations(1)
            ->Repetitions(kQueryRepetitions)
            ->ReportAggregatesOnly(true)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(name_of("BM_parallel_phase", rows, groups, p).c_str(), BM_parallel_phase, rows,
                                     groups, p)
            ->Iterations(1)
            ->Repetitions(kPhaseRepetitions)
            ->ReportAggregatesOnly(true)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  for (const std::size_t n : kWindowRows) {
    benchmark::RegisterBenchmark(("BM_window/row_number/rows:" + std::to_string(n)).c_str(), BM_window,
                                 "row_number() OVER (ORDER BY k)", n)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_window/running_sum/rows:" + std::to_string(n)).c_str(), BM_window,
                                 "sum(x) OVER (ORDER BY k)", n)
        ->Unit(benchmark::kMillisecond);
  }
  GroupByReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] { reporter.print_summary(sizes, processors); });
}
