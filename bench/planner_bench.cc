// Planning SELECT statements beside SQLite preparing the same text over the
// same schema, in one program.
//
// Eight statements: a point SELECT on a 10-column table
// (`SELECT c0, c1, c2 FROM p WHERE c0 = 42`), `SELECT *` of a 300-column
// table, the same table's 300 columns named one by one, a 10-way join
// with ON conditions, 5- and 10-way joins with USING (id) (defined at
// the end of the file), a query of the TPC-H Q1 shape and one with 20
// window calls. Each is parsed once, untimed, and planned through
// Planner::plan over a transaction's view of a persistent catalog on an
// in-memory store, as a script's statements are; beside it, the front end's
// parse of the text and SQLite's sqlite3_prepare_v2 + finalize on an
// in-memory database holding the same tables. Allocations of one planning
// are counted.
//
// After the runs a summary prints planning ns, SQLite ns, their ratio, the
// allocations and the parse time; the goal is that the point SELECT and
// the Q1-shaped query plan in no more time than SQLite prepares them.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "core/kv/any.h"
#include "median_reporter.h"
#include "sql/catalog/overlay.h"
#include "sql/catalog/persistent.h"
#include "sql/evaluator/plan_time.h"
#include "sql/parser/parser.h"
#include "sql/planner/planner.h"
#include "sql/unified_error.h"

namespace {

using namespace quivel_sql;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "planner_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Workload {
  const char* name;
  std::string sql;
};

std::string columns_of(const char* prefix, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ", " : "") + (prefix + std::to_string(i));
  return out;
}

std::string join_sql() {
  std::string sql = "SELECT j0.id FROM j0";
  for (int i = 1; i < 10; ++i) {
    const std::string t = "j" + std::to_string(i);
    sql += " JOIN " + t + " ON " + t + ".id = j" + std::to_string(i - 1) + ".id";
  }
  return sql;
}

std::string using_join_sql(int tables);

// The shape of TPC-H Q1 over p: 8 aggregates, GROUP BY of 2 columns and
// ORDER BY on them.
const char* const kQ1Shape =
    "SELECT c0, c1, sum(c2), sum(c3), sum(c3 * (1 - c4)), sum(c3 * (1 - c4) * (1 + c5)), avg(c2), avg(c3), "
    "avg(c4), count(*) FROM p WHERE c6 <= 1000 GROUP BY c0, c1 ORDER BY c0, c1";

// 20 different window calls over p.
std::string windows_sql() {
  std::string sql = "SELECT c0";
  for (int i = 0; i < 10; ++i) {
    sql += ", sum(c" + std::to_string(i) + ") OVER (PARTITION BY c" + std::to_string((i + 1) % 10) + " ORDER BY c" +
           std::to_string((i + 2) % 10) + ")";
  }
  for (int i = 0; i < 10; ++i) {
    sql += ", row_number() OVER (PARTITION BY c" + std::to_string(i) + " ORDER BY c" + std::to_string((i + 3) % 10) +
           ")";
  }
  return sql + " FROM p";
}

const std::vector<Workload>& workloads() {
  static const std::vector<Workload> w{
      {"point", "SELECT c0, c1, c2 FROM p WHERE c0 = 42"},
      {"star300", "SELECT * FROM w"},
      {"named300", "SELECT " + columns_of("c", 300) + " FROM w"},
      {"join10", join_sql()},
      {"using5", using_join_sql(5)},
      {"using10", using_join_sql(10)},
      {"q1shape", kQ1Shape},
      {"windows20", windows_sql()},
  };
  return w;
}

// The same tables in both engines: p(c0..c9), w(c0..c299), j0..j9(id, v).
struct Schema {
  std::string name;
  std::vector<std::string> columns;
};

std::vector<Schema> schemas() {
  std::vector<Schema> out;
  auto numbered = [](int n) {
    std::vector<std::string> c;
    for (int i = 0; i < n; ++i) c.push_back("c" + std::to_string(i));
    return c;
  };
  out.push_back({"p", numbered(10)});
  out.push_back({"w", numbered(300)});
  for (int i = 0; i < 10; ++i) out.push_back({"j" + std::to_string(i), {"id", "v"}});
  return out;
}

