// Durable auto-commit statements: each statement through Executor::execute
// in a write transaction of its own on the disk store, under each sync mode
// of its log (always, batched, never), beside SQLite in WAL mode with
// synchronous NORMAL and FULL running the same statement in autocommit
// mode (prepared once, bound, stepped and reset per statement). Rates are
// taken over wall time, which is where a sync to the disk shows.
//
// Statements: a one-row INSERT into a keyed table, an UPDATE by key that
// changes the row every time, a DELETE by key of a row inserted beforehand
// (keyed plans and the rows to delete are made outside the timed part, in
// batches), and
// a CREATE TABLE followed by a DROP TABLE, counted as one pair. Plans are
// made once and each statement runs a copy; a failing statement stops its
// benchmark with the error.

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
#include <vector>

#include "core/kv/any.h"
#include "median_reporter.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/evaluator/plan_time.h"
#include "sql/executor/executor.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "scratch_dir.h"

namespace {

using namespace quivel_sql;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "auto_commit_durable_bench: %s\n", what.c_str());
  std::exit(1);
}

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = quivel_bench::make_scratch_dir("durable-bench");
  return dir;
}

enum Workload : int { kInsert = 0, kUpdate = 1, kDelete = 2, kCreateDrop = 3 };
constexpr const char* kWorkloadNames[] = {"insert", "update_by_key", "delete_by_key", "create_drop_table"};

enum Sync : int { kAlways = 0, kBatched = 1, kNever = 2 };
constexpr const char* kSyncNames[] = {"always", "batched", "never"};

enum SqliteSync : int { kNormal = 0, kFull = 1 };
constexpr const char* kSqliteSyncNames[] = {"wal_normal", "wal_full"};

// Rows and DELETE plans made per batch, outside the timed part.
constexpr int kBatch = 256;

struct Database {
  quivel_core::AnyKV store;
  std::shared_ptr<SharedCatalog> catalog;

  static Database open(Sync sync, const std::string& name) {
    quivel_core::LsmConfig config;
    config.wal.sync_mode = sync == kAlways    ? quivel_core::WalSyncMode::always()
                           : sync == kBatched ? quivel_core::WalSyncMode::batched(1024, 10)
                                              : quivel_core::WalSyncMode::never();
    auto store = quivel_core::StorageFactory::create(quivel_core::StorageMode::disk(scratch() / name, config));
    if (!store) fail(store.error().message());
    auto shared = std::make_shared<SharedCatalog>(catalog::PersistentCatalog::create(*store));
    return Database{std::move(*store), std::move(shared)};
  }

  LogicalPlan plan(std::string_view sql) {
    auto parsed = Parser::parse_sql(sql);
    if (!parsed || parsed->size() != 1) fail(std::string("parse: ") + std::string(sql));
    std::shared_lock lock(catalog->lock);
    const catalog::CatalogOverlay none;
    catalog::TxnCatalogView view(catalog->catalog, none);
    Planner planner(view, quivel_sql::evaluator::plan_time_evaluation());
    auto planned = planner.plan(parsed->front());
    if (!planned) fail("plan: " + planned.error().message());
    return std::move(*planned);
  }

  bool run(benchmark::State& state, LogicalPlan plan) {
    auto r = Executor(store, catalog).execute(std::move(plan));
    if (!r) state.SkipWithError(r.error().message().c_str());
    return r.has_value();
  }

  void run_ok(std::string_view sql) {
    auto r = Executor(store, catalog).execute(plan(sql));
    if (!r) fail(std::string(sql) + ": " + r.error().message());
  }
};

// One plan for each key of [from, from + count): an INSERT of that key, or
// a DELETE of it after the rows were inserted.
std::vector<LogicalPlan> keyed_plans(Database& db, Workload workload, std::int64_t from, int count) {
  if (workload == kDelete) {
    db.run_ok("INSERT INTO k SELECT *, 0 FROM generate_series(" + std::to_string(from) + ", " +
              std::to_string(from + count - 1) + ")");
  }
  std::vector<LogicalPlan> plans;
  plans.reserve(count);
  for (std::int64_t key = from + count - 1; key >= from; --key) {
    plans.push_back(db.plan(workload == kDelete ? "DELETE FROM k WHERE id = " + std::to_string(key)
                                                : "INSERT INTO k VALUES (" + std::to_string(key) + ", 0)"));
  }
  return plans;
}

