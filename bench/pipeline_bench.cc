// The query pipeline's primary-key paths and its window operator beside
// SQLite running the same SQL over the same rows, both in memory, in one
// program.
//
// Table t (id BIGINT PRIMARY KEY, g INTEGER, c INTEGER, x INTEGER) of
// 1,000,000 rows, g = id % 1000, c = 0, x a scrambled value; table small of
// the first 1,000 of them. Both engines fill them through SQL INSERTs;
// SQLite keeps a BIGINT key in a unique index beside its rowid table, as
// this engine keeps its key index beside its rows.
//
//   point_planned  SELECT x FROM t WHERE id = k from an already planned
//                  statement (one plan per key, cycled), each run in a read
//                  transaction of its own; SQLite binds k into one prepared
//                  statement, steps and resets it.
//   point_text     the same from SQL text: parsed, planned and run per key;
//                  SQLite prepares, steps and finalizes.
//   limit/n        SELECT id, x FROM <t or small> WHERE id > n / 2 ORDER BY
//                  id LIMIT 10 at 10^3 and 10^6 rows: the time should not
//                  grow with the table.
//   row_number/p   SELECT row_number() OVER (PARTITION BY <c or g> ORDER BY
//                  x) FROM t, every row handed out, with 1 and 1,000
//                  partitions.
//
// After the runs a summary prints the rate of each side (statements or
// rows per second) and the ratio; the goal is the planned point SELECT
// within twice SQLite's time.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "median_reporter.h"
#include "sql/evaluator/plan_time.h"
#include "sql/executor/query/execute.h"
#include "sql/storage/bridge.h"
#include "sql_script.h"

namespace {

using namespace quivel_sql;
using quivel_bench::fail;
using quivel_bench::ScriptDatabase;
using quivel_bench::SqliteDatabase;

constexpr std::int64_t kRows = 1'000'000;
constexpr std::int64_t kSmallRows = 1'000;
constexpr std::int64_t kPointKeys = 1'000;
constexpr const char* kShape = "(id BIGINT PRIMARY KEY, g INTEGER, c INTEGER, x INTEGER)";

std::int64_t scrambled(std::int64_t id) { return (id * 7919) % 1'000'003; }

// INSERT statements of 1,000 rows each, ids 0 to rows - 1.
std::vector<std::string> fill_statements(std::string_view table, std::int64_t rows) {
  std::vector<std::string> out;
  for (std::int64_t start = 0; start < rows; start += 1000) {
    std::string sql = fmt::format("INSERT INTO {} VALUES ", table);
    for (std::int64_t i = start; i < start + 1000 && i < rows; ++i) {
      sql += fmt::format("{}({}, {}, 0, {})", i > start ? ", " : "", i, i % 1000, scrambled(i));
    }
    out.push_back(std::move(sql));
  }
  return out;
}

std::int64_t point_key(std::int64_t i) { return (i * 104'729) % kRows; }

std::string point_sql(std::int64_t key) { return fmt::format("SELECT x FROM t WHERE id = {}", key); }

std::string limit_sql(std::int64_t rows) {
  return fmt::format("SELECT id, x FROM {} WHERE id > {} ORDER BY id LIMIT 10", rows == kRows ? "t" : "small",
                     rows / 2);
}

std::string window_sql(std::int64_t partitions) {
  return fmt::format("SELECT row_number() OVER (PARTITION BY {} ORDER BY x) FROM t", partitions == 1 ? "c" : "g");
}

struct Engines {
  ScriptDatabase quivel = ScriptDatabase::open();
  SqliteDatabase sqlite;

  Engines() {
    quivel.run({fmt::format("CREATE TABLE t {}", kShape), fmt::format("CREATE TABLE small {}", kShape)}, true);
    quivel.run(fill_statements("t", kRows), true);
    quivel.run(fill_statements("small", kSmallRows), true);
    sqlite.exec(fmt::format("CREATE TABLE t {}", kShape));
    sqlite.exec(fmt::format("CREATE TABLE small {}", kShape));
    sqlite.exec("BEGIN");
    for (const auto& sql : fill_statements("t", kRows)) sqlite.exec(sql);
    for (const auto& sql : fill_statements("small", kSmallRows)) sqlite.exec(sql);
    sqlite.exec("COMMIT");
  }

  LogicalPlan plan(const std::string& sql) {
    auto parsed = Parser::parse_sql(sql);
    if (!parsed || parsed->size() != 1) fail("parse: " + sql);
    std::shared_lock lock(quivel.catalog->lock);
    catalog::CatalogOverlay overlay;
    catalog::TxnCatalogView view(quivel.catalog->catalog, overlay);
    auto planned = Planner(view, quivel_sql::evaluator::plan_time_evaluation()).plan(parsed->front());
    if (!planned) fail("plan: " + planned.error().message());
    return std::move(*planned);
  }

  // The plan in a read transaction of its own, as a SELECT runs alone.
  QueryResult run(const LogicalPlan& plan) {
    SqlTransaction txn(quivel.store.begin(quivel_core::TxnMode::ReadOnly));
    auto result = query::execute_query(txn, quivel.catalog->catalog, plan);
    if (!result) fail(result.error().message());
    return std::move(*result);
  }

  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(sqlite.db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(sqlite.db));
    return stmt;
  }

  // Steps `stmt` to its end and resets it; the rows it gave.
  std::size_t step_all(sqlite3_stmt* stmt) {
    std::size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
      ++rows;
    }
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(sqlite.db));
    sqlite3_reset(stmt);
    return rows;
  }
};

