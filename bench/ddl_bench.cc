// Schema statements over a full table, through the in-transaction entry on
// an in-memory store.
//
// CREATE INDEX over 1,000,000 rows of one INTEGER column, beside SQLite
// creating the same index on the same rows in memory; and ALTER TABLE ADD
// COLUMN with a DEFAULT over the same rows, which rewrites every row and
// holds all of them in memory while it does, so its peak memory is printed
// beside its time. Each run rolls its transaction back, so every run starts
// from the same table.
//
// The summary prints rows per second of both engines and the ratio for
// CREATE INDEX; the goal is that it stays within three times SQLite's time.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "median_reporter.h"
#include "peak_resident.h"
#include "sql_script.h"

namespace {

using quivel_bench::ScriptDatabase;
using quivel_bench::SqliteDatabase;

constexpr std::int64_t kRows = 1000000;
constexpr std::int64_t kRowsPerStatement = 1000;

constexpr const char* kTable = "CREATE TABLE t (v INTEGER)";

// Values spread over the rows, so that the index is not built in key order.
std::vector<std::string> fill_statements() {
  std::vector<std::string> out;
  for (std::int64_t start = 0; start < kRows; start += kRowsPerStatement) {
    std::string sql = "INSERT INTO t VALUES ";
    for (std::int64_t i = start; i < start + kRowsPerStatement; ++i) {
      if (i > start) sql += ", ";
      sql += fmt::format("({})", (i * 7919) % kRows);
    }
    out.push_back(std::move(sql));
  }
  return out;
}

ScriptDatabase& filled_quivel() {
  static ScriptDatabase db = [] {
    ScriptDatabase d = ScriptDatabase::open();
    d.run({kTable}, true);
    d.run(fill_statements(), true);
    return d;
  }();
  return db;
}

SqliteDatabase& filled_sqlite() {
  static SqliteDatabase db;
  static const bool filled = [] {
    db.exec(kTable);
    std::string script = "BEGIN;";
    for (const auto& sql : fill_statements()) script += sql + ";";
    db.exec(script + "COMMIT");
    return true;
  }();
  (void)filled;
  return db;
}

using quivel_bench::peak_resident_bytes;
using quivel_bench::reset_peak_resident;

void BM_quivel_create_index(benchmark::State& state) {
  ScriptDatabase& db = filled_quivel();
  for (auto _ : state) db.run({"CREATE INDEX t_v ON t (v)"}, false);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_quivel_create_index)->Unit(benchmark::kMillisecond);

void BM_sqlite_create_index(benchmark::State& state) {
  SqliteDatabase& db = filled_sqlite();
  for (auto _ : state) {
    db.exec("BEGIN; CREATE INDEX t_v ON t (v)");
    db.exec("ROLLBACK");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_sqlite_create_index)->Unit(benchmark::kMillisecond);

void BM_quivel_add_column(benchmark::State& state) {
  ScriptDatabase& db = filled_quivel();
  double before = 0;
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak_resident();
    before = peak_resident_bytes();
    state.ResumeTiming();
    db.run({"ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 7"}, false);
    peak = std::max(peak, peak_resident_bytes() - before);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["peak_MiB"] = peak / (1024.0 * 1024.0);
}
BENCHMARK(BM_quivel_add_column)->Unit(benchmark::kMillisecond);

class DdlReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.benchmark_name() != "BM_quivel_add_column" || run.error_occurred) continue;
      const auto it = run.counters.find("peak_MiB");
      if (it != run.counters.end()) add_column_peak_mib_ = it->second.value;
    }
    MedianReporter::ReportRuns(runs);
  }

  void print_summary() {
    auto& out = GetOutputStream();
    const double ours = items_per_second("BM_quivel_create_index");
    const double theirs = items_per_second("BM_sqlite_create_index");
    quivel_bench::SideBySide table(
        out, fmt::format("CREATE INDEX over {} rows beside SQLite {}", kRows, sqlite3_libversion()), "rows per second",
        "SQLite");
    table.row("CREATE INDEX", ours, theirs);
    quivel_bench::print_goal(out, "CREATE INDEX within 3x of SQLite",
                             quivel_bench::goal_met(ours, theirs, 3 * ours >= theirs));
    const double add = per_item("BM_quivel_add_column", 1.0);
    out << fmt::format("ALTER TABLE ADD COLUMN with a DEFAULT over {} rows: {:.0f} ms, peak memory {:.0f} MiB\n",
                       kRows, add > 0 ? add * kRows * 1e3 : -1.0, add_column_peak_mib_);
  }

 private:
  double add_column_peak_mib_ = -1;
};

}  // namespace

int main(int argc, char** argv) { return quivel_bench::main_with<DdlReporter>(argc, argv); }
