// The auto-commit entry: statements per second through Executor::execute,
// each in a read-write transaction of its own, on the in-memory store and
// on a disk store, beside SQLite running the same statement in autocommit
// mode (prepared once, stepped and reset per statement) on an in-memory
// and on a file database.
//
// Statements: `SELECT 1`, a direct `SELECT nextval('s')` (no SQLite peer)
// and a one-row `INSERT INTO t VALUES (1, 'x')` into a table without a
// primary key. Planning is done once and not timed; each statement runs a
// copy of the plan. A statement that fails stops its benchmark with the
// error, so a build without INSERT reports that instead of a rate.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/kv/any.h"
#include "median_reporter.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/evaluator/plan_time.h"
#include "sql/executor/executor.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql/unified_error.h"
#include "scratch_dir.h"

namespace {

using namespace quivel_sql;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "auto_commit_bench: %s\n", what.c_str());
  std::exit(1);
}

// The directory is made at the first call; later calls return the same path, so the databases and
// the cleanup in main agree on it.
const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = quivel_bench::make_scratch_dir("auto-commit-bench");
  return dir;
}

struct Workload {
  const char* name;
  const char* sql;
  bool sqlite;  // SQLite runs it too
};

// A benchmark receives its workload as an index into this array, through its first argument.
constexpr Workload kWorkloads[] = {
    {"select_1", "SELECT 1", true},
    {"nextval", "SELECT nextval('s')", false},
    {"insert", "INSERT INTO t VALUES (1, 'x')", true},
};

// Passed as the second benchmark argument and cast back from state.range(1).
enum Store : int { kMemory = 0, kDisk = 1 };

struct Database {
  quivel_core::AnyKV store;
  std::shared_ptr<SharedCatalog> catalog;

  static Database open(Store where, const std::string& name) {
    const auto mode = where == kMemory ? quivel_core::StorageMode::memory()
                                       : quivel_core::StorageMode::disk(scratch() / name);
    auto store = quivel_core::StorageFactory::create(mode);
    if (!store) fail(store.error().message());
    // The catalog is created from the store before the store is moved into the result; the other
    // order would hand it a moved-from object.
    auto shared = std::make_shared<SharedCatalog>(catalog::PersistentCatalog::create(*store));
    return Database{std::move(*store), std::move(shared)};
  }

  // Turns one statement into a plan, or ends the process. The text must hold exactly one
  // statement, since only the first parsed one is planned.
  LogicalPlan plan(std::string_view sql) {
    auto parsed = Parser::parse_sql(sql);
    if (!parsed || parsed->size() != 1) fail(std::string("parse: ") + std::string(sql));
    // Held until the plan is returned, because the view reads the shared catalog the whole time
    // the planner works.
    std::shared_lock lock(catalog->lock);
    const catalog::CatalogOverlay none;
    catalog::TxnCatalogView view(catalog->catalog, none);
    Planner planner(view, quivel_sql::evaluator::plan_time_evaluation());
    auto planned = planner.plan(parsed->front());
    if (!planned) fail("plan: " + planned.error().message());
    return std::move(*planned);
  }

  void run_ok(std::string_view sql) {
    // The argument is evaluated first, so the shared lock taken in plan() is released again before
    // execute starts.
    auto r = Executor(store, catalog).execute(plan(sql));
    if (!r) fail(std::string(sql) + ": " + r.error().message());
  }
};

// The library may call this function several times for one benchmark, while it looks for an
// iteration count and for each repetition. Each call therefore opens a new database under the next
// number, so the CREATE statements do not meet objects of an earlier call and inserted rows do not
// pile up across calls.
void BM_quivel(benchmark::State& state) {
  const Workload& w = kWorkloads[state.range(0)];
  const auto where = static_cast<Store>(state.range(1));
  static int opened = 0;
  Database db = Database::open(where, "db" + std::to_string(opened++));
  // Sequence and table are made for every workload, and before the plan below, which is made
  // against the catalog as it stands then.
  db.run_ok("CREATE SEQUENCE s");
  db.run_ok("CREATE TABLE t (a INTEGER, b TEXT)");
  const LogicalPlan statement = db.plan(w.sql);
  Executor executor(db.store, db.catalog);
  for (auto _ : state) {
    // The copy keeps the original plan for the next iteration; it is made inside the timed loop,
    // so its cost is part of the rate.
    auto r = executor.execute(LogicalPlan(statement));
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_sqlite(benchmark::State& state) {
  const Workload& w = kWorkloads[state.range(0)];
  const auto where = static_cast<Store>(state.range(1));
  // Only the file databases draw a number from this counter; each connection to :memory: gets a
  // private database anyway.
  static int opened = 0;
  const std::string path =
      where == kMemory ? ":memory:" : (scratch() / ("sqlite" + std::to_string(opened++) + ".db")).string();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("SQLite cannot open");
  if (sqlite3_exec(db, "CREATE TABLE t (a INTEGER, b TEXT)", nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(sqlite3_errmsg(db));
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, w.sql, -1, &stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  for (auto _ : state) {
    // Starting from SQLITE_ROW makes the loop step at least once. SELECT 1 takes two steps, one
    // for its row and one that returns SQLITE_DONE; the INSERT is done after one.
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
    // Makes the prepared statement ready to run again from the start.
    sqlite3_reset(stmt);
  }
  // The statement goes first: sqlite3_close refuses with SQLITE_BUSY while a prepared statement is
  // still open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations());
}

// Registration in main and the lookup in print_summary both build the name here, so that they
// match, as in BM_quivel/insert/disk.
std::string bench_name(const char* engine, const Workload& w, Store where) {
  return std::string(engine) + "/" + w.name + (where == kMemory ? "/memory" : "/disk");
}

class AutoCommitReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary() {
    quivel_bench::SideBySide table(GetOutputStream(),
                                   std::string("Auto-commit statements beside SQLite ") + sqlite3_libversion(),
                                   "statements per second", "SQLite");
    for (const auto& w : kWorkloads) {
      for (const Store where : {kMemory, kDisk}) {
        const std::string label = std::string(w.name) + (where == kMemory ? " memory" : " disk");
        // nextval has no SQLite run to look up, so its rows pass -1 in place of a rate.
        table.row(label, items_per_second(bench_name("BM_quivel", w, where)),
                  w.sqlite ? items_per_second(bench_name("BM_sqlite", w, where)) : -1);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv; whatever is left over ends the program before
  // a benchmark is registered.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (std::size_t i = 0; i < std::size(kWorkloads); ++i) {
    for (const Store where : {kMemory, kDisk}) {
      const auto index = static_cast<std::int64_t>(i);
      // Three workloads on two stores give six Quivel benchmarks, and the two that SQLite shares
      // give four more.
      benchmark::RegisterBenchmark(bench_name("BM_quivel", kWorkloads[i], where).c_str(), BM_quivel)
          ->Args({index, where});
      if (kWorkloads[i].sqlite) {
        benchmark::RegisterBenchmark(bench_name("BM_sqlite", kWorkloads[i], where).c_str(), BM_sqlite)
            ->Args({index, where});
      }
    }
  }
  AutoCommitReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] {
    reporter.print_summary();
    // With an error code, remove_all reports a failed removal there instead of throwing, so
    // leftover files do not turn a finished run into a crash.
    std::error_code ignored;
    std::filesystem::remove_all(scratch(), ignored);
  });
}
