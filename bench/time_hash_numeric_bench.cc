// Scalar functions beside their peers, in one program.
//
// strftime: `SELECT strftime('%Y-%m-%d %H:%M:%S', ts) FROM t` over
// 1,000,000 TIMESTAMP rows of an in-memory store, through the front end,
// the planner and the query entry, beside SQLite stepping
// `SELECT strftime('%Y-%m-%d %H:%M:%S', x, 'unixepoch') FROM t` over the
// same instants as Unix seconds in an in-memory database.
//
// sha256: the registry's sha256 over 1,024 distinct 1 KiB values, in MB/s,
// beside libcrypto's SHA256 over the same bytes.
//
// abs and round: the evaluator's abs(k) over a BIGINT column and
// round(x, 2) over a DOUBLE column, per row over 1,000,000 rows.
//
// Data is built once, untimed. After the runs a summary prints the rates of
// each side and the ratios; the goal is strftime faster than SQLite.

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/kv/any.h"
#include "median_reporter.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/evaluator/plan_time.h"
#include "sql/evaluator/registry.h"
#include "sql/executor/query/execute.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql/storage/bridge.h"

namespace {

using namespace quivel_sql;
using V = SqlValue;

// Compares SQL scalar functions with outside implementations: strftime with SQLite, sha256 with
// libcrypto, and times abs and round by themselves. Inputs come from a deterministic mixing
// function, so both sides of a comparison work on the same values. StrftimeEngine loads both
// databases and ends the program unless their texts agree row by row, before either strftime run
// is timed. The reporter then finds the results by benchmark name, so the names registered in main
// and those in print_summary must match. Failures on the way go through fail, which exits with
// status 1.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "time_hash_numeric_bench: %s\n", what.c_str());
  std::exit(1);
}

constexpr std::size_t kRows = 1'000'000;
constexpr const char* kStrftimeSql = "SELECT strftime('%Y-%m-%d %H:%M:%S', ts) FROM t";
constexpr const char* kSqliteSql = "SELECT strftime('%Y-%m-%d %H:%M:%S', x, 'unixepoch') FROM t";

// Depends on its argument alone, so any element can be made again from its index. Each step can be
// undone modulo 2^64 (a sum, xor-shifts, products with odd numbers), so different inputs give
// different results.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Whole seconds between 1900 and 2100, so both sides print the same texts.
std::int64_t seconds_of(std::size_t i) {
  constexpr std::int64_t kFrom = -2'208'988'800;  // 1900-01-01
  constexpr std::int64_t kSpan = 6'311'433'600;   // 200 years
  // The remainder is taken unsigned, so it is never negative, and is made signed before the
  // negative start is added. Results run from -2,208,988,800 to 4,102,444,799, the last second of
  // 2099.
  return kFrom + static_cast<std::int64_t>(mix(i) % kSpan);
}

// Holds both databases with the same instants in the same order. The store is declared before the
// catalog because the catalog is created from it, and members are initialised in the order of
// declaration.
struct StrftimeEngine {
  quivel_core::AnyKV store = [] {
    auto kv = quivel_core::StorageFactory::create(quivel_core::StorageMode::memory());
    if (!kv) fail("cannot open an in-memory store");
    return std::move(*kv);
  }();
  catalog::PersistentCatalog shared = catalog::PersistentCatalog::create(store);
  std::optional<LogicalPlan> plan;
  sqlite3* db = nullptr;

