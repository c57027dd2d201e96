// Typing beside the rest of the front end, and column lookups in a wide
// relation.
//
// Two SELECTs of 100 items over t(a INTEGER, b INTEGER, s TEXT,
// d DECIMAL(10,2), x DOUBLE), one of operators and predicates, each item
// `a + b * 2 > x AND s LIKE 'p%'`, one of scalar calls, each item
// `abs(a)+length(s)`: the select
// list is parsed once, untimed, and its items are typed one by one through
// TypeChecker::infer_type_with_scope against one scope of t, with a
// subquery planner that the items never call. Beside it, parse_sql of the
// same text and SQLite's prepare and finalize of it on an in-memory database
// that holds t, so that SQLite resolves and checks the same names. All three
// count the 100 items as processed, so their rates compare item for item.
//
// In a relation of 500 columns c0..c499, wide enough for its name index,
// 1,000 unqualified names spread over the columns are resolved through
// infer_column_ref_type_with_scope, and through ScopedTable::column_position
// alone: the difference is the cost of the typed reference the lookup
// builds.
//
// After the runs a summary prints the times, the ratios to SQLite's prepare
// and whether typing stays below it; with --benchmark_repetitions it takes
// each case's median.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sql/ast/ast.h"
#include "sql/catalog/memory.h"
#include "sql/catalog/metadata.h"
#include "sql/evaluator/plan_time.h"
#include "sql/parser/parser.h"
#include "sql/types/planner_error.h"
#include "sql/planner/scoped_table.h"
#include "sql/planner/type_checker.h"
#include "sql/types/resolved_type.h"
#include "sql/unified_error.h"

#include "median_reporter.h"

namespace {

using namespace quivel_sql;

constexpr std::size_t kSelectItems = 100;
// One select list to type: its item, repeated, and the type every item has.
struct Workload {
  const char* name;
  const char* item;
  ResolvedType type;
};

const std::vector<Workload>& workloads() {
  static const std::vector<Workload> w{{"predicates", "a + b * 2 > x AND s LIKE 'p%'", ResolvedType::Boolean{}},
                                       {"calls", "abs(a)+length(s)", ResolvedType::Integer{}}};
  return w;
}
constexpr const char* kSchema = "CREATE TABLE t(a INTEGER, b INTEGER, s TEXT, d DECIMAL(10,2), x DOUBLE)";

constexpr std::size_t kWideColumns = 500;
constexpr std::size_t kLookups = 1'000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "typing_bench: %s\n", what.c_str());
  std::exit(1);
}

catalog::ColumnMetadata column_of(std::string name, ResolvedType type) {
  return catalog::ColumnMetadata::create(std::move(name), std::move(type));
}

catalog::TableMetadata table_t() {
  return catalog::TableMetadata::create(
      "t", {column_of("a", ResolvedType::Integer{}), column_of("b", ResolvedType::Integer{}),
            column_of("s", ResolvedType::Text{}), column_of("d", ResolvedType::Decimal{10, 2}),
            column_of("x", ResolvedType::Double{})});
}

std::string select_sql(const Workload& w) {
  std::string s = "SELECT ";
  for (std::size_t i = 0; i < kSelectItems; ++i) {
    if (i > 0) s += ", ";
    s += w.item;
  }
  s += " FROM t";
  return s;
}

// ---- Typing the select list ----

struct SelectList {
  catalog::MemoryCatalog catalog;
  TypeChecker checker{catalog, quivel_sql::evaluator::plan_time_evaluation()};
  std::vector<ScopedTable> scopes{ScopedTable::create(table_t(), 0)};
  // The items hold no subquery; a call would mean the typing took another road.
  std::size_t planner_calls = 0;
  SubqueryPlanner planner = [this](const ast::Statement&, std::span<const ScopedTable>)
      -> std::expected<PlannedSubquery, PlannerError> {
    ++planner_calls;
    return std::unexpected(PlannerError::invalid_expression("typing_bench: no subquery expected"));
  };
  const Workload& workload;
  std::string sql;
  std::vector<ast::Expr> items;

  explicit SelectList(const Workload& w) : workload(w), sql(select_sql(w)) {
    auto parsed = Parser::parse_sql(sql);
    if (!parsed) fail("parse_sql failed: " + SqlError::from(parsed.error()).message());
    if (parsed->size() != 1) fail("expected one statement");
    const auto* select = std::get_if<ast::Select>(&parsed->front().kind);
    if (select == nullptr) fail("not a SELECT");
    for (const auto& item : select->projection) {
      if (const auto* e = std::get_if<ast::select_item::Expr>(&item)) items.push_back(e->expr);
    }
    if (items.size() != kSelectItems) fail("expected " + std::to_string(kSelectItems) + " select items");
  }

