// Scripts through quivel_embedded::Database::execute_sql: parse, plan,
// route, execute and commit per call, on an in-memory and on a disk
// database, beside SQLite preparing, stepping and finalizing the same text
// per call on an in-memory and on a file database.
//
// Scripts: `SELECT 1`, a point SELECT by primary key over 10,000 rows and
// a one-row INSERT into a table without a key. The point SELECT also runs
// from 1 and 8 threads on one shared database, whose scaling is printed.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "embedded/database.h"
#include "median_reporter.h"
#include "scratch_dir.h"

namespace {

using quivel_embedded::Database;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "embedded_script_bench: %s\n", what.c_str());
  std::exit(1);
}

const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = quivel_bench::make_scratch_dir("embedded-bench");
  return dir;
}

constexpr int kRows = 10'000;

struct Workload {
  const char* name;
  const char* sql;
};

constexpr Workload kWorkloads[] = {
    {"select_1", "SELECT 1"},
    {"point_select", "SELECT b FROM t WHERE a = 4242"},
    {"insert", "INSERT INTO log VALUES (1, 'x')"},
};

enum Store : int { kMemory = 0, kDisk = 1 };

std::string schema_script() {
  std::string sql = "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT); CREATE TABLE log (a INTEGER, b TEXT); ";
  sql += "INSERT INTO t VALUES ";
  for (int i = 0; i < kRows; ++i) {
    if (i) sql += ", ";
    sql += "(" + std::to_string(i) + ", 'v" + std::to_string(i) + "')";
  }
  return sql;
}

// One database per store kind, filled once and shared by every run and thread.
std::shared_ptr<Database> quivel_database(Store where) {
  static std::mutex mu;
  static std::map<int, std::shared_ptr<Database>> opened;
  std::lock_guard lock(mu);
  auto& db = opened[where];
  if (db) return db;
  auto made = where == kMemory ? Database::open_new() : Database::open(scratch() / "quivel");
  if (!made) fail(made.error().message());
  db = std::move(*made);
  if (auto r = db->execute_sql(schema_script()); !r) fail(r.error().message());
  return db;
}

sqlite3* sqlite_database(Store where) {
  static std::map<int, sqlite3*> opened;
  auto& db = opened[where];
  if (db) return db;
  const std::string path = where == kMemory ? ":memory:" : (scratch() / "sqlite.db").string();
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("SQLite cannot open");
  if (sqlite3_exec(db, schema_script().c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  return db;
}

void BM_quivel(benchmark::State& state) {
  const Workload& w = kWorkloads[state.range(0)];
  auto db = quivel_database(static_cast<Store>(state.range(1)));
  for (auto _ : state) {
    auto r = db->execute_sql(w.sql);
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
  sqlite3* db = sqlite_database(static_cast<Store>(state.range(1)));
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, w.sql, -1, &stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
  }
  state.SetItemsProcessed(state.iterations());
}

std::string bench_name(const char* engine, const Workload& w, Store where) {
  return std::string(engine) + "/" + w.name + (where == kMemory ? "/memory" : "/disk");
}

// One name per thread count: the reporter keeps one figure per name.
std::string threads_name(Store where, int threads) {
  return "BM_quivel_threads" + std::to_string(threads) + "/point_select" + (where == kMemory ? "/memory" : "/disk");
}

class ScriptReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary() {
    auto& out = GetOutputStream();
    quivel_bench::SideBySide table(out,
                                   std::string("Scripts through execute_sql beside SQLite ") + sqlite3_libversion() +
                                       " prepare/step/finalize",
                                   "scripts per second", "SQLite");
    for (const auto& w : kWorkloads) {
      for (const Store where : {kMemory, kDisk}) {
        const std::string label = std::string(w.name) + (where == kMemory ? " memory" : " disk");
        table.row(label, items_per_second(bench_name("BM_quivel", w, where)),
                  items_per_second(bench_name("BM_sqlite", w, where)));
      }
    }
    // The peer here is the engine itself on one thread: the ratio is the
    // scaling of eight.
    quivel_bench::SideBySide threads(out, "Point SELECT from 8 threads beside 1 on one database",
                                     "scripts per second", "1 thread");
    for (const Store where : {kMemory, kDisk}) {
      threads.row(where == kMemory ? "8 threads, memory" : "8 threads, disk", items_per_second(threads_name(where, 8)),
                  items_per_second(threads_name(where, 1)));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (std::size_t i = 0; i < std::size(kWorkloads); ++i) {
    for (const Store where : {kMemory, kDisk}) {
      const auto index = static_cast<std::int64_t>(i);
      benchmark::RegisterBenchmark(bench_name("BM_quivel", kWorkloads[i], where).c_str(), BM_quivel)
          ->Args({index, where});
      benchmark::RegisterBenchmark(bench_name("BM_sqlite", kWorkloads[i], where).c_str(), BM_sqlite)
          ->Args({index, where});
    }
  }
  for (const Store where : {kMemory, kDisk}) {
    for (const int threads : {1, 8}) {
      benchmark::RegisterBenchmark(threads_name(where, threads).c_str(), BM_quivel)
          ->Args({1, where})
          ->UseRealTime()
          ->Threads(threads);
    }
  }
  ScriptReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] {
    reporter.print_summary();
    std::error_code ignored;
    std::filesystem::remove_all(scratch(), ignored);
  });
}