  StrftimeEngine() {
    catalog::TableMetadata t =
        catalog::TableMetadata::create("t", {catalog::ColumnMetadata::create("ts", ResolvedType::Timestamp{})});
    // Set before the table is created and used for storage, so the catalog and the inserted rows
    // go by the same number.
    t.table_id = 1;
    if (!shared.create_table(t)) fail("cannot create t");
    SqlTransaction txn(store.begin(quivel_core::TxnMode::ReadWrite));
    TableStorage storage = txn.table(t);
    for (std::size_t i = 0; i < kRows; ++i) {
      // Our side takes microseconds, SQLite below whole seconds: second 5 is stored as 5,000,000
      // here and as 5 there. The largest product is about 4.1e15, well inside 64 bits.
      if (!storage.insert(i + 1, {SqlValue(V::Timestamp{seconds_of(i) * 1'000'000})})) fail("insert");
    }
    if (!std::move(txn).commit()) fail("commit");
    auto parsed = Parser::parse_sql(kStrftimeSql);
    if (!parsed || parsed->size() != 1) fail("cannot parse the query");
    // Stays empty, since the table has already gone into the shared catalog. The view is built
    // over both, so they are declared before it.
    catalog::CatalogOverlay overlay;
    catalog::TxnCatalogView view(shared, overlay);
    auto planned = Planner(view, quivel_sql::evaluator::plan_time_evaluation()).plan(parsed->front());
    if (!planned) fail(planned.error().message());
    // Kept for all runs, so run_ours executes a finished plan and its time holds no parsing or
    // planning.
    plan.emplace(std::move(*planned));

    if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("SQLite cannot open");
    exec("CREATE TABLE t (x INTEGER)");
    // One transaction around all the inserts spares SQLite a commit for each of the million rows.
    exec("BEGIN");
    sqlite3_stmt* insert = prepare("INSERT INTO t VALUES (?)");
    for (std::size_t i = 0; i < kRows; ++i) {
      sqlite3_bind_int64(insert, 1, seconds_of(i));
      if (sqlite3_step(insert) != SQLITE_DONE) fail(std::string("SQLite insert: ") + sqlite3_errmsg(db));
      // A stepped statement must be reset before it takes a new binding and runs again.
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
    // Comes last because it queries both sides, which must be fully loaded by then.
    check_same_texts();
  }
  ~StrftimeEngine() { sqlite3_close(db); }

  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) fail(std::string("SQLite: ") + error);
  }
  // The caller owns the statement and must finalize it; sqlite3_close refuses to close a database
  // that still has one open.
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) fail(std::string("SQLite: ") + sqlite3_errmsg(db));
    return stmt;
  }

  QueryResult run_ours() {
    // Held until the function returns, so the whole execution falls within one statement.
    const auto statement = evaluator::context::begin_statement();
    SqlTransaction txn(store.begin(quivel_core::TxnMode::ReadOnly));
    auto result = query::execute_query(txn, shared, *plan);
    if (!result) fail(result.error().message());
    // A short result would make the benchmark look faster than it is, so a wrong row count ends
    // the program.
    if (result->rows.size() != kRows) fail("rows lost");
    return std::move(*result);
  }

  // Steps every row, handing each text to `seen`.
  template <class F>
  void run_sqlite(F&& seen) {
    // Prepared afresh on each call, so SQLite's time includes compiling its query once per million
    // rows.
    sqlite3_stmt* stmt = prepare(kSqliteSql);
    std::size_t rows = 0;
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // SQLite keeps this text only until the next step or finalize, so the callback must use or
      // copy it at once.
      seen(rows, reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      ++rows;
    }
    // The loop stops at any code other than a row; only SQLITE_DONE means that the rows ran out
    // rather than that a step failed.
    if (rc != SQLITE_DONE) fail(std::string("SQLite step: ") + sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    if (rows != kRows) fail("SQLite rows lost");
  }

  // Both sides print the same text for every row, in row order.
  void check_same_texts() {
    // Our result is held whole while SQLite's rows stream past and are matched by index. Neither
    // query sorts, so this relies on both sides returning rows in the order of insertion.
    const QueryResult ours = run_ours();
    run_sqlite([&](std::size_t i, const char* text) {
      const auto* t = ours.rows[i][0].get_if<V::Text>();
      if (t == nullptr || t->value != text) fail("texts differ at row " + std::to_string(i) + ": " + text);
    });
  }
};

// Built on the first call and shared by both strftime benchmarks. They call it ahead of their
// loops, so loading and checking stay out of the times.
StrftimeEngine& strftime_engine() {
  static StrftimeEngine e;
  return e;
}

void BM_strftime(benchmark::State& state) {
  StrftimeEngine& e = strftime_engine();
  // The result is dropped within the iteration, so freeing its million rows is part of the time.
  for (auto _ : state) benchmark::DoNotOptimize(e.run_ours());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_sqlite_strftime(benchmark::State& state) {
  StrftimeEngine& e = strftime_engine();
  for (auto _ : state) e.run_sqlite([](std::size_t, const char* text) { benchmark::DoNotOptimize(text); });
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

// ---- sha256 ----

constexpr std::size_t kValues = 1024;
constexpr std::size_t kValueBytes = 1024;

const std::vector<std::string>& kib_values() {
  static const std::vector<std::string> values = [] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kValues; ++i) {
      std::string v(kValueBytes, '\0');
      // Each byte is the low byte of a mixed running index, and no two values share an index: byte
      // 5 of value 2 comes from mix(2053).
      for (std::size_t b = 0; b < kValueBytes; ++b) v[b] = static_cast<char>(mix(i * kValueBytes + b));
      out.push_back(std::move(v));
    }
    return out;
  }();
  return values;
}

void BM_sha256(benchmark::State& state) {
  // Looked up once before the loop, so the time holds the function's work and not the search by
  // name.
  const evaluator::ScalarFunction* sha256 = evaluator::ScalarFunctionRegistry::instance().find("sha256");
  if (sha256 == nullptr) fail("sha256 is not registered");
  std::vector<SqlValue> args(1);
  for (auto _ : state) {
    for (const std::string& v : kib_values()) {
      args[0] = V::blob(v);
      auto digest = sha256->eval(args);
      if (!digest) fail(digest.error().message());
      benchmark::DoNotOptimize(digest);
    }
  }
  // One iteration hashes all 1024 values, 1,048,576 bytes in total.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kValues * kValueBytes));
}