  ScopeContext context() const { return ScopeContext{scopes, planner}; }
};

SelectList& select_list(std::size_t workload) {
  static std::vector<std::unique_ptr<SelectList>> lists = [] {
    std::vector<std::unique_ptr<SelectList>> out;
    for (const auto& w : workloads()) out.push_back(std::make_unique<SelectList>(w));
    return out;
  }();
  return *lists[workload];
}

sqlite3* sqlite_db() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK || sqlite3_exec(d, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(std::string("SQLite set-up failed: ") + (d != nullptr ? sqlite3_errmsg(d) : "no memory"));
    }
    return d;
  }();
  return db;
}

// The length counts the terminating NUL, which spares SQLite a copy of the text.
sqlite3_stmt* sqlite_prepare(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(sqlite_db(), sql.c_str(), static_cast<int>(sql.size()) + 1, &stmt, nullptr) != SQLITE_OK) {
    return nullptr;
  }
  return stmt;
}

// Every item types to the workload's type without calling the planner, and
// SQLite prepares the statement with 100 result columns.
void check_select_list(std::size_t workload) {
  SelectList& s = select_list(workload);
  const ScopeContext ctx = s.context();
  for (const ast::Expr& item : s.items) {
    auto typed = s.checker.infer_type_with_scope(item, ctx);
    if (!typed) fail("typing failed: " + typed.error().message());
    if (!(typed->resolved_type == s.workload.type)) fail("an item does not type to " + s.workload.type.to_string());
  }
  if (s.planner_calls != 0) fail("the subquery planner was called");
  sqlite3_stmt* stmt = sqlite_prepare(s.sql);
  if (stmt == nullptr) fail(std::string("SQLite cannot prepare the statement: ") + sqlite3_errmsg(sqlite_db()));
  if (sqlite3_column_count(stmt) != static_cast<int>(kSelectItems)) fail("SQLite sees another select list");
  sqlite3_finalize(stmt);
}

void per_select_item(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSelectItems));
}

void BM_typing(benchmark::State& state, std::size_t workload) {
  SelectList& s = select_list(workload);
  const ScopeContext ctx = s.context();
  for (auto _ : state) {
    for (const ast::Expr& item : s.items) {
      auto typed = s.checker.infer_type_with_scope(item, ctx);
      benchmark::DoNotOptimize(typed);
    }
  }
  per_select_item(state);
}

void BM_parse_sql(benchmark::State& state, std::size_t workload) {
  const std::string& sql = select_list(workload).sql;
  for (auto _ : state) {
    auto parsed = Parser::parse_sql(sql);
    benchmark::DoNotOptimize(parsed);
  }
  per_select_item(state);
}

void BM_sqlite_prepare(benchmark::State& state, std::size_t workload) {
  const std::string& sql = select_list(workload).sql;
  for (auto _ : state) {
    sqlite3_stmt* stmt = sqlite_prepare(sql);
    benchmark::DoNotOptimize(stmt);
    sqlite3_finalize(stmt);
  }
  per_select_item(state);
}

// ---- Column lookups in a wide relation ----

struct WideRelation {
  std::vector<ScopedTable> scopes;
  std::vector<std::string> names;

  WideRelation() {
    std::vector<catalog::ColumnMetadata> columns;
    columns.reserve(kWideColumns);
    for (std::size_t i = 0; i < kWideColumns; ++i) {
      columns.push_back(column_of("c" + std::to_string(i), ResolvedType::Integer{}));
    }
    scopes.push_back(ScopedTable::create(catalog::TableMetadata::create("w", std::move(columns)), 0));
    // A stride prime to the width visits every column twice, in an order
    // that does not walk the index sequentially.
    constexpr std::size_t kStride = 337;
    names.reserve(kLookups);
    for (std::size_t i = 0; i < kLookups; ++i) names.push_back("c" + std::to_string(i * kStride % kWideColumns));
  }
};

WideRelation& wide() {
  static WideRelation w;
  return w;
}

const std::optional<std::string> kNoQualifier;

void check_wide() {
  const WideRelation& w = wide();
  if (!w.scopes.front().name_index) fail("the wide relation has no name index");
  for (const std::string& name : w.names) {
    auto typed = TypeChecker::infer_column_ref_type_with_scope(w.scopes, kNoQualifier, name, ast::Span{});
    if (!typed) fail("lookup of " + name + " failed: " + typed.error().message());
    const auto* ref = std::get_if<typed_expr::ColumnRef>(&typed->kind);
    const auto position = w.scopes.front().column_position(name);
    if (ref == nullptr || !position || ref->column_index != *position || name != "c" + std::to_string(*position)) {
      fail("lookup of " + name + " found another column");
    }
  }
}

