// The in-transaction statement entry on an in-memory store.
//
// Nextval script: 10,000 planned `SELECT nextval('s')` statements run one
// after another through the entry in one transaction, committed at the
// end; planning is not timed. The counter is the cost per statement.
//
// CREATE TABLE: 1,000 planned CREATE TABLE statements (a primary key, a
// UNIQUE column and three more columns each) run in one transaction, which
// commits and hands its overlay to the shared catalog; planning is not
// timed. The counter is statements per second.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/kv/any.h"
#include "memory_database.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/evaluator/plan_time.h"
#include "sql/executor/executor.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql/unified_error.h"

namespace {

using namespace quivel_sql;
using quivel_core::TxnMode;

constexpr std::size_t kNextvalStatements = 10000;
constexpr std::size_t kCreateStatements = 1000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "executor_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Database : quivel_bench::MemoryDatabase {
  static Database open() { return Database{MemoryDatabase::open()}; }

  LogicalPlan plan(std::string_view sql, const catalog::CatalogOverlay& overlay) {
    auto parsed = Parser::parse_sql(sql);
    if (!parsed || parsed->size() != 1) fail(std::string("parse: ") + std::string(sql));
    std::shared_lock lock(catalog->lock);
    catalog::TxnCatalogView view(catalog->catalog, overlay);
    Planner planner(view, quivel_sql::evaluator::plan_time_evaluation());
    auto planned = planner.plan(parsed->front());
    if (!planned) fail("plan: " + planned.error().message());
    return std::move(*planned);
  }

  // Runs the plans in one read-write transaction and commits it.
  void run(std::vector<LogicalPlan> plans, catalog::CatalogOverlay overlay) {
    Executor executor(store, catalog);
    auto kv = store.begin(TxnMode::ReadWrite);
    {
      BorrowedSqlTransaction txn(kv, overlay, TxnMode::ReadWrite);
      for (auto& plan : plans) {
        auto r = executor.execute_in_txn(std::move(plan), txn);
        if (!r) fail(r.error().message());
        benchmark::DoNotOptimize(r);
      }
    }
    if (auto committed = kv.commit_self(); !committed) fail(committed.error().message());
    std::unique_lock lock(catalog->lock);
    catalog->catalog.apply_overlay(std::move(overlay));
  }
};

void BM_NextvalScript(benchmark::State& state) {
  Database db = Database::open();
  db.run({db.plan("CREATE SEQUENCE s", {})}, {});
  const LogicalPlan call = db.plan("SELECT nextval('s')", {});
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<LogicalPlan> plans(kNextvalStatements, call);
    state.ResumeTiming();
    db.run(std::move(plans), {});
  }
  state.counters["per_statement"] = benchmark::Counter(static_cast<double>(kNextvalStatements),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_NextvalScript)->Unit(benchmark::kMillisecond);

void BM_CreateTable(benchmark::State& state) {
  Database db = Database::open();
  std::size_t next_table = 0;
  for (auto _ : state) {
    state.PauseTiming();
    catalog::CatalogOverlay empty;
    std::vector<LogicalPlan> plans;
    plans.reserve(kCreateStatements);
    for (std::size_t i = 0; i < kCreateStatements; ++i) {
      plans.push_back(db.plan("CREATE TABLE t" + std::to_string(next_table++) +
                                  " (id BIGINT PRIMARY KEY, code TEXT UNIQUE, a INTEGER, b DOUBLE, c TEXT)",
                              empty));
    }
    state.ResumeTiming();
    db.run(std::move(plans), {});
  }
  state.counters["statements"] = benchmark::Counter(static_cast<double>(kCreateStatements),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CreateTable)->Unit(benchmark::kMillisecond);

}  // namespace
