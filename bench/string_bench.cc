// Text predicates and functions beside SQLite, in one program.
//
// 1,000,000 rows (id INTEGER, s TEXT), each s 50 random lower-case letters,
// so that few rows hold "abc". Through the front end, the planner and the
// query entry of an in-memory store, beside SQLite stepping the same
// statement on an in-memory database of the same rows:
//   like          SELECT id FROM t WHERE s LIKE '%abc%'
//   ilike         SELECT id FROM t WHERE s ILIKE '%abc%' (SQLite: LIKE,
//                 which ignores ASCII case unless told otherwise)
//   upper_substr  SELECT upper(s), substr(s, 2, 10) FROM t
//   scan_baseline SELECT id FROM t WHERE id < 0 (no text examined)
// SQLite's LIKE is made case-sensitive for `like`.
//
// regexp_like(s, '[xyz]{3}q') evaluated row by row over the same texts,
// inside one statement (the compiled pattern kept) and outside any (compiled
// for every row, over the first 10,000 rows): ns per row.
//
// After the runs a summary prints rows per second of each side and the
// ratios; the goal is LIKE within 2x of SQLite.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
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
#include "sql/executor/query/execute.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql/storage/bridge.h"
#include "sql/unified_error.h"

namespace {

using namespace quivel_sql;

constexpr std::size_t kRows = 1'000'000;
constexpr std::size_t kUncachedRows = 10'000;
constexpr std::size_t kTextBytes = 50;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "string_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Workload {
  const char* name;
  const char* ours;
  const char* sqlite;
  bool sqlite_case_sensitive_like;
};

const Workload kWorkloads[] = {
    {"like", "SELECT id FROM t WHERE s LIKE '%abc%'", "SELECT id FROM t WHERE s LIKE '%abc%'", true},
    {"ilike", "SELECT id FROM t WHERE s ILIKE '%abc%'", "SELECT id FROM t WHERE s LIKE '%abc%'", false},
    {"upper_substr", "SELECT upper(s), substr(s, 2, 10) FROM t", "SELECT upper(s), substr(s, 2, 10) FROM t", true},
    // The same scan with a filter that reads no text: what the rows cost
    // before any text is examined.
    {"scan_baseline", "SELECT id FROM t WHERE id < 0", "SELECT id FROM t WHERE id < 0", true},
};

std::vector<std::string> texts() {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::vector<std::string> out(kRows);
  for (auto& s : out) {
    s.resize(kTextBytes);
    for (char& c : s) c = static_cast<char>(letter(gen));
  }
  return out;
}

struct Engine {
  quivel_core::AnyKV store = [] {
    auto kv = quivel_core::StorageFactory::create(quivel_core::StorageMode::memory());
    if (!kv) fail("cannot open an in-memory store");
    return std::move(*kv);
  }();
  catalog::PersistentCatalog shared = catalog::PersistentCatalog::create(store);
  std::vector<std::string> rows_text = texts();
  std::vector<LogicalPlan> plans;
  std::vector<std::size_t> ours_rows;
  std::optional<TypedExpr> regexp;
  sqlite3* db = nullptr;