quivel_core::AnyKV memory_store() {
  auto kv = quivel_core::StorageFactory::create(quivel_core::StorageMode::memory());
  if (!kv) fail("cannot open an in-memory store");
  return std::move(*kv);
}

struct Engine {
  quivel_core::AnyKV store = memory_store();
  catalog::PersistentCatalog shared = catalog::PersistentCatalog::create(store);
  catalog::CatalogOverlay overlay;
  catalog::TxnCatalogView view{shared, overlay};
  sqlite3* db = nullptr;
  std::vector<ast::Statement> parsed;

  Engine() {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) fail("SQLite cannot open");
    for (const auto& s : schemas()) {
      std::vector<catalog::ColumnMetadata> cols;
      std::string ddl = "CREATE TABLE " + s.name + "(";
      for (std::size_t i = 0; i < s.columns.size(); ++i) {
        cols.push_back(catalog::ColumnMetadata::create(s.columns[i], ResolvedType::Integer{}));
        ddl += (i ? ", " : "") + s.columns[i] + " INTEGER";
      }
      if (!shared.create_table(catalog::TableMetadata::create(s.name, std::move(cols)))) fail("create " + s.name);
      if (sqlite3_exec(db, (ddl + ")").c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
    }
    for (const auto& w : workloads()) {
      auto p = Parser::parse_sql(w.sql);
      if (!p || p->size() != 1) fail(std::string("cannot parse ") + w.name);
      parsed.push_back(p->front());
    }
  }
  ~Engine() { sqlite3_close(db); }
};

Engine& engine() {
  static Engine e;
  return e;
}

sqlite3_stmt* sqlite_prepare(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(engine().db, sql.c_str(), static_cast<int>(sql.size()) + 1, &stmt, nullptr) != SQLITE_OK) {
    fail(std::string("SQLite cannot prepare: ") + sqlite3_errmsg(engine().db));
  }
  return stmt;
}

std::vector<quivel_bench::Allocated>& allocations() {
  static std::vector<quivel_bench::Allocated> a(workloads().size());
  return a;
}

void check_and_count(std::size_t i) {
  Engine& e = engine();
  const Planner planner(e.view, quivel_sql::evaluator::plan_time_evaluation());
  auto plan = planner.plan(e.parsed[i]);
  if (!plan) fail(std::string(workloads()[i].name) + ": " + plan.error().message());
  allocations()[i] = quivel_bench::allocated_by([&] {
    auto again = planner.plan(e.parsed[i]);
    benchmark::DoNotOptimize(again);
  });
  sqlite3_finalize(sqlite_prepare(workloads()[i].sql));
}

