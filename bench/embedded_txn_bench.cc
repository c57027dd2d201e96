// Explicit transactions, streamed SELECTs and prepared statements of the
// embedded database, each beside SQLite doing the same work in the same
// program:
//
// - 100 one-row INSERTs as separate calls in one owned transaction and its
//   commit (memory and disk), beside BEGIN, 100 prepare/step/finalize of
//   the same texts and COMMIT;
// - `SELECT * FROM t WHERE a % 10 = 0` streamed row by row over 1,000,000
//   rows, beside SQLite's step loop over the same query;
// - a prepared point SELECT by primary key, bound and executed 100,000
//   times, beside SQLite's bind, step and reset.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "embedded/database.h"
#include "embedded/owned_transaction.h"
#include "embedded/prepared_statement.h"
#include "embedded/row_stream.h"
#include "median_reporter.h"
#include "scratch_dir.h"

namespace {

using quivel_embedded::Database;

// Ends the whole process with status 1, so a figure is reported only when every call checked
// through it succeeded; a failed statement cannot pass as a fast one.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "embedded_txn_bench: %s\n", what.c_str());
  std::exit(1);
}

// The directory is made on the first call and the same path is returned from then on. The disk
// databases of both engines live in it under different names, and the cleanup in main asks for it
// here again.
const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = quivel_bench::make_scratch_dir("txn-bench");
  return dir;
}

// Also the item count per iteration of the insert benchmarks, so their rate is rows per second and
// includes the share of begin and commit.
constexpr int kInsertsPerTxn = 100;
// Has to stay a multiple of 10: the stream benchmark expects exactly a tenth of these rows to pass
// the filter of kStreamQuery.
constexpr int kStreamRows = 1'000'000;
constexpr int kPointRows = 10'000;
constexpr int kPreparedRuns = 100'000;
constexpr const char* kStreamQuery = "SELECT * FROM t WHERE a % 10 = 0";

// Unscoped over int, so a value passes directly as a benchmark argument and as a map key; the
// benchmarks cast it back from state.range(0).
enum Store : int { kMemory = 0, kDisk = 1 };

const char* store_name(Store where) { return where == kMemory ? "memory" : "disk"; }

// The schema and the rows, as scripts of at most 10,000 rows each.
std::vector<std::string> fill_scripts() {
  // The schema comes first because the scripts run in order and the later ones insert into these
  // tables. Only p has a key; log has none, so the same 100 rows can be inserted again in every
  // iteration.
  std::vector<std::string> out{
      "CREATE TABLE t (a INTEGER, b TEXT); CREATE TABLE p (a INTEGER PRIMARY KEY, b TEXT); "
      "CREATE TABLE log (a INTEGER, b TEXT)"};
  auto rows = [&](const char* table, int count) {
    for (int start = 0; start < count; start += 10'000) {
      std::string sql = std::string("INSERT INTO ") + table + " VALUES ";
      // The bound is clamped to count so that a last, shorter script stops at the final row. With
      // the present sizes nothing is cut: t takes 100 scripts, p takes one.
      for (int i = start; i < std::min(count, start + 10'000); ++i) {
        if (i != start) sql += ", ";
        sql += "(" + std::to_string(i) + ", 'v" + std::to_string(i) + "')";
      }
      out.push_back(std::move(sql));
    }
  };
  rows("t", kStreamRows);
  rows("p", kPointRows);
  return out;
}

const std::vector<std::string>& insert_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kInsertsPerTxn; ++i) out.push_back("INSERT INTO log VALUES (" + std::to_string(i) + ", 'x')");
    return out;
  }();
  return texts;
}

// Opens and fills a store on first use, then hands out the same database. Callers ask for it
// before their timing loop, which keeps the fill out of the measured time. The map is not locked;
// the benchmarks here are registered without threads.
std::shared_ptr<Database> quivel_database(Store where) {
  static std::map<int, std::shared_ptr<Database>> opened;
  auto& db = opened[where];
  if (db) return db;
  auto made = where == kMemory ? Database::open_new() : Database::open(scratch() / "quivel");
  if (!made) fail(made.error().message());
  db = std::move(*made);
  for (const auto& sql : fill_scripts()) {
    if (auto r = db->execute_sql(sql); !r) fail(r.error().message());
  }
  return db;
}