Engines& engines() {
  static Engines e;
  return e;
}

void expect_rows(std::size_t got, std::size_t want, const char* what) {
  if (got != want) fail(fmt::format("{}: {} rows, expected {}", what, got, want));
}

void BM_quivel_point_planned(benchmark::State& state) {
  Engines& e = engines();
  std::vector<LogicalPlan> plans;
  for (std::int64_t i = 0; i < kPointKeys; ++i) plans.push_back(e.plan(point_sql(point_key(i))));
  std::size_t next = 0;
  for (auto _ : state) {
    const QueryResult r = e.run(plans[next]);
    expect_rows(r.rows.size(), 1, "point");
    next = next + 1 == plans.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_sqlite_point_planned(benchmark::State& state) {
  Engines& e = engines();
  sqlite3_stmt* stmt = e.prepare("SELECT x FROM t WHERE id = ?");
  std::int64_t next = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(stmt, 1, point_key(next));
    expect_rows(e.step_all(stmt), 1, "SQLite point");
    next = next + 1 == kPointKeys ? 0 : next + 1;
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
}

void BM_quivel_point_text(benchmark::State& state) {
  Engines& e = engines();
  std::vector<std::string> texts;
  for (std::int64_t i = 0; i < kPointKeys; ++i) texts.push_back(point_sql(point_key(i)));
  std::size_t next = 0;
  for (auto _ : state) {
    const QueryResult r = e.run(e.plan(texts[next]));
    expect_rows(r.rows.size(), 1, "point");
    next = next + 1 == texts.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_sqlite_point_text(benchmark::State& state) {
  Engines& e = engines();
  std::vector<std::string> texts;
  for (std::int64_t i = 0; i < kPointKeys; ++i) texts.push_back(point_sql(point_key(i)));
  std::size_t next = 0;
  for (auto _ : state) {
    sqlite3_stmt* stmt = e.prepare(texts[next]);
    expect_rows(e.step_all(stmt), 1, "SQLite point");
    sqlite3_finalize(stmt);
    next = next + 1 == texts.size() ? 0 : next + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_quivel_limit(benchmark::State& state, std::int64_t rows) {
  Engines& e = engines();
  const LogicalPlan plan = e.plan(limit_sql(rows));
  for (auto _ : state) expect_rows(e.run(plan).rows.size(), 10, "limit");
  state.SetItemsProcessed(state.iterations());
}

void BM_sqlite_limit(benchmark::State& state, std::int64_t rows) {
  Engines& e = engines();
  sqlite3_stmt* stmt = e.prepare(limit_sql(rows));
  for (auto _ : state) expect_rows(e.step_all(stmt), 10, "SQLite limit");
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
}

void BM_quivel_row_number(benchmark::State& state, std::int64_t partitions) {
  Engines& e = engines();
  const LogicalPlan plan = e.plan(window_sql(partitions));
  for (auto _ : state) expect_rows(e.run(plan).rows.size(), kRows, "row_number");
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_sqlite_row_number(benchmark::State& state, std::int64_t partitions) {
  Engines& e = engines();
  sqlite3_stmt* stmt = e.prepare(window_sql(partitions));
  for (auto _ : state) expect_rows(e.step_all(stmt), kRows, "SQLite row_number");
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_quivel_point_planned);
BENCHMARK(BM_sqlite_point_planned);
BENCHMARK(BM_quivel_point_text);
BENCHMARK(BM_sqlite_point_text);
BENCHMARK_CAPTURE(BM_quivel_limit, rows_1000, kSmallRows);
BENCHMARK_CAPTURE(BM_sqlite_limit, rows_1000, kSmallRows);
BENCHMARK_CAPTURE(BM_quivel_limit, rows_1000000, kRows);
BENCHMARK_CAPTURE(BM_sqlite_limit, rows_1000000, kRows);
BENCHMARK_CAPTURE(BM_quivel_row_number, partitions_1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_sqlite_row_number, partitions_1, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_quivel_row_number, partitions_1000, 1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_sqlite_row_number, partitions_1000, 1000)->Unit(benchmark::kMillisecond);

class PipelineReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary() {
    auto& out = GetOutputStream();
    quivel_bench::SideBySide table(
        out, std::string("Primary-key paths and windows beside SQLite ") + sqlite3_libversion(),
        "statements or rows per second", "SQLite");
    const auto row = [&](const std::string& label, const std::string& name) {
      table.row(label, items_per_second("BM_quivel_" + name), items_per_second("BM_sqlite_" + name));
    };
    row("point, planned", "point_planned");
    row("point, from text", "point_text");
    row("limit 10, 10^3 rows", "limit/rows_1000");
    row("limit 10, 10^6 rows", "limit/rows_1000000");
    row("row_number, 1 part.", "row_number/partitions_1");
    row("row_number, 1000 part.", "row_number/partitions_1000");
    const double planned = items_per_second("BM_quivel_point_planned");
    const double sqlite_planned = items_per_second("BM_sqlite_point_planned");
    quivel_bench::print_goal(out, "planned point SELECT within 2x of SQLite",
                             quivel_bench::goal_met(planned, sqlite_planned, 2 * planned >= sqlite_planned));
  }
};

}  // namespace

int main(int argc, char** argv) { return quivel_bench::main_with<PipelineReporter>(argc, argv); }