void BM_quivel(benchmark::State& state) {
  const auto workload = static_cast<Workload>(state.range(0));
  const auto sync = static_cast<Sync>(state.range(1));
  static int opened = 0;
  Database db = Database::open(sync, "db" + std::to_string(opened++));
  db.run_ok("CREATE TABLE k (id INTEGER PRIMARY KEY, n INTEGER)");
  db.run_ok("INSERT INTO k VALUES (0, 0)");
  if (workload == kCreateDrop) {
    const LogicalPlan create = db.plan("CREATE TABLE d (id INTEGER PRIMARY KEY, v TEXT)");
    db.run_ok("CREATE TABLE d (id INTEGER PRIMARY KEY, v TEXT)");
    const LogicalPlan drop = db.plan("DROP TABLE d");
    db.run_ok("DROP TABLE d");
    for (auto _ : state) {
      if (!db.run(state, LogicalPlan(create)) || !db.run(state, LogicalPlan(drop))) break;
    }
  } else if (workload == kUpdate) {
    const LogicalPlan statement = db.plan("UPDATE k SET n = n + 1 WHERE id = 0");
    for (auto _ : state) {
      if (!db.run(state, LogicalPlan(statement))) break;
    }
  } else {
    std::int64_t next = 1;
    std::vector<LogicalPlan> pending;
    for (auto _ : state) {
      if (pending.empty()) {
        state.PauseTiming();
        pending = keyed_plans(db, workload, next, kBatch);
        next += kBatch;
        state.ResumeTiming();
      }
      LogicalPlan plan = std::move(pending.back());
      pending.pop_back();
      if (!db.run(state, std::move(plan))) break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

struct Sqlite {
  sqlite3* db = nullptr;

  explicit Sqlite(SqliteSync sync) {
    static int opened = 0;
    const std::string path = (scratch() / ("sqlite" + std::to_string(opened++) + ".db")).string();
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("SQLite cannot open");
    exec("PRAGMA journal_mode = WAL");
    exec(sync == kFull ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    exec("CREATE TABLE k (id INTEGER PRIMARY KEY, n INTEGER)");
    exec("INSERT INTO k VALUES (0, 0)");
  }
  ~Sqlite() { sqlite3_close(db); }

  void exec(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    return stmt;
  }
  void step(sqlite3_stmt* stmt) {
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
};

void BM_sqlite(benchmark::State& state) {
  const auto workload = static_cast<Workload>(state.range(0));
  Sqlite lite(static_cast<SqliteSync>(state.range(1)));
  if (workload == kCreateDrop) {
    for (auto _ : state) {
      lite.exec("CREATE TABLE d (id INTEGER PRIMARY KEY, v TEXT)");
      lite.exec("DROP TABLE d");
    }
    state.SetItemsProcessed(state.iterations());
    return;
  }
  const char* sql = workload == kInsert   ? "INSERT INTO k VALUES (?, 0)"
                    : workload == kUpdate ? "UPDATE k SET n = n + 1 WHERE id = 0"
                                          : "DELETE FROM k WHERE id = ?";
  sqlite3_stmt* stmt = lite.prepare(sql);
  std::int64_t next = 1;
  std::int64_t inserted_to = 1;
  for (auto _ : state) {
    if (workload == kDelete && next == inserted_to) {
      state.PauseTiming();
      lite.exec("INSERT INTO k WITH RECURSIVE s(x) AS (SELECT " + std::to_string(inserted_to) +
                " UNION ALL SELECT x + 1 FROM s WHERE x < " + std::to_string(inserted_to + kBatch - 1) +
                ") SELECT x, 0 FROM s");
      inserted_to += kBatch;
      state.ResumeTiming();
    }
    if (workload != kUpdate) sqlite3_bind_int64(stmt, 1, next++);
    lite.step(stmt);
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
}

std::string quivel_name(int workload, int sync) {
  return std::string("BM_quivel/") + kWorkloadNames[workload] + "/" + kSyncNames[sync];
}
std::string sqlite_name(int workload, int sync) {
  return std::string("BM_sqlite/") + kWorkloadNames[workload] + "/" + kSqliteSyncNames[sync];
}

class DurableReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  // Each sync mode beside SQLite's of the same promise: a sync at every
  // commit beside synchronous=FULL, the others beside NORMAL.
  void print_summary() {
    const std::string title = std::string("Durable auto-commit statements on disk beside SQLite ") +
                              sqlite3_libversion() + " in WAL mode";
    quivel_bench::SideBySide table(GetOutputStream(), title, "statements, or CREATE + DROP pairs, per second",
                                   "SQLite");
    for (int w = 0; w < static_cast<int>(std::size(kWorkloadNames)); ++w) {
      const std::string name = kWorkloadNames[w];
      table.row(name + ", always / full", items_per_second(quivel_name(w, 0)), items_per_second(sqlite_name(w, 1)));
      table.row(name + ", batched / normal", items_per_second(quivel_name(w, 1)), items_per_second(sqlite_name(w, 0)));
      table.row(name + ", never / normal", items_per_second(quivel_name(w, 2)), items_per_second(sqlite_name(w, 0)));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int w = 0; w < static_cast<int>(std::size(kWorkloadNames)); ++w) {
    for (int s = 0; s < 3; ++s) {
      benchmark::RegisterBenchmark(quivel_name(w, s).c_str(), BM_quivel)->Args({w, s})->UseRealTime();
    }
    for (int s = 0; s < 2; ++s) {
      benchmark::RegisterBenchmark(sqlite_name(w, s).c_str(), BM_sqlite)->Args({w, s})->UseRealTime();
    }
  }
  DurableReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] {
    reporter.print_summary();
    std::error_code ignored;
    std::filesystem::remove_all(scratch(), ignored);
  });
}