// The reference points into the map, so sqlite3_open stores the handle there directly and later
// calls find it. The connection stays open until the process ends.
sqlite3* sqlite_database(Store where) {
  static std::map<int, sqlite3*> opened;
  auto& db = opened[where];
  if (db) return db;
  const std::string path = where == kMemory ? ":memory:" : (scratch() / "sqlite.db").string();
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("SQLite cannot open");
  for (const auto& sql : fill_scripts()) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }
  return db;
}

void sqlite_exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
}

// ---- 100 one-row INSERTs in one transaction (items: rows inserted) ----

void BM_quivel_txn_inserts(benchmark::State& state) {
  auto db = quivel_database(static_cast<Store>(state.range(0)));
  for (auto _ : state) {
    // Each iteration commits instead of rolling back, so log grows by 100 rows per iteration and
    // later iterations insert into a larger table.
    auto txn = db->begin_owned_embedded_transaction(quivel_core::TxnMode::ReadWrite);
    if (!txn) fail(txn.error().message());
    for (const auto& sql : insert_texts()) {
      if (auto r = (*txn)->execute_sql(sql); !r) fail(r.error().message());
    }
    if (auto r = (*txn)->commit(); !r) fail(r.error().message());
  }
  state.SetItemsProcessed(state.iterations() * kInsertsPerTxn);
}

void BM_sqlite_txn_inserts(benchmark::State& state) {
  sqlite3* db = sqlite_database(static_cast<Store>(state.range(0)));
  for (auto _ : state) {
    sqlite_exec(db, "BEGIN");
    for (const auto& sql : insert_texts()) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
      // An INSERT returns no rows, so a single step runs it to completion and must answer
      // SQLITE_DONE.
      if (sqlite3_step(stmt) != SQLITE_DONE) fail(sqlite3_errmsg(db));
      sqlite3_finalize(stmt);
    }
    sqlite_exec(db, "COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * kInsertsPerTxn);
}

// ---- the streamed SELECT (items: rows scanned) ----

void BM_quivel_stream(benchmark::State& state) {
  auto db = quivel_database(kMemory);
  std::int64_t produced = 0;
  for (auto _ : state) {
    // The plan is moved into the stream, so each iteration plans anew; planning is thus timed, as
    // preparing is on the SQLite side.
    auto plan = quivel_embedded::OwnedSqlStreamPlan::preflight(*db, kStreamQuery);
    if (!plan) fail(plan.error().message());
    auto stream = quivel_embedded::SqlRowStream::open(db, std::move(*plan));
    if (!stream) fail(stream.error().message());
    for (;;) {
      auto row = stream->next_row();
      if (!row) fail(row.error().message());
      // Two levels of result: the outer one reports an error, an empty inner one marks the end of
      // the stream.
      if (!*row) break;
      benchmark::DoNotOptimize(**row);
      ++produced;
    }
  }
  // Guards against timing a stream that ends early or filters wrongly: 3 iterations must yield
  // 300,000 rows. The rate below still counts the 1,000,000 rows scanned per iteration.
  if (produced != state.iterations() * (kStreamRows / 10)) fail("the stream produced other rows");
  state.SetItemsProcessed(state.iterations() * kStreamRows);
}

void BM_sqlite_stream(benchmark::State& state) {
  sqlite3* db = sqlite_database(kMemory);
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kStreamQuery, -1, &stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // Both columns are read because SELECT * asks for both; stepping alone would leave SQLite's
      // values unfetched.
      benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
    }
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
  }
  state.SetItemsProcessed(state.iterations() * kStreamRows);
}

// ---- the prepared point SELECT (items: executions) ----

