// INSERT through the in-transaction statement entry on an in-memory store,
// beside SQLite running the same SQL text in memory.
//
// Bulk: 100 statements of 1,000 VALUES rows (100,000 rows) in one
// transaction into a table with a primary key and one UNIQUE column; both
// engines parse the text inside the timing (ours also plans it). Each run
// rolls its transaction back, so every run starts from an empty table.
//
// Upsert and foreign key: 1,000 rows per run, in statements of 100 rows,
// over 1,000, 10,000 and 100,000 stored rows: INSERT ... ON CONFLICT (id)
// DO UPDATE on stored keys, and child rows whose FOREIGN KEY references
// stored parent rows. The runs are rolled back; the summary prints the
// time per row and whether 100,000 stored rows stay within twice the time
// of 1,000.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/kv/any.h"
#include "median_reporter.h"
#include "sql_script.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/executor/executor.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"

namespace {

using namespace quivel_sql;
using quivel_core::TxnMode;

constexpr std::size_t kBulkStatements = 100;
constexpr std::size_t kBulkRowsPerStatement = 1000;
constexpr std::size_t kKeyedRows = 1000;
constexpr std::size_t kKeyedRowsPerStatement = 100;
constexpr std::int64_t kStoredSizes[] = {1000, 10000, 100000};

// Row i of the bulk load; keys spread so that index inserts do not append.
std::string bulk_row(std::size_t i) {
  const std::size_t key = (i * 7919) % (kBulkStatements * kBulkRowsPerStatement);
  return fmt::format("({}, 'code{}', {})", key, key, i % 97);
}

std::vector<std::string> bulk_statements() {
  std::vector<std::string> out;
  for (std::size_t s = 0; s < kBulkStatements; ++s) {
    std::string sql = "INSERT INTO t VALUES ";
    for (std::size_t r = 0; r < kBulkRowsPerStatement; ++r) {
      if (r) sql += ", ";
      sql += bulk_row(s * kBulkRowsPerStatement + r);
    }
    out.push_back(std::move(sql));
  }
  return out;
}

// Statements of `per` rows made by `row(i)` for i below `rows`, each
// followed by `tail`.
template <class Row>
std::vector<std::string> keyed_statements(std::string_view head, std::string_view tail, Row row) {
  std::vector<std::string> out;
  for (std::size_t s = 0; s < kKeyedRows / kKeyedRowsPerStatement; ++s) {
    std::string sql(head);
    for (std::size_t r = 0; r < kKeyedRowsPerStatement; ++r) {
      if (r) sql += ", ";
      sql += row(s * kKeyedRowsPerStatement + r);
    }
    sql += tail;
    out.push_back(std::move(sql));
  }
  return out;
}

using Database = quivel_bench::ScriptDatabase;
using Sqlite = quivel_bench::SqliteDatabase;

constexpr const char* kBulkTable = "CREATE TABLE t (id BIGINT PRIMARY KEY, code TEXT UNIQUE, v INTEGER)";

void BM_quivel_bulk(benchmark::State& state) {
  Database db = Database::open();
  db.run({kBulkTable}, true);
  const auto statements = bulk_statements();
  for (auto _ : state) db.run(statements, false);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBulkStatements * kBulkRowsPerStatement));
}
BENCHMARK(BM_quivel_bulk)->Unit(benchmark::kMillisecond);

void BM_sqlite_bulk(benchmark::State& state) {
  Sqlite db;
  db.exec(kBulkTable);
  std::string script = "BEGIN;";
  for (const auto& sql : bulk_statements()) script += sql + ";";
  const std::string rollback = "ROLLBACK";
  for (auto _ : state) {
    db.exec(script);
    db.exec(rollback);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBulkStatements * kBulkRowsPerStatement));
}
BENCHMARK(BM_sqlite_bulk)->Unit(benchmark::kMillisecond);

