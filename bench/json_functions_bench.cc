// The JSON functions per document beside SQLite: 100,000 documents of about
// 1 KB each (an object with scalars, a nested object holding the member
// a.b, an array of numbers, an array of tagged objects and a padding text).
//
//   extract  SELECT json_extract(d, '$.a.b') FROM docs
//   set      SELECT json_set(d, '$.a.b', 7) FROM docs
//
// Our side plans the select item from SQL text against a table docs(d TEXT)
// and evaluates it row by row over the documents held in memory, as the
// projection of a scan does; SQLite steps the same statement over a table in
// an in-memory database holding the same documents. After the runs a
// summary prints documents per second of both engines and their ratio; the
// goal is json_extract within 2x of SQLite's.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "median_reporter.h"
#include "select_item.h"
#include "sql/catalog/metadata.h"
#include "sql/evaluator/context.h"
#include "sql/evaluator/evaluator.h"
#include "sql/planner/logical_plan.h"

namespace {

using namespace quivel_sql;

constexpr std::size_t kDocuments = 100'000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "json_functions_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string document(std::size_t i) {
  std::string d = "{\"id\":" + std::to_string(i) + ",\"name\":\"document number " + std::to_string(i) +
                  "\",\"active\":" + (i % 2 == 0 ? "true" : "false") + ",\"score\":" + std::to_string(i % 977) +
                  ".25,\"values\":[";
  for (std::size_t k = 0; k < 24; ++k) {
    if (k != 0) d += ',';
    d += std::to_string((i * 31 + k * 7) % 10'000);
  }
  d += "],\"tags\":[";
  for (std::size_t k = 0; k < 6; ++k) {
    if (k != 0) d += ',';
    d += "{\"tag\":\"t" + std::to_string((i + k) % 50) + "\",\"weight\":" + std::to_string(k) + ".5}";
  }
  d += "],\"a\":{\"x\":\"unused\",\"b\":" + std::to_string(i) + ",\"c\":[1,2,3]},\"note\":\"";
  while (d.size() < 1000) d += "padding text with \\\"escapes\\\" ";
  d += "\"}";
  return d;
}

const std::vector<std::string>& documents() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> out;
    out.reserve(kDocuments);
    for (std::size_t i = 0; i < kDocuments; ++i) out.push_back(document(i));
    return out;
  }();
  return docs;
}

const std::vector<SqlValue>& rows() {
  static const std::vector<SqlValue> values = [] {
    std::vector<SqlValue> out;
    out.reserve(kDocuments);
    for (const auto& d : documents()) out.push_back(SqlValue::text(d));
    return out;
  }();
  return values;
}

TypedExpr typed(const std::string& expr) {
  return quivel_bench::typed_select_item(
      expr, catalog::TableMetadata::create("docs", {catalog::ColumnMetadata::create("d", ResolvedType::Text{})}));
}

struct Workload {
  const char* name;
  const char* expr;
};
constexpr Workload kWorkloads[] = {
    {"extract", "json_extract(d, '$.a.b')"},
    {"set", "json_set(d, '$.a.b', 7)"},
};

void BM_quivel(benchmark::State& state, std::size_t w) {
  const TypedExpr e = typed(kWorkloads[w].expr);
  const auto& values = rows();
  const std::int64_t now = evaluator::context::current_statement_timestamp();
  // Every document must evaluate: a failure would time the error path.
  for (std::size_t i = 0; i < kDocuments; ++i) {
    if (auto v = evaluator::evaluate(e, {std::span(values).subspan(i, 1), now}); !v) {
      fail(std::string(kWorkloads[w].expr) + ": " + v.error().message());
    }
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < kDocuments; ++i) {
      auto v = evaluator::evaluate(e, {std::span(values).subspan(i, 1), now});
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDocuments));
}

struct Sqlite {
  sqlite3* db = nullptr;
  Sqlite() {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("SQLite cannot open");
    exec("CREATE TABLE docs(d TEXT)");
    exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO docs VALUES (?)", -1, &insert, nullptr) != SQLITE_OK) {
      fail(sqlite3_errmsg(db));
    }
    for (const auto& d : documents()) {
      sqlite3_bind_text(insert, 1, d.data(), static_cast<int>(d.size()), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) fail(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
  }
  ~Sqlite() { sqlite3_close(db); }
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;
  void exec(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }
};

Sqlite& sqlite() {
  static Sqlite s;
  return s;
}

void BM_sqlite(benchmark::State& state, std::size_t w) {
  auto& s = sqlite();
  const std::string sql = std::string("SELECT ") + kWorkloads[w].expr + " FROM docs";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(s.db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(s.db));
  for (auto _ : state) {
    std::size_t n = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // Fetch the result so that SQLite produces the value as we do.
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 0));
      ++n;
    }
    if (rc != SQLITE_DONE || n != kDocuments) fail(sqlite3_errmsg(s.db));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kDocuments));
}

class JsonReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary() {
    auto& out = GetOutputStream();
    quivel_bench::SideBySide table(out, std::string("JSON functions beside SQLite ") + sqlite3_libversion(),
                                   "documents per second", "SQLite");
    for (const auto& w : kWorkloads) {
      const std::string suffix = std::string("/") + w.name;
      table.row(w.name, items_per_second("BM_quivel" + suffix), items_per_second("BM_sqlite" + suffix));
    }
    const double ours = items_per_second("BM_quivel/extract");
    const double theirs = items_per_second("BM_sqlite/extract");
    quivel_bench::print_goal(out, "json_extract within 2x of SQLite's",
                             quivel_bench::goal_met(ours, theirs, 2 * ours >= theirs));
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (std::size_t i = 0; i < std::size(kWorkloads); ++i) {
    const std::string suffix = std::string("/") + kWorkloads[i].name;
    benchmark::RegisterBenchmark(("BM_quivel" + suffix).c_str(), BM_quivel, i)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_sqlite" + suffix).c_str(), BM_sqlite, i)->Unit(benchmark::kMillisecond);
  }
  JsonReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] { reporter.print_summary(); });
}