void BM_quivel_prepared(benchmark::State& state) {
  auto db = quivel_database(kMemory);
  // Prepared once outside the loop, so only binding and executing are timed.
  auto prepared = quivel_embedded::PreparedStatement::prepare(db, "SELECT b FROM p WHERE a = ?");
  if (!prepared) fail(prepared.error().message());
  std::int64_t key = 0;
  for (auto _ : state) {
    if (auto r = prepared->bind(1, quivel_sql::SqlValue::BigInt{key}); !r) fail(r.error().message());
    auto r = prepared->execute();
    if (!r) fail(r.error().message());
    benchmark::DoNotOptimize(r);
    // 7919 shares no factor with 10,000, so the keys run 0, 7919, 5838, 3757 and so on through all
    // 10,000 before repeating. Each one exists in p, and both engines see the same sequence.
    key = (key + 7919) % kPointRows;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_sqlite_prepared(benchmark::State& state) {
  sqlite3* db = sqlite_database(kMemory);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT b FROM p WHERE a = ?", -1, &stmt, nullptr) != SQLITE_OK) {
    fail(sqlite3_errmsg(db));
  }
  std::int64_t key = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(stmt, 1, key);
    if (sqlite3_step(stmt) != SQLITE_ROW) fail("SQLite found no row");
    benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
    // SQLite refuses a new bind on a stepped statement until it is reset. The reset also
    // invalidates the text pointer, hence the column is read first.
    sqlite3_reset(stmt);
    key = (key + 7919) % kPointRows;
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations());
}

// Registration and summary both build the name here, so the summary looks up what main registered.
std::string inserts_name(const char* engine, Store where) {
  return std::string(engine) + "_txn_inserts/" + store_name(where);
}

class TxnReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  // Meant to run after the benchmarks, since it reads their collected figures by name. The unit
  // differs per row, so each label carries its own.
  void print_summary() {
    quivel_bench::SideBySide table(
        GetOutputStream(),
        std::string("Explicit transactions, streams and prepared statements beside SQLite ") + sqlite3_libversion(),
        "rows, rows scanned or runs per second", "SQLite");
    for (const Store where : {kMemory, kDisk}) {
      table.row(std::string("inserts in a transaction, ") + store_name(where) + " (rows/s)",
                items_per_second(inserts_name("BM_quivel", where)), items_per_second(inserts_name("BM_sqlite", where)));
    }
    table.row("streamed SELECT (rows scanned/s)", items_per_second("BM_quivel_stream"),
              items_per_second("BM_sqlite_stream"));
    table.row("prepared point SELECT (runs/s)", items_per_second("BM_quivel_prepared"),
              items_per_second("BM_sqlite_prepared"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv; whatever remains is reported as unrecognized
  // and stops the program.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const Store where : {kMemory, kDisk}) {
    benchmark::RegisterBenchmark(inserts_name("BM_quivel", where).c_str(), BM_quivel_txn_inserts)->Arg(where);
    benchmark::RegisterBenchmark(inserts_name("BM_sqlite", where).c_str(), BM_sqlite_txn_inserts)->Arg(where);
  }
  benchmark::RegisterBenchmark("BM_quivel_stream", BM_quivel_stream)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_sqlite_stream", BM_sqlite_stream)->Unit(benchmark::kMillisecond);
  // A fixed count replaces the library's own choice of iterations, so both engines execute the
  // same 100,000 lookups, ten passes over the keys.
  benchmark::RegisterBenchmark("BM_quivel_prepared", BM_quivel_prepared)->Iterations(kPreparedRuns);
  benchmark::RegisterBenchmark("BM_sqlite_prepared", BM_sqlite_prepared)->Iterations(kPreparedRuns);
  TxnReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] {
    reporter.print_summary();
    // With an error code, remove_all reports a failure there instead of throwing, so a failed
    // cleanup does not disturb a finished run.
    std::error_code ignored;
    std::filesystem::remove_all(scratch(), ignored);
  });
}