void BM_libcrypto_sha256(benchmark::State& state) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    for (const std::string& v : kib_values()) {
      // The copy the SQL side makes into its argument, made here too.
      std::string bytes = v;
      SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
      benchmark::DoNotOptimize(digest);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kValues * kValueBytes));
}

// ---- abs and round per row ----

void per_row(benchmark::State& state, std::string name, std::vector<TypedExpr> args, ResolvedType type,
             const std::vector<std::vector<SqlValue>>& rows) {
  // The call expression is built once and evaluated directly on each row, with no plan or
  // transaction, so the time per row is the evaluator's alone.
  typed_expr::FunctionCall c;
  c.name = std::move(name);
  c.args = std::move(args);
  const TypedExpr call{std::move(c), std::move(type), {}};
  for (auto _ : state) {
    for (const auto& row : rows) {
      auto v = evaluator::evaluate(call, evaluator::EvalContext{row, 0});
      if (!v) fail(v.error().message());
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}

// Index 0 matches the rows of both callers, which hold a single value.
TypedExpr column0(ResolvedType type) { return TypedExpr{typed_expr::ColumnRef{"t", "c", 0}, std::move(type), {}}; }

void BM_abs_bigint(benchmark::State& state) {
  // Static because the library may call a benchmark function several times while it settles the
  // iteration count; the rows are made once, before per_row starts timing.
  static const auto rows = [] {
    std::vector<std::vector<SqlValue>> out(kRows);
    // The cast keeps all 64 bits, so values with the top bit set turn negative and abs meets both
    // signs.
    for (std::size_t i = 0; i < kRows; ++i) out[i].push_back(V::bigint(static_cast<std::int64_t>(mix(i))));
    return out;
  }();
  per_row(state, "abs", {column0(ResolvedType::BigInt{})}, ResolvedType::BigInt{}, rows);
}

void BM_round_double(benchmark::State& state) {
  static const auto rows = [] {
    std::vector<std::vector<SqlValue>> out(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      // Gives thousandths from -5000.000 to 4999.999, so rounding to two places has a third digit
      // to deal with: a remainder of 1,234,567 becomes -3765.433.
      out[i].push_back(V::float64(static_cast<double>(mix(i) % 10'000'000) / 1000.0 - 5000.0));
    }
    return out;
  }();
  per_row(state, "round",
          {column0(ResolvedType::Double{}),
           TypedExpr{typed_expr::Literal{ast::literal::Number{"2"}}, ResolvedType::Integer{}, {}}},
          ResolvedType::Double{}, rows);
}

class Reporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  // Handed to run_benchmarks as a callback. The factor 1e9 turns seconds per row into nanoseconds,
  // and the goal asks for strictly more rows per second than SQLite, so a tie misses it.
  void print_summary() {
    auto& out = GetOutputStream();
    const double ours = items_per_second("BM_strftime"), sqlite = items_per_second("BM_sqlite_strftime");
    quivel_bench::SideBySide table(out,
                                   std::string(kStrftimeSql) + " over " + std::to_string(kRows) +
                                       " rows beside SQLite " + sqlite3_libversion(),
                                   "rows per second", "SQLite");
    table.row("query pipeline", ours, sqlite);
    quivel_bench::SideBySide sha(out, "sha256 over 1 KiB values", "bytes per second", "libcrypto");
    sha.row("sha256()", bytes_per_second("BM_sha256"), bytes_per_second("BM_libcrypto_sha256"));
    char line[256];
    std::snprintf(line, sizeof line, "abs(BIGINT): %.1f ns/row, round(DOUBLE, 2): %.1f ns/row\n",
                  per_item("BM_abs_bigint", 1e9), per_item("BM_round_double", 1e9));
    out << line;
    quivel_bench::print_goal(out, "strftime faster than SQLite", quivel_bench::goal_met(ours, sqlite, ours > sqlite));
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize takes out the flags it knows; anything left over ends the program before any data
  // is built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Registration builds no data: the strftime engine appears only when one of its benchmarks runs,
  // so a filter that leaves both out also skips loading the databases.
  for (auto* b : {benchmark::RegisterBenchmark("BM_strftime", BM_strftime),
                  benchmark::RegisterBenchmark("BM_sqlite_strftime", BM_sqlite_strftime),
                  benchmark::RegisterBenchmark("BM_abs_bigint", BM_abs_bigint),
                  benchmark::RegisterBenchmark("BM_round_double", BM_round_double)}) {
    b->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_sha256", BM_sha256)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_libcrypto_sha256", BM_libcrypto_sha256)->Unit(benchmark::kMicrosecond);
  Reporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] { reporter.print_summary(); });
}