void BM_plan(benchmark::State& state, std::size_t i) {
  Engine& e = engine();
  for (auto _ : state) {
    const Planner planner(e.view, quivel_sql::evaluator::plan_time_evaluation());
    auto plan = planner.plan(e.parsed[i]);
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_parse(benchmark::State& state, std::size_t i) {
  for (auto _ : state) {
    auto parsed = Parser::parse_sql(workloads()[i].sql);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_sqlite_prepare(benchmark::State& state, std::size_t i) {
  for (auto _ : state) {
    sqlite3_stmt* stmt = sqlite_prepare(workloads()[i].sql);
    benchmark::DoNotOptimize(stmt);
    sqlite3_finalize(stmt);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

class PlannerReporter : public quivel_bench::MedianReporter {
 public:
  using MedianReporter::MedianReporter;

  void print_summary() {
    auto& out = GetOutputStream();
    quivel_bench::SideBySide table(out,
                                   std::string("Planner::plan of a parsed statement beside SQLite ") +
                                       sqlite3_libversion() + " sqlite3_prepare_v2 + finalize",
                                   "nanoseconds per statement", "SQLite", quivel_bench::Better::Smaller);
    for (const auto& w : workloads()) {
      const std::string suffix = std::string("/") + w.name;
      table.row(w.name, per_item("BM_plan" + suffix, 1e9), per_item("BM_sqlite_prepare" + suffix, 1e9));
    }
    char line[256];
    std::snprintf(line, sizeof line, "%-10s %12s %12s %12s\n", "", "allocations", "bytes", "parse ns");
    out << line;
    for (std::size_t i = 0; i < workloads().size(); ++i) {
      std::snprintf(line, sizeof line, "%-10s %12llu %12llu %12.0f\n", workloads()[i].name,
                    static_cast<unsigned long long>(allocations()[i].calls),
                    static_cast<unsigned long long>(allocations()[i].bytes),
                    per_item(std::string("BM_parse/") + workloads()[i].name, 1e9));
      out << line;
    }
    const auto goal = [&](const char* what, const std::string& name) {
      const double plan = per_item("BM_plan/" + name, 1e9);
      const double prepare = per_item("BM_sqlite_prepare/" + name, 1e9);
      quivel_bench::print_goal(out, what, quivel_bench::goal_met(plan, prepare, plan <= prepare));
    };
    goal("the point SELECT plans in no more time than SQLite prepares it", "point");
    goal("the Q1-shaped query plans in no more time than SQLite prepares it", "q1shape");
  }
};

// ---- data-changing statements ----
//
// A one-row INSERT into a 10-column table, an UPDATE and a DELETE by its
// primary key, and a 500-row INSERT ... VALUES, planned beside SQLite
// preparing the same text on the same table d(c0 INTEGER PRIMARY KEY, ...),
// which joins the schema above. The columns mix INTEGER, BIGINT, DOUBLE and
// TEXT so that the stored values carry the casts the planner adds. The goal
// is that the one-row INSERT and the UPDATE by key plan in no more time than
// SQLite prepares them.

struct DmlColumn {
  const char* name;
  ResolvedType type;
  const char* sql_type;
};

const std::vector<DmlColumn>& dml_columns() {
  static const std::vector<DmlColumn> c{
      {"c0", ResolvedType::Integer{}, "INTEGER PRIMARY KEY"}, {"c1", ResolvedType::BigInt{}, "BIGINT"},
      {"c2", ResolvedType::Double{}, "DOUBLE"},               {"c3", ResolvedType::Text{}, "TEXT"},
      {"c4", ResolvedType::Integer{}, "INTEGER"},             {"c5", ResolvedType::BigInt{}, "BIGINT"},
      {"c6", ResolvedType::Double{}, "DOUBLE"},               {"c7", ResolvedType::Text{}, "TEXT"},
      {"c8", ResolvedType::Integer{}, "INTEGER"},             {"c9", ResolvedType::Text{}, "TEXT"}};
  return c;
}

std::string dml_row(int key) {
  const std::string k = std::to_string(key);
  return "(" + k + ", " + k + "0, " + k + "1, 'a" + k + "', 4, 5, 6, 'b', 8, 'c')";
}

std::string insert_many(int rows) {
  std::string sql = "INSERT INTO d VALUES ";
  for (int i = 0; i < rows; ++i) sql += (i ? ", " : "") + dml_row(i + 1);
  return sql;
}

const std::vector<Workload>& dml_workloads() {
  static const std::vector<Workload> w{
      {"insert1", "INSERT INTO d (" + columns_of("c", 10) + ") VALUES " + dml_row(1)},
      {"update_pk", "UPDATE d SET c3 = 'new', c4 = c4 + 1 WHERE c0 = 42"},
      {"delete_pk", "DELETE FROM d WHERE c0 = 42"},
      {"insert500", insert_many(500)},
  };
  return w;
}

struct DmlStatements {
  std::vector<ast::Statement> parsed;
  std::vector<std::uint64_t> allocations;

  DmlStatements() {
    Engine& e = engine();
    std::vector<catalog::ColumnMetadata> cols;
    std::string ddl = "CREATE TABLE d(";
    for (std::size_t i = 0; i < dml_columns().size(); ++i) {
      const DmlColumn& c = dml_columns()[i];
      cols.push_back(catalog::ColumnMetadata::create(c.name, c.type));
      ddl += (i ? ", " : "") + std::string(c.name) + " " + c.sql_type;
    }
    cols.front().primary_key = true;
    cols.front().not_null = true;
    auto table = catalog::TableMetadata::create("d", std::move(cols));
    table.primary_key = std::vector<std::string>{"c0"};
    if (!e.shared.create_table(std::move(table))) fail("create d");
    if (sqlite3_exec(e.db, (ddl + ")").c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(e.db));
    for (const auto& w : dml_workloads()) {
      auto p = Parser::parse_sql(w.sql);
      if (!p || p->size() != 1) fail(std::string("cannot parse ") + w.name);
      parsed.push_back(p->front());
    }
    allocations.assign(dml_workloads().size(), 0);
  }
};

DmlStatements& dml() {
  static DmlStatements d;
  return d;
}

void BM_plan_dml(benchmark::State& state, std::size_t i) {
  Engine& e = engine();
  const ast::Statement& statement = dml().parsed[i];
  for (auto _ : state) {
    const Planner planner(e.view, quivel_sql::evaluator::plan_time_evaluation());
    auto plan = planner.plan(statement);
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_sqlite_prepare_dml(benchmark::State& state, std::size_t i) {
  const std::string& sql = dml_workloads()[i].sql;
  for (auto _ : state) {
    sqlite3_stmt* stmt = sqlite_prepare(sql);
    benchmark::DoNotOptimize(stmt);
    sqlite3_finalize(stmt);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void register_dml_benchmarks() {
  Engine& e = engine();
  for (std::size_t i = 0; i < dml_workloads().size(); ++i) {
    const Planner planner(e.view, quivel_sql::evaluator::plan_time_evaluation());
    auto plan = planner.plan(dml().parsed[i]);
    if (!plan) fail(std::string(dml_workloads()[i].name) + ": " + plan.error().message());
    dml().allocations[i] = quivel_bench::allocations_of([&] {
      auto again = planner.plan(dml().parsed[i]);
      benchmark::DoNotOptimize(again);
    });
    sqlite3_finalize(sqlite_prepare(dml_workloads()[i].sql));
    const std::string suffix = std::string("/") + dml_workloads()[i].name;
    benchmark::RegisterBenchmark(("BM_plan" + suffix).c_str(), BM_plan_dml, i);
    benchmark::RegisterBenchmark(("BM_sqlite_prepare" + suffix).c_str(), BM_sqlite_prepare_dml, i);
  }
}

class DmlPlannerReporter : public PlannerReporter {
 public:
  using PlannerReporter::PlannerReporter;

  void print_dml_summary() {
    auto& out = GetOutputStream();
    quivel_bench::SideBySide table(out,
                                   "Planner::plan of data-changing statements beside SQLite sqlite3_prepare_v2 + "
                                   "finalize",
                                   "nanoseconds per statement", "SQLite", quivel_bench::Better::Smaller);
    std::vector<std::optional<bool>> met;
    for (std::size_t i = 0; i < dml_workloads().size(); ++i) {
      const double plan = ns("BM_plan", i);
      const double prepare = ns("BM_sqlite_prepare", i);
      table.row(dml_workloads()[i].name, plan, prepare);
      met.push_back(quivel_bench::goal_met(plan, prepare, plan <= prepare));
    }
    char line[256];
    std::snprintf(line, sizeof line, "%-10s %12s\n", "", "allocations");
    out << line;
    for (std::size_t i = 0; i < dml_workloads().size(); ++i) {
      std::snprintf(line, sizeof line, "%-10s %12llu\n", dml_workloads()[i].name,
                    static_cast<unsigned long long>(dml().allocations[i]));
      out << line;
    }
    quivel_bench::print_goal(out, "the one-row INSERT plans in no more time than SQLite prepares it", met[0]);
    quivel_bench::print_goal(out, "the UPDATE by key plans in no more time than SQLite prepares it", met[1]);
  }

 private:
  double ns(const std::string& bench, std::size_t i) const {
    return per_item(bench + "/" + dml_workloads()[i].name, 1e9);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (std::size_t i = 0; i < workloads().size(); ++i) {
    check_and_count(i);
    const std::string suffix = std::string("/") + workloads()[i].name;
    benchmark::RegisterBenchmark(("BM_plan" + suffix).c_str(), BM_plan, i);
    benchmark::RegisterBenchmark(("BM_sqlite_prepare" + suffix).c_str(), BM_sqlite_prepare, i);
    benchmark::RegisterBenchmark(("BM_parse" + suffix).c_str(), BM_parse, i);
  }
  register_dml_benchmarks();
  DmlPlannerReporter reporter(quivel_bench::console_options());
  return quivel_bench::run_benchmarks(reporter, [&] {
    reporter.print_summary();
    reporter.print_dml_summary();
  });
}

// ---- catalog listings ----
//
// DESCRIBE of one table and SELECT * FROM information_schema.columns in a
// catalog of 1,000 tables of 20 columns each. A listing is read from the
// catalog afresh on every planning and built as literal rows, so the
// columns listing pays for every table's metadata on every call; the
// allocations counter is those of one planning. No peer: SQLite's
// PRAGMA table_info is not planned ahead of running.

namespace {

struct ListingCatalog {
  quivel_core::AnyKV store = memory_store();
  catalog::PersistentCatalog shared = catalog::PersistentCatalog::create(store);
  catalog::CatalogOverlay overlay;
  catalog::TxnCatalogView view{shared, overlay};

  ListingCatalog() {
    for (int t = 0; t < 1000; ++t) {
      std::vector<catalog::ColumnMetadata> cols;
      for (int c = 0; c < 20; ++c) {
        cols.push_back(catalog::ColumnMetadata::create("c" + std::to_string(c),
                                                       c % 2 == 0 ? ResolvedType(ResolvedType::Integer{})
                                                                  : ResolvedType(ResolvedType::Text{})));
      }
      if (!shared.create_table(catalog::TableMetadata::create("t" + std::to_string(t), std::move(cols)))) {
        fail("cannot create a listed table");
      }
    }
  }
};

ListingCatalog& listing_catalog() {
  static ListingCatalog c;
  return c;
}

void BM_plan_listing(benchmark::State& state, const char* sql) {
  ListingCatalog& c = listing_catalog();
  auto parsed = Parser::parse_sql(sql);
  if (!parsed || parsed->size() != 1) fail(std::string("cannot parse ") + sql);
  const ast::Statement& statement = parsed->front();
  const Planner planner(c.view, quivel_sql::evaluator::plan_time_evaluation());
  if (auto plan = planner.plan(statement); !plan) fail(std::string(sql) + ": " + plan.error().message());
  const std::uint64_t allocations = quivel_bench::allocations_of([&] {
    auto plan = planner.plan(statement);
    benchmark::DoNotOptimize(plan);
  });
  for (auto _ : state) {
    auto plan = Planner(c.view, quivel_sql::evaluator::plan_time_evaluation()).plan(statement);
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["allocations"] = static_cast<double>(allocations);
}

BENCHMARK_CAPTURE(BM_plan_listing, describe_one_of_1000, "DESCRIBE t500");
BENCHMARK_CAPTURE(BM_plan_listing, information_schema_columns_1000x20, "SELECT * FROM information_schema.columns");

}  // namespace

// ---- WITH, recursive common table expressions and VALUES ----
//
// One common table expression over j0 referenced 1, 5 and 10 times from
// inside five nested subqueries: each reference copies the planned
// definition, so the bytes a planning allocates grow by about one plan per
// reference while the map of expressions itself is never copied. Beside
// them a recursive expression whose body starts with a WITH clause, and a
// 500-row VALUES list of three columns beside SQLite preparing the same
// text; the goal is that the VALUES list plans within 1.5 times SQLite's
// prepare. These register themselves and print their own summary when the
// program ends, after the table above.


namespace {

using Clock = std::chrono::steady_clock;

// `references` uses of c spread evenly over five nested blocks, the
// innermost first; a single one stands in the innermost block. Every block
// passes one column up, so the blocks stay as wide whatever the count and
// only the copies of c's plan add to what a planning allocates.
std::string nested_cte_sql(int references) {
  int used = 0;
  auto uses = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += ", c AS r" + std::to_string(++used);
    return out;
  };
  const int per_level = references >= 5 ? references / 5 : 0;
  const int innermost = per_level > 0 ? per_level : references;
  std::string block = "SELECT r1.id FROM j1" + uses(innermost);
  for (int level = 1; level < 5; ++level) {
    const std::string alias = "s" + std::to_string(level);
    block = "SELECT " + alias + ".id FROM (" + block + ") AS " + alias + uses(per_level);
  }
  return "WITH c AS (SELECT id, v FROM j0 WHERE v > 0) " + block;
}

std::string values_sql(int rows) {
  std::string sql = "VALUES ";
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    sql += (i ? ", (" : "(") + n + ", 'name " + n + "', " + n + ".5)";
  }
  return sql;
}

struct BodyWorkload {
  std::string name;
  std::string sql;
  std::optional<ast::Statement> parsed;  // on first use, inside main
  quivel_bench::Allocated allocated;
};

// Holds the workloads and the times of their runs, and prints them when
// the program ends; it is built before any of them is used, so it outlives
// what it reads.
class BodyBenchmarks {
 public:
  BodyBenchmarks() {
    workloads_.push_back({"cte_refs_1", nested_cte_sql(1), std::nullopt, {}});
    workloads_.push_back({"cte_refs_5", nested_cte_sql(5), std::nullopt, {}});
    workloads_.push_back({"cte_refs_10", nested_cte_sql(10), std::nullopt, {}});
    workloads_.push_back({"recursive",
                          "WITH RECURSIVE t AS (WITH b AS (SELECT 1 AS n) SELECT n FROM b UNION ALL "
                          "SELECT n + 1 FROM t WHERE n < 3) SELECT * FROM t",
                          std::nullopt,
                          {}});
    workloads_.push_back({"values500", values_sql(500), std::nullopt, {}});
    for (std::size_t i = 0; i < workloads_.size(); ++i) {
      benchmark::RegisterBenchmark(("BM_plan_body/" + workloads_[i].name).c_str(), plan_body, i);
      benchmark::RegisterBenchmark(("BM_sqlite_prepare_body/" + workloads_[i].name).c_str(), sqlite_prepare_body, i);
    }
  }

  ~BodyBenchmarks() {
    if (times_.empty()) return;
    std::printf("\nWITH, recursive and VALUES bodies: Planner::plan beside sqlite3_prepare_v2 + finalize\n");
    std::printf("%-12s %12s %12s %8s %12s %12s\n", "", "plan ns", "SQLite ns", "ratio", "allocations", "bytes");
    for (const BodyWorkload& w : workloads_) {
      const double plan = time_of("plan/" + w.name);
      const double prepare = time_of("sqlite/" + w.name);
      std::printf("%-12s %12.0f %12.0f %8.2f %12llu %12llu\n", w.name.c_str(), plan, prepare,
                  plan >= 0 && prepare > 0 ? plan / prepare : -1.0,
                  static_cast<unsigned long long>(w.allocated.calls),
                  static_cast<unsigned long long>(w.allocated.bytes));
    }
    auto bytes = [&](std::size_t i) { return static_cast<double>(workloads_[i].allocated.bytes); };
    if (workloads_[0].parsed && workloads_[1].parsed && workloads_[2].parsed) {
      std::printf("bytes per added reference: from 1 to 5 %.0f, from 5 to 10 %.0f\n", (bytes(1) - bytes(0)) / 4,
                  (bytes(2) - bytes(1)) / 5);
    }
    const double plan = time_of("plan/values500");
    const double prepare = time_of("sqlite/values500");
    std::printf("goal: the 500-row VALUES plans within 1.5 times SQLite's prepare of it: %s\n",
                plan >= 0 && prepare > 0 ? (plan <= 1.5 * prepare ? "met" : "missed") : "not measured");
  }

  // Parsed, checked and its allocations counted on first use.
  const BodyWorkload& workload(std::size_t i) {
    BodyWorkload& w = workloads_[i];
    if (w.parsed) return w;
    auto parsed = Parser::parse_sql(w.sql);
    if (!parsed || parsed->size() != 1) fail("cannot parse " + w.name);
    w.parsed = std::move(parsed->front());
    const Planner planner(engine().view, quivel_sql::evaluator::plan_time_evaluation());
    auto plan = planner.plan(*w.parsed);
    if (!plan) fail(w.name + ": " + plan.error().message());
    w.allocated = quivel_bench::allocated_by([&] {
      auto again = planner.plan(*w.parsed);
      benchmark::DoNotOptimize(again);
    });
    return w;
  }

  void record(const std::string& key, Clock::time_point start, const benchmark::State& state) {
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (state.iterations() > 0) times_[key] = ns / static_cast<double>(state.iterations());
  }

 private:
  static void plan_body(benchmark::State& state, std::size_t i);
  static void sqlite_prepare_body(benchmark::State& state, std::size_t i);

  double time_of(const std::string& key) const {
    const auto it = times_.find(key);
    return it == times_.end() ? -1.0 : it->second;
  }

  std::vector<BodyWorkload> workloads_;
  std::map<std::string, double> times_;
};

BodyBenchmarks body_benchmarks;

void BodyBenchmarks::plan_body(benchmark::State& state, std::size_t i) {
  const BodyWorkload& w = body_benchmarks.workload(i);
  Engine& e = engine();
  const auto start = Clock::now();
  for (auto _ : state) {
    const Planner planner(e.view, quivel_sql::evaluator::plan_time_evaluation());
    auto plan = planner.plan(*w.parsed);
    benchmark::DoNotOptimize(plan);
  }
  body_benchmarks.record("plan/" + w.name, start, state);
  state.counters["bytes"] = static_cast<double>(w.allocated.bytes);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BodyBenchmarks::sqlite_prepare_body(benchmark::State& state, std::size_t i) {
  const BodyWorkload& w = body_benchmarks.workload(i);
  sqlite3_stmt* probe = nullptr;
  const bool prepares =
      sqlite3_prepare_v2(engine().db, w.sql.c_str(), static_cast<int>(w.sql.size()) + 1, &probe, nullptr) == SQLITE_OK;
  sqlite3_finalize(probe);
  if (!prepares) {
    state.SkipWithError(("SQLite cannot prepare: " + std::string(sqlite3_errmsg(engine().db))).c_str());
    return;
  }
  const auto start = Clock::now();
  for (auto _ : state) {
    sqlite3_stmt* stmt = sqlite_prepare(w.sql);
    benchmark::DoNotOptimize(stmt);
    sqlite3_finalize(stmt);
  }
  body_benchmarks.record("sqlite/" + w.name, start, state);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace

// ---- USING joins ----

namespace {

// USING joins over j0..j(n-1): each further join's condition compares the
// new table's id with COALESCE over every earlier copy of it, and the
// selected id is that COALESCE over all of them, so the planning work
// grows faster than the number of tables. There is no goal for these; the
// figures show the growth beside SQLite's.
std::string using_join_sql(int tables) {
  std::string sql = "SELECT id, j0.v FROM j0";
  for (int i = 1; i < tables; ++i) sql += " JOIN j" + std::to_string(i) + " USING (id)";
  return sql;
}

}  // namespace

// ---- views ----
//
// A chain of 20 views, each reading the one below it through one filter
// (the lowest reads j0), planned as SELECT * FROM the top view, beside the
// same query written out as 20 nested derived tables. A view is read back
// from its stored text and planned afresh at every reference, so the ratio
// is what reading and re-planning the stored definitions costs over
// planning the text inline; no goal. The views are made as a script makes
// them: each CREATE VIEW is planned and its table put into the catalog.

namespace {

constexpr int kViewChainLength = 20;

std::string chain_step(int level, const std::string& below) {
  return "SELECT id, v FROM " + below + " WHERE v > " + std::to_string(level);
}

ast::Statement parse_one(const std::string& sql) {
  auto parsed = Parser::parse_sql(sql);
  if (!parsed || parsed->size() != 1) fail("cannot parse " + sql);
  return std::move(parsed->front());
}

// The same chain written out: 20 derived tables, the innermost over j0.
std::string nested_chain() {
  std::string nested = "j0";
  for (int level = 1; level <= kViewChainLength; ++level) {
    nested = "(" + chain_step(level, nested) + ") AS d" + std::to_string(level);
  }
  return nested;
}

struct ViewChainCatalog {
  quivel_core::AnyKV store = memory_store();
  catalog::PersistentCatalog shared = catalog::PersistentCatalog::create(store);
  catalog::CatalogOverlay overlay;
  catalog::TxnCatalogView view{shared, overlay};
  std::string top_view = create_views();
  ast::Statement through_views = parse_one("SELECT * FROM " + top_view);
  ast::Statement written_out = parse_one("SELECT * FROM " + nested_chain());

  // j0 and the views cv1 (over j0) to cv20; the name of the top one.
  std::string create_views() {
    std::vector<catalog::ColumnMetadata> cols{catalog::ColumnMetadata::create("id", ResolvedType::Integer{}),
                                              catalog::ColumnMetadata::create("v", ResolvedType::Integer{})};
    if (!shared.create_table(catalog::TableMetadata::create("j0", std::move(cols)))) fail("cannot create j0");
    std::string below = "j0";
    for (int level = 1; level <= kViewChainLength; ++level) {
      const std::string name = "cv" + std::to_string(level);
      auto plan = Planner(view, quivel_sql::evaluator::plan_time_evaluation()).plan(parse_one("CREATE VIEW " + name + " AS " + chain_step(level, below)));
      const auto* create = plan ? plan->get_if<logical_plan::CreateView>() : nullptr;
      if (create == nullptr) fail("cannot plan the view " + name);
      if (!shared.create_table(create->table)) fail("cannot create the view " + name);
      below = name;
    }
    return below;
  }
};

// Registers the two runs, builds the catalog on first use inside main, and
// prints the comparison when the program ends.
class ViewChainBenchmarks {
 public:
  ViewChainBenchmarks() {
    benchmark::RegisterBenchmark("BM_plan_view_chain/views20", plan, true);
    benchmark::RegisterBenchmark("BM_plan_view_chain/inline20", plan, false);
  }

  ~ViewChainBenchmarks() {
    if (times_[0] < 0 && times_[1] < 0) return;
    std::printf("\nA chain of %d views beside the same query inline as nested derived tables: Planner::plan\n",
                kViewChainLength);
    std::printf("%-10s %12s %12s\n", "", "plan ns", "allocations");
    std::printf("%-10s %12.0f %12llu\n", "views", times_[0], static_cast<unsigned long long>(allocations_[0]));
    std::printf("%-10s %12.0f %12llu\n", "inline", times_[1], static_cast<unsigned long long>(allocations_[1]));
    std::printf("ratio of views to inline: %.2f\n", times_[0] >= 0 && times_[1] > 0 ? times_[0] / times_[1] : -1.0);
  }

 private:
  static void plan(benchmark::State& state, bool through_views);

  ViewChainCatalog& chain() {
    if (!catalog_) catalog_.emplace();
    return *catalog_;
  }

  std::optional<ViewChainCatalog> catalog_;
  double times_[2] = {-1, -1};
  std::uint64_t allocations_[2] = {0, 0};
};

ViewChainBenchmarks view_chain_benchmarks;

void ViewChainBenchmarks::plan(benchmark::State& state, bool through_views) {
  ViewChainCatalog& c = view_chain_benchmarks.chain();
  const ast::Statement& statement = through_views ? c.through_views : c.written_out;
  const std::size_t slot = through_views ? 0 : 1;
  const Planner planner(c.view, quivel_sql::evaluator::plan_time_evaluation());
  if (auto plan = planner.plan(statement); !plan) fail("view chain: " + plan.error().message());
  view_chain_benchmarks.allocations_[slot] = quivel_bench::allocations_of([&] {
    auto plan = planner.plan(statement);
    benchmark::DoNotOptimize(plan);
  });
  const auto start = Clock::now();
  for (auto _ : state) {
    auto plan = Planner(c.view, quivel_sql::evaluator::plan_time_evaluation()).plan(statement);
    benchmark::DoNotOptimize(plan);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (state.iterations() > 0) view_chain_benchmarks.times_[slot] = ns / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

}  // namespace
