// UPDATE, DELETE and MERGE through the in-transaction statement entry on an
// in-memory store, beside SQLite running the same SQL text in memory.
//
// Over a table of 100,000 rows with a primary key: an UPDATE of a column
// outside every index, a DELETE of every row (by a WHERE that holds for
// each), and 10,000 single-row
// `UPDATE ... WHERE id = k` statements (each parsed and planned inside the
// timing, as SQLite prepares each). Each run rolls its transaction back, so
// every run starts from the full table. MERGE of 10,000 source rows into
// 10,000 target rows is timed on its own: its ON condition is evaluated for
// every pair of rows.
//
// The summary prints rows (statements) per second of both engines and the
// ratio; the goal is that the two bulk statements stay within twice
// SQLite's time.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "median_reporter.h"
#include "sql_script.h"

namespace {

using quivel_bench::ScriptDatabase;
using quivel_bench::SqliteDatabase;

constexpr std::int64_t kRows = 100000;
constexpr std::int64_t kKeyedStatements = 10000;
constexpr std::int64_t kMergeRows = 10000;

constexpr const char* kTable = "CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT, v INTEGER)";

// INSERT statements of 1,000 rows filling `table` with ids from 0 below
// `rows`.
std::vector<std::string> fill_statements(std::string_view table, std::int64_t rows) {
  std::vector<std::string> out;
  for (std::int64_t start = 0; start < rows; start += 1000) {
    std::string sql = fmt::format("INSERT INTO {} VALUES ", table);
    for (std::int64_t i = start; i < start + 1000 && i < rows; ++i) {
      if (i > start) sql += ", ";
      sql += fmt::format("({}, 'name{}', {})", i, i, i % 97);
    }
    out.push_back(std::move(sql));
  }
  return out;
}

std::string script_of(const std::vector<std::string>& statements) {
  std::string script;
  for (const auto& s : statements) script += s + ";";
  return script;
}

std::vector<std::string> keyed_updates() {
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < kKeyedStatements; ++i) {
    out.push_back(fmt::format("UPDATE t SET v = v + 1 WHERE id = {}", (i * 7919) % kRows));
  }
  return out;
}

ScriptDatabase& filled_quivel() {
  static ScriptDatabase db = [] {
    ScriptDatabase d = ScriptDatabase::open();
    d.run({kTable}, true);
    d.run(fill_statements("t", kRows), true);
    return d;
  }();
  return db;
}

SqliteDatabase& filled_sqlite() {
  static SqliteDatabase db;
  static const bool filled = [] {
    db.exec(kTable);
    db.exec("BEGIN;" + script_of(fill_statements("t", kRows)) + "COMMIT");
    return true;
  }();
  (void)filled;
  return db;
}

void BM_quivel(benchmark::State& state, const std::vector<std::string>& statements, std::int64_t items) {
  ScriptDatabase& db = filled_quivel();
  for (auto _ : state) db.run(statements, false);
  state.SetItemsProcessed(state.iterations() * items);
}

void BM_sqlite(benchmark::State& state, const std::vector<std::string>& statements, std::int64_t items) {
  SqliteDatabase& db = filled_sqlite();
  const std::string script = "BEGIN;" + script_of(statements);
  for (auto _ : state) {
    db.exec(script);
    db.exec("ROLLBACK");
  }
  state.SetItemsProcessed(state.iterations() * items);
}

const std::vector<std::string>& update_all() {
  static const std::vector<std::string> s{"UPDATE t SET v = v + 1"};
  return s;
}
const std::vector<std::string>& delete_all() {
  // With a WHERE: SQLite empties a table without one by dropping its
  // pages, which compares no per-row work.
  static const std::vector<std::string> s{"DELETE FROM t WHERE id >= 0"};
  return s;
}
const std::vector<std::string>& updates_by_key() {
  static const std::vector<std::string> s = keyed_updates();
  return s;
}

BENCHMARK_CAPTURE(BM_quivel, update, update_all(), kRows)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_sqlite, update, update_all(), kRows)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_quivel, delete, delete_all(), kRows)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_sqlite, delete, delete_all(), kRows)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_quivel, update_by_key, updates_by_key(), kKeyedStatements)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_sqlite, update_by_key, updates_by_key(), kKeyedStatements)->Unit(benchmark::kMillisecond);

void BM_quivel_merge(benchmark::State& state) {
  ScriptDatabase db = ScriptDatabase::open();
  db.run({"CREATE TABLE target (id BIGINT PRIMARY KEY, name TEXT, v INTEGER)",
          "CREATE TABLE source (id BIGINT, name TEXT, v INTEGER)"},
         true);
  // Half the source rows match a target row.
  db.run(fill_statements("target", kMergeRows), true);
  std::vector<std::string> source;
  for (const std::string& sql : fill_statements("source", kMergeRows)) source.push_back(sql);
  db.run(source, true);
  db.run({"UPDATE source SET id = id * 2"}, true);
  const std::vector<std::string> merge{
      "MERGE INTO target USING source ON target.id = source.id WHEN MATCHED THEN UPDATE SET v = source.v + 1 "
      "WHEN NOT MATCHED THEN INSERT (id, name, v) VALUES (source.id, source.name, source.v)"};
  for (auto _ : state) db.run(merge, false);
  state.SetItemsProcessed(state.iterations() * kMergeRows);
}
BENCHMARK(BM_quivel_merge)->Unit(benchmark::kMillisecond)->Iterations(1);

class DmlReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary() {
    auto& out = GetOutputStream();
    quivel_bench::SideBySide table(out, std::string("UPDATE and DELETE beside SQLite ") + sqlite3_libversion(),
                                   "rows or statements per second", "SQLite");
    for (const char* name : {"update", "delete", "update_by_key"}) {
      table.row(name, items_per_second(fmt::format("BM_quivel/{}", name)),
                items_per_second(fmt::format("BM_sqlite/{}", name)));
    }
    for (const char* name : {"update", "delete"}) {
      const double ours = items_per_second(fmt::format("BM_quivel/{}", name));
      const double theirs = items_per_second(fmt::format("BM_sqlite/{}", name));
      quivel_bench::print_goal(out, fmt::format("{} of 100,000 rows within 2x of SQLite", name),
                               quivel_bench::goal_met(ours, theirs, 2 * ours >= theirs));
    }
    const double merge = per_item("BM_quivel_merge", 1e3);
    out << fmt::format("MERGE of 10,000 source rows into 10,000 target rows: {:.0f} ms\n",
                       merge > 0 ? merge * kMergeRows : -1.0);
  }
};

}  // namespace

int main(int argc, char** argv) { return quivel_bench::main_with<DmlReporter>(argc, argv); }