  Engine() {
    catalog::TableMetadata t = catalog::TableMetadata::create(
        "t", {catalog::ColumnMetadata::create("id", ResolvedType::Integer{}),
              catalog::ColumnMetadata::create("s", ResolvedType::Text{})});
    t.table_id = 1;
    if (!shared.create_table(t)) fail("cannot create t");
    SqlTransaction txn(store.begin(quivel_core::TxnMode::ReadWrite));
    TableStorage storage = txn.table(t);
    for (std::size_t i = 0; i < kRows; ++i) {
      if (!storage.insert(i + 1, {SqlValue::integer(static_cast<std::int32_t>(i)), SqlValue::text(rows_text[i])})) {
        fail("insert");
      }
    }
    if (!std::move(txn).commit()) fail("commit");
    catalog::CatalogOverlay overlay;
    catalog::TxnCatalogView view(shared, overlay);
    const auto plan_of = [&](const std::string& sql) {
      auto parsed = Parser::parse_sql(sql);
      if (!parsed || parsed->size() != 1) fail("cannot parse " + sql);
      auto planned = Planner(view, quivel_sql::evaluator::plan_time_evaluation()).plan(parsed->front());
      if (!planned) fail(sql + ": " + planned.error().message());
      return std::move(*planned);
    };
    for (const auto& w : kWorkloads) plans.push_back(plan_of(w.ours));
    // regexp_like(s, '[xyz]{3}q') over rows of (id, s), as the type checker
    // builds the call.
    typed_expr::FunctionCall call;
    call.name = "regexp_like";
    call.args.push_back(TypedExpr{typed_expr::ColumnRef{"t", "s", 1}, ResolvedType::Text{}, {}});
    call.args.push_back(
        TypedExpr{typed_expr::Literal{ast::literal::String{"[xyz]{3}q"}}, ResolvedType::Text{}, {}});
    regexp.emplace(TypedExpr{std::move(call), ResolvedType::Boolean{}, {}});

    if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("SQLite cannot open");
    exec("CREATE TABLE t(id INTEGER, s TEXT)");
    exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?)", -1, &insert, nullptr) != SQLITE_OK) fail("prepare");
    for (std::size_t i = 0; i < kRows; ++i) {
      sqlite3_bind_int(insert, 1, static_cast<int>(i));
      sqlite3_bind_text(insert, 2, rows_text[i].data(), static_cast<int>(kTextBytes), SQLITE_STATIC);
      if (sqlite3_step(insert) != SQLITE_DONE) fail(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
  }
  ~Engine() { sqlite3_close(db); }

  void exec(const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

void BM_quivel(benchmark::State& state, std::size_t i) {
  Engine& e = engine();
  std::size_t produced = 0;
  for (auto _ : state) {
    SqlTransaction txn(e.store.begin(quivel_core::TxnMode::ReadOnly));
    auto result = query::execute_query(txn, e.shared, e.plans[i]);
    if (!result) fail(result.error().message());
    produced = result->rows.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["rows_out"] = static_cast<double>(produced);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_sqlite(benchmark::State& state, std::size_t i) {
  Engine& e = engine();
  const Workload& w = kWorkloads[i];
  e.exec(w.sqlite_case_sensitive_like ? "PRAGMA case_sensitive_like = ON" : "PRAGMA case_sensitive_like = OFF");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(e.db, w.sqlite, -1, &stmt, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(e.db));
  std::size_t produced = 0;
  for (auto _ : state) {
    produced = 0;
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // Read every column, as our side builds every value.
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) benchmark::DoNotOptimize(sqlite3_column_text(stmt, c));
      ++produced;
    }
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(e.db));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  state.counters["rows_out"] = static_cast<double>(produced);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

// regexp_like over the texts, one evaluation per row; `cached` evaluates
// inside a statement, where the compiled pattern is kept.
void BM_regexp_like(benchmark::State& state, bool cached) {
  Engine& e = engine();
  const std::size_t rows = cached ? kRows : kUncachedRows;
  std::vector<std::vector<SqlValue>> values;
  values.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    values.push_back({SqlValue::integer(static_cast<std::int32_t>(i)), SqlValue::text(e.rows_text[i])});
  }
  std::size_t matched = 0;
  for (auto _ : state) {
    std::optional<evaluator::context::StatementTimestampGuard> statement;
    if (cached) statement.emplace(evaluator::context::begin_statement());
    matched = 0;
    for (const auto& row : values) {
      auto v = evaluator::evaluate(*e.regexp, evaluator::EvalContext{row, 0});
      if (!v) fail(v.error().message());
      if (v->get_if<SqlValue::Boolean>()->value) ++matched;
    }
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

class StringReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary() {
    auto& out = GetOutputStream();
    quivel_bench::SideBySide table(out,
                                   "Text predicates and functions over " + std::to_string(kRows) +
                                       " rows beside SQLite " + sqlite3_libversion(),
                                   "rows per second", "SQLite");
    for (const auto& w : kWorkloads) {
      const std::string suffix = std::string("/") + w.name;
      table.row(w.name, items_per_second("BM_quivel" + suffix), items_per_second("BM_sqlite" + suffix));
    }
    char line[256];
    std::snprintf(line, sizeof line, "regexp_like ns per row: %.1f with the per-statement cache, %.1f without\n",
                  per_item("BM_regexp_like/cached", 1e9), per_item("BM_regexp_like/uncached", 1e9));
    out << line;
    const double like = items_per_second("BM_quivel/like"), sqlite_like = items_per_second("BM_sqlite/like");
    quivel_bench::print_goal(out, "LIKE within 2x of SQLite",
                             quivel_bench::goal_met(like, sqlite_like, 2 * like >= sqlite_like));
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  engine();
  for (std::size_t i = 0; i < std::size(kWorkloads); ++i) {
    const std::string suffix = std::string("/") + kWorkloads[i].name;
    benchmark::RegisterBenchmark(("BM_quivel" + suffix).c_str(), BM_quivel, i)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_sqlite" + suffix).c_str(), BM_sqlite, i)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_regexp_like/cached", BM_regexp_like, true)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_regexp_like/uncached", BM_regexp_like, false)->Unit(benchmark::kMillisecond);
  StringReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] { reporter.print_summary(); });
}