// Fills `table` with `rows` rows (id, 'x', 0) in statements of 1,000 rows.
void fill(Database& db, std::string_view table, std::int64_t rows) {
  std::vector<std::string> statements;
  for (std::int64_t start = 0; start < rows; start += 1000) {
    std::string sql = fmt::format("INSERT INTO {} VALUES ", table);
    for (std::int64_t i = start; i < start + 1000 && i < rows; ++i) {
      if (i > start) sql += ", ";
      sql += fmt::format("({}, 'x', 0)", i);
    }
    statements.push_back(std::move(sql));
  }
  db.run(statements, true);
}

// A stored key for row i, spread over the whole table.
std::int64_t stored_key(std::size_t i, std::int64_t stored) {
  return static_cast<std::int64_t>((i * 7919) % static_cast<std::size_t>(stored));
}

void BM_quivel_upsert(benchmark::State& state, std::int64_t stored) {
  Database db = Database::open();
  db.run({"CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT, hits INTEGER)"}, true);
  fill(db, "t", stored);
  const auto statements = keyed_statements("INSERT INTO t VALUES ", " ON CONFLICT (id) DO UPDATE SET hits = t.hits + 1",
                                           [&](std::size_t i) {
                                             return fmt::format("({}, 'y', 1)", stored_key(i, stored));
                                           });
  for (auto _ : state) db.run(statements, false);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kKeyedRows));
}
// Registered by name, one per size, so that the summary finds each.
BENCHMARK_CAPTURE(BM_quivel_upsert, 1000, 1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_quivel_upsert, 10000, 10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_quivel_upsert, 100000, 100000)->Unit(benchmark::kMillisecond);

void BM_quivel_foreign_key(benchmark::State& state, std::int64_t stored) {
  Database db = Database::open();
  db.run({"CREATE TABLE p (id BIGINT PRIMARY KEY, name TEXT, n INTEGER)"}, true);
  db.run({"CREATE TABLE c (id BIGINT PRIMARY KEY, pid BIGINT REFERENCES p (id))"}, true);
  fill(db, "p", stored);
  const auto statements = keyed_statements("INSERT INTO c VALUES ", "", [&](std::size_t i) {
    return fmt::format("({}, {})", i, stored_key(i, stored));
  });
  for (auto _ : state) db.run(statements, false);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kKeyedRows));
}
BENCHMARK_CAPTURE(BM_quivel_foreign_key, 1000, 1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_quivel_foreign_key, 10000, 10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_quivel_foreign_key, 100000, 100000)->Unit(benchmark::kMillisecond);

class InsertReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary() {
    auto& out = GetOutputStream();
    const double ours = items_per_second("BM_quivel_bulk");
    const double theirs = items_per_second("BM_sqlite_bulk");
    quivel_bench::SideBySide table(out, std::string("Bulk INSERT beside SQLite ") + sqlite3_libversion(),
                                   "rows per second", "SQLite");
    table.row("bulk INSERT", ours, theirs);
    quivel_bench::print_goal(out, "bulk INSERT within 2x of SQLite", quivel_bench::goal_met(ours, theirs, 2 * ours >= theirs));
    char line[256];
    for (const char* name : {"BM_quivel_upsert", "BM_quivel_foreign_key"}) {
      double first = -1;
      double last = -1;
      for (std::int64_t stored : kStoredSizes) {
        const double us = per_item(fmt::format("{}/{}", name, stored), 1e6);
        std::snprintf(line, sizeof line, "%-22s %7lld stored rows: %8.2f us per row\n", name,
                      static_cast<long long>(stored), us);
        out << line;
        if (first < 0) first = us;
        last = us;
      }
      quivel_bench::print_goal(out, std::string(name) + " at 100000 within 2x of 1000",
                               quivel_bench::goal_met(first, last, last <= 2 * first));
    }
  }
};

}  // namespace

int main(int argc, char** argv) { return quivel_bench::main_with<InsertReporter>(argc, argv); }