void per_lookup(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kLookups));
}

void BM_column_ref(benchmark::State& state) {
  const WideRelation& w = wide();
  for (auto _ : state) {
    for (const std::string& name : w.names) {
      auto typed = TypeChecker::infer_column_ref_type_with_scope(w.scopes, kNoQualifier, name, ast::Span{});
      benchmark::DoNotOptimize(typed);
    }
  }
  per_lookup(state);
}

void BM_column_position(benchmark::State& state) {
  const WideRelation& w = wide();
  const ScopedTable& scope = w.scopes.front();
  for (auto _ : state) {
    for (const std::string& name : w.names) {
      auto position = scope.column_position(name);
      benchmark::DoNotOptimize(position);
    }
  }
  per_lookup(state);
}

// ---- Reporting ----

class TypingReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary() {
    auto& out = GetOutputStream();
    char line[256];
    for (const auto& w : workloads()) {
      const std::string suffix = std::string("/") + w.name;
      const double typing = per_statement("BM_typing" + suffix);
      const double parse = per_statement("BM_parse_sql" + suffix);
      const double prepare = per_statement("BM_sqlite_prepare" + suffix);
      out << "\nA SELECT of " << kSelectItems << " items, each `" << w.item
          << "`, over t(a INTEGER, b INTEGER, s TEXT, d DECIMAL(10,2), x DOUBLE)\n"
             "typing = infer_type_with_scope of every item, parsed beforehand; parse = Parser::parse_sql;\n"
             "SQLite "
          << sqlite3_libversion() << " = sqlite3_prepare_v2 + sqlite3_finalize on an in-memory database\n";
      std::snprintf(line, sizeof line, "%-22s %16s %12s\n", "", "us per statement", "ns per item");
      out << line;
      auto row = [&](const char* what, double us_per_statement) {
        std::snprintf(line, sizeof line, "%-22s %16s %12s\n", what, fixed_or_dash(us_per_statement, 3).c_str(),
                      fixed_or_dash(us_per_statement < 0 ? -1 : us_per_statement * 1000 / kSelectItems, 1).c_str());
        out << line;
      };
      const double both = typing >= 0 && parse >= 0 ? typing + parse : -1;
      row("typing", typing);
      row("parse_sql", parse);
      row("parse + typing", both);
      row("SQLite prepare", prepare);
      quivel_bench::SideBySide table(out, "The same beside SQLite's whole prepare", "microseconds per statement",
                                     "SQLite", quivel_bench::Better::Smaller);
      table.row("typing", typing, prepare);
      table.row("parse + typing", both, prepare);
      quivel_bench::print_goal(out, "typing below SQLite's whole prepare",
                               quivel_bench::goal_met(typing, prepare, typing < prepare));
    }

    const double lookup = per_item("BM_column_ref", 1e9);
    const double position = per_item("BM_column_position", 1e9);
    out << "\n" << kLookups << " unqualified column lookups in a relation of " << kWideColumns
        << " columns (name index)\n";
    std::snprintf(line, sizeof line, "%-40s %14s\n", "", "ns per lookup");
    out << line;
    std::snprintf(line, sizeof line, "%-40s %14s\n", "infer_column_ref_type_with_scope", fixed_or_dash(lookup, 1).c_str());
    out << line;
    std::snprintf(line, sizeof line, "%-40s %14s\n", "ScopedTable::column_position", fixed_or_dash(position, 1).c_str());
    out << line;
    std::snprintf(line, sizeof line, "%-40s %14s\n", "the typed reference (difference)",
                  fixed_or_dash(lookup >= 0 && position >= 0 ? lookup - position : -1, 1).c_str());
    out << line;
  }

 private:
  static std::string fixed(double v, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
  }
  static std::string fixed_or_dash(double v, int decimals) { return v < 0 ? "-" : fixed(v, decimals); }
  double per_statement(const std::string& name) const {
    const double us = per_item(name, 1e6);
    return us < 0 ? -1 : us * kSelectItems;
  }
};

void register_all() {
  for (std::size_t i = 0; i < workloads().size(); ++i) {
    const std::string suffix = std::string("/") + workloads()[i].name;
    benchmark::RegisterBenchmark(("BM_typing" + suffix).c_str(), BM_typing, i)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_parse_sql" + suffix).c_str(), BM_parse_sql, i)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_sqlite_prepare" + suffix).c_str(), BM_sqlite_prepare, i)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("BM_column_ref", BM_column_ref)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_column_position", BM_column_position)->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (std::size_t i = 0; i < workloads().size(); ++i) check_select_list(i);
  check_wide();
  register_all();
  TypingReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] {
    reporter.print_summary();
    sqlite3_close(sqlite_db());
  });
}
